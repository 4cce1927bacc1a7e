#pragma once

// The management server's request and response types. Handlers and wrappers see only these;
// the Beast types stay inside the server.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestal::mgmt {

// Header is an ordered list of header fields with case-insensitive names.
class Header {
public:
  // Get returns the first value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Set replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  std::vector<std::string> Values(std::string_view name) const;

  using Field = std::pair<std::string, std::string>;
  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

private:
  std::vector<Field> fields_;
};

// BodyReader hands out a request body piece by piece. Read returns the number of bytes copied
// into `dst`; 0 means the end of the body.
class BodyReader {
public:
  virtual ~BodyReader() = default;
  virtual std::size_t Read(std::span<char> dst) = 0;
};

// StringBodyReader reads from a body already held in memory.
class StringBodyReader final : public BodyReader {
public:
  explicit StringBodyReader(std::string data) : data_(std::move(data)) {}
  std::size_t Read(std::span<char> dst) override;

private:
  std::string data_;
  std::size_t pos_ = 0;
};

struct Request {
  std::string method;   // as sent by the client ("GET", "HEAD", ...)
  std::string target;   // the request target as sent ("/metrics?x=1")
  std::string path;     // the decoded URL path ("/metrics")
  std::string rawQuery; // the text after '?', undecoded
  Header header;
  std::string remoteAddr; // "127.0.0.1:41234" or "[::1]:41234"
  bool tls = false;       // arrived over TLS
  // The request's own body; null when the request has none.
  std::shared_ptr<BodyReader> body;
  // The request identifier placed by the logging wrapper; "" before it runs.
  std::string requestID;
  // The exact path of the route that served the request; "" when no route matched.
  std::string route;
  // Requested when the server gives up on this request (forced close after the graceful
  // shutdown time limit).
  std::stop_token stop;
};

// ResponseWriter receives one response. Header() may be changed until the status is written;
// Write sends status 200 first when no status was written yet. A second WriteHeader is ignored
// (after it is recorded by wrappers that watch it).
class ResponseWriter {
public:
  virtual ~ResponseWriter() = default;
  virtual Header& HeaderMap() = 0;
  virtual void WriteHeader(int status) = 0;
  // Returns the number of bytes accepted.
  virtual std::size_t Write(std::string_view data) = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// AbortHandler is thrown by a handler to abandon its response: the server closes the
// connection without answering and logs nothing. The recovery wrapper passes it on.
struct AbortHandler {};

// HTTPError answers `status` with `message` and a line feed as plain text.
void HTTPError(ResponseWriter& w, std::string_view message, int status);

// NotFound is the answer for a path without a route: 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);

// ReadAll reads the request body to its end ("" without a body).
std::string ReadAll(Request& r);

// StatusText returns the reason phrase of a status code ("Not Found"), "" when unknown.
std::string_view StatusText(int status);

} // namespace kestal::mgmt
