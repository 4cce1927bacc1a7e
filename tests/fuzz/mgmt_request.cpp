// The management server's handling of requests, in memory: the bytes a client sent go through
// the server's parser and request conversion into the relay's handler chain (recovery,
// security headers, logging, request metrics, router with /healthz, /readyz, /info and the
// guarded /metrics), and the answer through the server's response assembly. Requests that
// follow on a kept-alive connection are served in turn. Each request is served once as a
// loopback client over plain HTTP and once as a remote client over TLS.
//
// Every answer must serialise into a response that parses back with the same status, and
// every log line must be one JSON object on one line.

#include "fuzz_check.h"
#include "log/logger.h"
#include "metrics/metrics.h"
#include "mgmt/http_exchange.h"
#include "mgmt/metrics_access.h"
#include "mgmt/metrics_http.h"
#include "mgmt/middleware.h"
#include "mgmt/router.h"
#include "mgmt/server.h"

#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <memory>
#include <sstream>
#include <string>

using namespace kestal;
using namespace kestal::mgmt;
namespace http = boost::beast::http;

// The server draws request identifiers from the system's random source; a counter keeps runs
// reproducible.
std::string kestal::mgmt::newRequestID() {
  static uint64_t next = 0;
  return "fuzz-" + std::to_string(++next);
}

namespace {

constexpr size_t kMaxRequests = 8;

struct Relay {
  Relay() {
    metrics = metrics::NewWithRegistry("relay", nullptr);
    logger = std::make_unique<Logger>("relay", [](std::string_view line) {
      FUZZ_CHECK(line.ends_with('\n') && line.find('\n') == line.size() - 1);
      boost::system::error_code ec;
      auto v = boost::json::parse(line, ec);
      FUZZ_CHECK(!ec && v.is_object());
    });
    ServeMux mux = NewMux("relay");
    MetricsAccessConfig access;
    access.apiToken = "fuzz-api-token";
    access.allowedIPs = {"10.0.0.0/8", "2001:db8::/32", "192.0.2.7"};
    access.relaySecret = [] { return std::string("fuzz-relay-secret"); };
    mux.Handle("/metrics", NewMetricsAccess(MetricsHandler(metrics.get()), access));
    chain =
        WrapHandlerWithRecovery(logger.get(), WrapHandlerWithSecurityHeaders(WrapHandlerWithLogging(
                                                  logger.get(), WrapHandler(metrics.get(), mux))));
  }
  std::unique_ptr<metrics::Metrics> metrics;
  std::unique_ptr<Logger> logger;
  Handler chain;
};

void checkWire(const HTTPResponse& res, bool head) {
  std::ostringstream wire;
  wire << res;
  http::response_parser<http::string_body> parser;
  parser.skip(head);
  parser.eager(true);
  parser.body_limit(64 << 20);
  boost::system::error_code ec;
  const std::string text = wire.str();
  std::string_view rest = text;
  while (!rest.empty() && !parser.is_done() && !ec) {
    rest.remove_prefix(parser.put(boost::asio::buffer(rest.data(), rest.size()), ec));
  }
  FUZZ_CHECK(!ec && parser.is_done() && rest.empty());
  FUZZ_CHECK(parser.get().result_int() == res.result_int());
  FUZZ_CHECK(parser.get().body() == res.body());
}

// serve answers the requests in `bytes` as one connection, until it ends.
void serve(const Relay& relay, std::string_view bytes, const std::string& remote, bool tls) {
  for (size_t served = 0; served < kMaxRequests && !bytes.empty(); ++served) {
    HTTPRequestParser parser;
    LimitRequestParser(parser, ServerOptions{}.maxBodyBytes);
    parser.eager(true);
    boost::system::error_code ec;
    // All the client's bytes are at hand: a parser that wants more has met the end of input.
    while (!parser.is_done() && !ec) {
      const size_t n = bytes.empty() ? 0 : PutRequestBytes(parser, bytes, ec);
      bytes.remove_prefix(n);
      if (ec == http::error::need_more) {
        ec = {};
      }
      if (n == 0 && !ec && !parser.is_done()) {
        parser.put_eof(ec); // the client closed its side
        break;
      }
    }
    if (ec || !parser.is_done()) {
      if (const int status = ParseErrorStatus(ec); status != 0) {
        checkWire(ParseErrorResponse(status), false);
      }
      return;
    }
    HTTPRequest hreq = parser.release();
    Request req;
    if (!ToRequest(hreq, req)) {
      checkWire(ParseErrorResponse(ParseErrorStatus(http::error::bad_target)), false);
      return;
    }
    req.remoteAddr = remote;
    req.tls = tls;
    BufferedResponse resp;
    try {
      relay.chain(resp, req);
    } catch (const AbortHandler&) {
      return;
    }
    HTTPResponse res = ToResponse(resp, hreq);
    res.keep_alive(hreq.keep_alive());
    FUZZ_CHECK(res.result_int() >= 100 && res.result_int() <= 999);
    checkWire(res, hreq.method() == http::verb::head);
    if (!hreq.keep_alive()) {
      return;
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Relay relay;
  const std::string_view bytes = fuzz::Text(data, size);
  serve(relay, bytes, "127.0.0.1:40000", false);
  serve(relay, bytes, "[2001:db9::1]:443", true);
  return 0;
}
