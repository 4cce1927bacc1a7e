#include "mgmt/metrics_http.h"

#include "mgmt/middleware.h"

#include <chrono>
#include <utility>

namespace kestal::mgmt {

Handler WrapHandler(metrics::Metrics* m, Handler next) {
  if (m == nullptr) {
    return next;
  }
  return [m, next = std::move(next)](ResponseWriter& w, Request& r) {
    const auto start = std::chrono::steady_clock::now();
    StatusRecorder sw(w);
    next(sw, r);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The router marks the requests it routed; every other path shares one series.
    m->RecordHTTPRequest(r.method, r.path, !r.route.empty(), sw.Status(), seconds);
  };
}

Handler MetricsHandler(const metrics::Metrics* m) {
  return [m](ResponseWriter& w, Request&) {
    if (m == nullptr || m->Registry == nullptr) {
      HTTPError(w, "metrics unavailable", 503);
      return;
    }
    w.HeaderMap().Set("Content-Type", std::string(metrics::Metrics::kContentType));
    Status st = m->Registry->WritePrometheus([&w](std::string_view text) -> Status {
      if (w.Write(text) != text.size()) {
        return Fail("short write");
      }
      return {};
    });
    if (!st) {
      // Reaches the client only when nothing was written yet.
      HTTPError(w, "failed to render metrics", 500);
    }
  };
}

} // namespace kestal::mgmt
