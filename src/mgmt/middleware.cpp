/*
 * Wraps a handler in further handlers that turn exceptions into a 500, set security headers, or
 * log the request. Each wrapper takes the next handler and returns a new one, so they can be
 * nested. The logging wrapper passes down a changed copy of the request and a recording writer,
 * then reads both counters once the inner handler returns.
 */
#include "mgmt/middleware.h"

#include "mgmt/server.h"

#include <chrono>
#include <exception>
#include <memory>
#include <utility>

namespace kestal::mgmt {

namespace {

// CountingBodyReader counts the body bytes that handlers actually read.
class CountingBodyReader final : public BodyReader {
public:
  explicit CountingBodyReader(std::shared_ptr<BodyReader> rc) : rc_(std::move(rc)) {}
  std::size_t Read(std::span<char> dst) override {
    if (!rc_) {
      return 0;
    }
    std::size_t n = rc_->Read(dst);
    // Adds what was delivered, not what was asked for: a 4096-byte buffer filled with 100 bytes
    // counts 100.
    n_ += static_cast<int64_t>(n);
    return n;
  }
  int64_t Count() const { return n_; }

private:
  std::shared_ptr<BodyReader> rc_;
  int64_t n_ = 0;
};

} // namespace

Handler WrapHandlerWithRecovery(EventLogger* logger, Handler next) {
  return [logger, next = std::move(next)](ResponseWriter& w, Request& r) {
    std::string crash;
    try {
      next(w, r);
      return;
    } catch (const AbortHandler&) {
      throw;
    } catch (const std::exception& e) {
      crash = e.what();
    } catch (...) {
      crash = "unknown exception";
    }
    if (logger != nullptr) {
      logger->Error(
          "panic_recovered",
          {{"error", crash}, {"method", r.method}, {"path", r.path}, {"request_id", r.requestID}});
    }
    w.WriteHeader(500);
  };
}

Handler WrapHandlerWithSecurityHeaders(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    Header& h = w.HeaderMap();
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("X-Frame-Options", "DENY");
    h.Set("Referrer-Policy", "no-referrer");
    // Browsers ignore this header over plain HTTP; the age is 730 days in seconds.
    if (r.tls) {
      h.Set("Strict-Transport-Security", "max-age=63072000; includeSubDomains");
    }
    next(w, r);
  };
}

Handler WrapHandlerWithLogging(EventLogger* logger, Handler next) {
  // Without a logger the request also gets no identifier and no X-Request-Id response header from
  // here.
  if (logger == nullptr) {
    return next;
  }
  return [logger, next = std::move(next)](ResponseWriter& w, Request& r) {
    std::string id = r.header.Get("X-Request-Id");
    if (id.empty()) {
      id = newRequestID();
    }
    // The rest of the chain sees a request that carries the identifier; the caller's request
    // stays as it was.
    Request inner = r;
    inner.requestID = id;
    w.HeaderMap().Set("X-Request-Id", id);
    std::shared_ptr<CountingBodyReader> counter;
    // A null body stays null, so inner handlers can still test for it; otherwise `counter` and
    // `inner.body` share one object, which keeps the total readable after `next`.
    if (inner.body) {
      counter = std::make_shared<CountingBodyReader>(inner.body);
      inner.body = counter;
    }
    const auto start = std::chrono::steady_clock::now();
    StatusRecorder rw(w);
    next(rw, inner);
    const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // Reached only when `next` returns. An exception passing through skips the entry, so a crash
    // is logged here only if the recovery wrapper sits inside this one.
    logger->Info("http_request", {{"method", inner.method},
                                  {"path", inner.path},
                                  {"status", rw.Status()},
                                  {"latency_ms", static_cast<int64_t>(latency.count())},
                                  {"bytes_in", counter ? counter->Count() : int64_t{0}},
                                  {"bytes_out", rw.Bytes()},
                                  {"request_id", id}});
  };
}

} // namespace kestal::mgmt
