#pragma once

#include "common/duration.h"
#include "common/error.h"
#include "pki/x509.h"

#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace kestal::control {

// ErrCanceled is carried by a request abandoned because stop was requested.
inline const Error ErrCanceled{"context canceled"};
// ErrTLSVerify is carried by a request whose peer certificate failed verification (untrusted
// issuer, host name mismatch, invalid certificate).
inline const Error ErrTLSVerify{"tls: failed to verify certificate"};
// ErrResponseTooLarge is carried by a request whose response body exceeds kMaxResponseBody.
inline const Error ErrResponseTooLarge{"response body too large"};

// kMaxResponseBody bounds the response body a request keeps; the coordinator's answers are a
// few kilobytes.
inline constexpr size_t kMaxResponseBody = size_t{1} << 20;

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

// HttpClient posts one request per call over a connection of its own (nothing is reused
// between calls), bounded by a whole-request time limit and abandoned when stop is requested.
// Copies are cheap and may be used from several threads.
class HttpClient {
public:
  // Plain verifies the server against the system trust store, or against the files named by
  // SSL_CERT_FILE / SSL_CERT_DIR when those are set.
  static HttpClient Plain(Duration timeout);
  // MutualTLS requires TLS 1.3, presents `pair` and trusts only `roots`.
  static HttpClient MutualTLS(Duration timeout, pki::KeyPair pair,
                              std::vector<pki::Certificate> roots);

  // Post sends `req` as a POST. Any HTTP status is a response; only transport failures
  // (connection, TLS, time limit, stop) and a body longer than kMaxResponseBody (carrying
  // ErrResponseTooLarge) are errors, rendered `Post "<url>": <reason>`.
  Result<HttpResponse> Post(std::stop_token st, const HttpRequest& req) const;

  bool IsMutualTLS() const { return tls_ != nullptr; }
  Duration Timeout() const { return timeout_; }

  struct MutualTLSConfig;

private:
  HttpClient(Duration timeout, std::shared_ptr<const MutualTLSConfig> tls)
      : timeout_(timeout), tls_(std::move(tls)) {}
  Duration timeout_;
  std::shared_ptr<const MutualTLSConfig> tls_;
};

// isTLSVerifyError is true when `err` (or an error it wraps) is a certificate verification
// failure, or when its text says so ("unknown authority", "certificate is not trusted",
// "failed to verify certificate").
bool isTLSVerifyError(const Error* err);

} // namespace kestal::control
