#pragma once

// One request of the management server apart from its connection: the limits of the request
// parser, the answer to a request that failed to parse, the conversion of a parsed request
// into a Request, and of the handler's answer into the response to write.

#include "mgmt/http.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>

namespace kestal::mgmt {

namespace beast_http = boost::beast::http;

using HTTPRequestParser = beast_http::request_parser<beast_http::string_body>;
using HTTPRequest = beast_http::request<beast_http::string_body>;
using HTTPResponse = beast_http::response<beast_http::string_body>;

inline constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;

// LimitRequestParser sets the server's limits on the size of the header and of the body.
void LimitRequestParser(HTTPRequestParser& parser, std::size_t maxBodyBytes);

// PutRequestBytes hands the parser the bytes of the request that have arrived and are not yet
// consumed, and returns how many it took; `ec` is need_more when it wants more. Boost.Beast
// 1.81 asserts, and so aborts the process, when it resumes a chunked body's last chunk with
// fewer than five bytes at hand, which a client reaches by sending "0\r\n" and "\r" apart.
// No chunked body ends in fewer bytes than that, so such a tail waits for more instead.
std::size_t PutRequestBytes(HTTPRequestParser& parser, std::string_view bytes,
                            boost::system::error_code& ec);

// ParseErrorStatus is the status answered for a request that failed to parse with `ec`, or 0
// when it gets no answer (the client went away, timed out or sent nothing).
int ParseErrorStatus(const boost::system::error_code& ec);
// ParseErrorResponse is that answer: plain text, and the connection closes.
HTTPResponse ParseErrorResponse(int status);

// ToRequest fills the method, target, decoded path, raw query, header and body of `req` from a
// parsed request (whose body it takes). False for a target that is not origin-form,
// absolute-form or "*", or that has a broken percent escape (answered as a parse error).
bool ToRequest(HTTPRequest& hreq, Request& req);

// BufferedResponse collects a handler's answer; the header is frozen at the first
// WriteHeader/Write, as it would be on the wire.
class BufferedResponse final : public ResponseWriter {
public:
  Header& HeaderMap() override { return header_; }
  void WriteHeader(int status) override;
  std::size_t Write(std::string_view data) override;

  int Status() const { return wrote_ ? status_ : 200; }
  const Header& Committed() const { return wrote_ ? committed_ : header_; }
  std::string& Body() { return body_; }

private:
  Header header_;
  Header committed_;
  bool wrote_ = false;
  int status_ = 200;
  std::string body_;
};

// ToResponse builds the response to `hreq` from what the handler wrote (its body is moved):
// framing headers of the handler are dropped, Date and Content-Type are added when missing,
// and no body goes with HEAD or a status that allows none. Keep-alive is left to the caller.
HTTPResponse ToResponse(BufferedResponse& resp, const HTTPRequest& hreq);

} // namespace kestal::mgmt
