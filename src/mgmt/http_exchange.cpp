#include "mgmt/http_exchange.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <ctime>

namespace kestal::mgmt {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// parseTarget splits a request target into decoded path and raw query; false for a target
// that is not origin-form, absolute-form or "*", or has a broken percent escape.
bool parseTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  if (target == "*") {
    path = "*";
    return true;
  }
  if (target.empty()) {
    return false;
  }
  if (target.front() != '/') {
    // absolute-form: scheme "://" authority [path]
    std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos || scheme == 0) {
      return false;
    }
    std::string_view rest = target.substr(scheme + 3);
    std::size_t slash = rest.find_first_of("/?");
    if (slash == std::string_view::npos) {
      path = "/";
      return true;
    }
    target = rest.substr(slash);
    if (target.front() == '?') {
      path = "/";
      rawQuery = std::string(target.substr(1));
      return true;
    }
  }
  std::size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  if (q != std::string_view::npos) {
    rawQuery = std::string(target.substr(q + 1));
  }
  path.clear();
  path.reserve(rawPath.size());
  for (std::size_t i = 0; i < rawPath.size(); ++i) {
    if (rawPath[i] != '%') {
      path.push_back(rawPath[i]);
      continue;
    }
    if (i + 2 >= rawPath.size() || hexValue(rawPath[i + 1]) < 0 || hexValue(rawPath[i + 2]) < 0) {
      return false;
    }
    path.push_back(static_cast<char>(hexValue(rawPath[i + 1]) * 16 + hexValue(rawPath[i + 2])));
    i += 2;
  }
  return true;
}

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// A header value must not be able to start a new header line.
std::string headerValue(std::string_view v) {
  std::string out(v);
  std::ranges::replace(out, '\r', ' ');
  std::ranges::replace(out, '\n', ' ');
  return out;
}

bool bodyAllowed(int status) {
  return !(status < 200 || status == 204 || status == 304);
}

} // namespace

void LimitRequestParser(HTTPRequestParser& parser, std::size_t maxBodyBytes) {
  parser.header_limit(kMaxHeaderBytes);
  parser.body_limit(maxBodyBytes);
}

std::size_t PutRequestBytes(HTTPRequestParser& parser, std::string_view bytes,
                            boost::system::error_code& ec) {
  // The shortest ending of a chunked body, "0\r\n\r\n".
  constexpr std::size_t kShortestChunkedTail = 5;
  if (parser.is_header_done() && parser.chunked() && bytes.size() < kShortestChunkedTail) {
    ec = http::error::need_more;
    return 0;
  }
  return parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
}

int ParseErrorStatus(const boost::system::error_code& ec) {
  // Only malformed requests get an answer; a client that went away or timed out does not.
  if (ec.category() != http::make_error_code(http::error::bad_method).category() ||
      ec == http::error::end_of_stream || ec == http::error::partial_message) {
    return 0;
  }
  if (ec == http::error::header_limit) {
    return 431;
  }
  if (ec == http::error::body_limit) {
    return 413;
  }
  return 400;
}

HTTPResponse ParseErrorResponse(int status) {
  HTTPResponse res;
  res.version(11);
  res.result(static_cast<unsigned>(status));
  res.reason(StatusText(status));
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::to_string(status) + " " + std::string(StatusText(status));
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

bool ToRequest(HTTPRequest& hreq, Request& req) {
  req.method = std::string(hreq.method_string());
  req.target = std::string(hreq.target());
  if (!parseTarget(req.target, req.path, req.rawQuery)) {
    return false;
  }
  for (const auto& f : hreq) {
    req.header.Add(f.name_string(), f.value());
  }
  if (!hreq.body().empty()) {
    req.body = std::make_shared<StringBodyReader>(std::move(hreq.body()));
  }
  return true;
}

void BufferedResponse::WriteHeader(int status) {
  if (wrote_) {
    return;
  }
  wrote_ = true;
  status_ = status;
  committed_ = header_;
}

std::size_t BufferedResponse::Write(std::string_view data) {
  if (!wrote_) {
    WriteHeader(200);
  }
  if (!bodyAllowed(status_)) {
    return 0;
  }
  body_.append(data);
  return data.size();
}

HTTPResponse ToResponse(BufferedResponse& resp, const HTTPRequest& hreq) {
  int status = resp.Status();
  if (status < 100 || status > 999) {
    status = 500;
  }
  HTTPResponse res;
  res.version(hreq.version());
  res.result(static_cast<unsigned>(status));
  if (std::string_view reason = StatusText(status); !reason.empty()) {
    res.reason(reason);
  }
  bool hasDate = false;
  bool hasType = false;
  for (const auto& [k, v] : resp.Committed().Fields()) {
    if (beast::iequals(k, "Content-Length") || beast::iequals(k, "Transfer-Encoding") ||
        beast::iequals(k, "Connection")) {
      continue;
    }
    hasDate = hasDate || beast::iequals(k, "Date");
    hasType = hasType || beast::iequals(k, "Content-Type");
    res.insert(k, headerValue(v));
  }
  if (!hasDate) {
    res.set(http::field::date, httpDate());
  }
  std::string& body = resp.Body();
  if (bodyAllowed(status)) {
    if (!hasType && !body.empty()) {
      res.set(http::field::content_type, "text/plain; charset=utf-8");
    }
    res.content_length(body.size());
    if (hreq.method() != http::verb::head) {
      res.body() = std::move(body);
    }
  }
  return res;
}

} // namespace kestal::mgmt
