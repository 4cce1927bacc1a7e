#pragma once

// Wrappers every management request passes through. The relay nests them, outermost first:
// recovery, security headers, logging, request metrics, then the router.

#include "log/logger.h"
#include "mgmt/http.h"

namespace kestal::mgmt {

// WrapHandlerWithRecovery turns an exception escaping `next` into 500 with no body and one
// "panic_recovered" line (when `logger` is not null). AbortHandler passes through unchanged.
Handler WrapHandlerWithRecovery(EventLogger* logger, Handler next);

// WrapHandlerWithSecurityHeaders sets X-Content-Type-Options, X-Frame-Options and
// Referrer-Policy on every answer, and Strict-Transport-Security on answers over TLS.
Handler WrapHandlerWithSecurityHeaders(Handler next);

// WrapHandlerWithLogging gives the request an identifier (the client's X-Request-Id, or a new
// one), echoes it in the answer and logs "http_request" once `next` returns. With a null
// `logger` it returns `next` unchanged.
Handler WrapHandlerWithLogging(EventLogger* logger, Handler next);

// StatusRecorder forwards to another writer and remembers the last status written (200 until
// one is) and the body bytes accepted.
class StatusRecorder final : public ResponseWriter {
public:
  explicit StatusRecorder(ResponseWriter& inner) : inner_(inner) {}
  Header& HeaderMap() override { return inner_.HeaderMap(); }
  void WriteHeader(int status) override {
    status_ = status;
    inner_.WriteHeader(status);
  }
  std::size_t Write(std::string_view data) override {
    std::size_t n = inner_.Write(data);
    bytes_ += static_cast<int64_t>(n);
    return n;
  }
  int Status() const { return status_; }
  int64_t Bytes() const { return bytes_; }

private:
  ResponseWriter& inner_;
  int status_ = 200;
  int64_t bytes_ = 0;
};

} // namespace kestal::mgmt
