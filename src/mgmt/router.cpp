/*
 * Serves the fixed management endpoints /healthz, /readyz and /info. NewMuxWithReady fills the
 * route table once, and the handlers keep their own copies of the check, the limit and the /info
 * text, so the finished mux can be returned by value. A request is looked up by its exact path,
 * marked with the route that matched and passed to that handler. The health endpoints run the
 * readiness check anew for each request through runReadyCheck, while the /info body is rendered
 * only at construction.
 */
#include "mgmt/router.h"

#include "buildinfo.h"
#include "common/json_writer.h"
#include "common/wait.h"

#include <atomic>
#include <thread>
#include <utility>

namespace kestal::mgmt {

namespace {

// runReadyCheck runs `ready` with a token that is requested when `limit` passes or the request
// is abandoned. A check that returns success only after the limit still counts as not ready.
Status runReadyCheck(const ReadyCheck& ready, std::stop_token requestStop,
                     std::chrono::milliseconds limit) {
  // The check watches this one source, which both the request's stop and the timer below can
  // trigger.
  std::stop_source deadline;
  std::stop_callback link(requestStop, [&deadline] { deadline.request_stop(); });
  std::atomic<bool> expired{false};
  // The thread uses locals by reference. It is declared after them, so if `ready` throws, its
  // destructor stops and joins it before they are destroyed.
  std::jthread timer([&](std::stop_token st) {
    if (SleepFor(st, limit)) {
      expired.store(true);
      deadline.request_stop();
    }
  });
  Status st = ready(deadline.get_token());
  // Wakes the timer early, so a quick check does not wait out the limit. After the join `expired`
  // can no longer change.
  timer.request_stop();
  timer.join();
  // Only a success is overridden, also when the request was abandoned before the limit; a failed
  // check keeps its own error.
  if (st && (expired.load() || deadline.stop_requested())) {
    return Fail("context deadline exceeded");
  }
  return st;
}

} // namespace

std::string EncodeInfo(const Info& info) {
  JSONWriter jw;
  jw.BeginObject()
      .Key("service")
      .String(info.Service)
      .Key("version")
      .String(info.Version)
      .Key("commit")
      .String(info.Commit)
      .Key("date")
      .String(info.Date)
      .EndObject();
  std::string out = jw.Take();
  out.push_back('\n');
  return out;
}

Info BuildInfo(std::string service) {
  return Info{std::move(service), buildinfo::kVersion, buildinfo::kCommit, buildinfo::kDate};
}

void ServeMux::Handle(std::string path, Handler handler) {
  routes_.insert_or_assign(std::move(path), std::move(handler));
}

bool ServeMux::Routes(std::string_view path) const {
  return routes_.contains(path);
}

void ServeMux::operator()(ResponseWriter& w, Request& r) const {
  auto it = routes_.find(r.path);
  if (it == routes_.end()) {
    NotFound(w, r);
    return;
  }
  // Recorded before the call, so the handler already sees it.
  r.route = it->first;
  it->second(w, r);
}

ServeMux NewMuxWithReady(std::string service, ReadyCheck ready,
                         std::chrono::milliseconds readyTimeout) {
  ServeMux mux;
  mux.Handle("/healthz", [ready, readyTimeout](ResponseWriter& w, Request& r) {
    if (ready) {
      if (Status st = runReadyCheck(ready, r.stop, readyTimeout); !st) {
        HTTPError(w, "not ready: " + st.error().Message(), 503);
        return;
      }
    }
    w.WriteHeader(200);
    w.Write("ok");
  });
  mux.Handle("/readyz", [ready, readyTimeout](ResponseWriter& w, Request& r) {
    if (ready) {
      if (Status st = runReadyCheck(ready, r.stop, readyTimeout); !st) {
        // Unlike /healthz, this answer leaves out the check's error text.
        HTTPError(w, "not ready", 503);
        return;
      }
    }
    w.WriteHeader(200);
    w.Write("ready");
  });
  std::string body = EncodeInfo(BuildInfo(std::move(service)));
  mux.Handle("/info", [body = std::move(body)](ResponseWriter& w, Request&) {
    w.HeaderMap().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(body);
  });
  return mux;
}

ServeMux NewMux(std::string service) {
  // An empty check makes both health endpoints answer 200 at once.
  return NewMuxWithReady(std::move(service), nullptr);
}

} // namespace kestal::mgmt
