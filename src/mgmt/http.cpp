#include "mgmt/http.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kestal::mgmt {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') {
      x = static_cast<char>(x - 'A' + 'a');
    }
    if (y >= 'A' && y <= 'Z') {
      y = static_cast<char>(y - 'A' + 'a');
    }
    if (x != y) {
      return false;
    }
  }
  return true;
}

} // namespace

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, name)) {
      return v;
    }
  }
  return {};
}

bool Header::Has(std::string_view name) const {
  return std::ranges::any_of(fields_, [&](const Field& f) { return equalFold(f.first, name); });
}

void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalFold(f.first, name); });
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, name)) {
      out.push_back(v);
    }
  }
  return out;
}

std::size_t StringBodyReader::Read(std::span<char> dst) {
  std::size_t n = std::min(dst.size(), data_.size() - pos_);
  if (n > 0) {
    std::memcpy(dst.data(), data_.data() + pos_, n);
    pos_ += n;
  }
  return n;
}

void HTTPError(ResponseWriter& w, std::string_view message, int status) {
  Header& h = w.HeaderMap();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  w.Write(body);
}

void NotFound(ResponseWriter& w, Request& /*r*/) {
  HTTPError(w, "404 page not found", 404);
}

std::string ReadAll(Request& r) {
  std::string out;
  if (!r.body) {
    return out;
  }
  std::array<char, 4096> buf{};
  for (;;) {
    std::size_t n = r.body->Read(buf);
    if (n == 0) {
      break;
    }
    out.append(buf.data(), n);
  }
  return out;
}

std::string_view StatusText(int status) {
  switch (status) {
  case 100:
    return "Continue";
  case 101:
    return "Switching Protocols";
  case 200:
    return "OK";
  case 201:
    return "Created";
  case 202:
    return "Accepted";
  case 204:
    return "No Content";
  case 206:
    return "Partial Content";
  case 301:
    return "Moved Permanently";
  case 302:
    return "Found";
  case 303:
    return "See Other";
  case 304:
    return "Not Modified";
  case 307:
    return "Temporary Redirect";
  case 308:
    return "Permanent Redirect";
  case 400:
    return "Bad Request";
  case 401:
    return "Unauthorized";
  case 403:
    return "Forbidden";
  case 404:
    return "Not Found";
  case 405:
    return "Method Not Allowed";
  case 408:
    return "Request Timeout";
  case 411:
    return "Length Required";
  case 413:
    return "Request Entity Too Large";
  case 414:
    return "Request URI Too Long";
  case 417:
    return "Expectation Failed";
  case 429:
    return "Too Many Requests";
  case 431:
    return "Request Header Fields Too Large";
  case 500:
    return "Internal Server Error";
  case 501:
    return "Not Implemented";
  case 502:
    return "Bad Gateway";
  case 503:
    return "Service Unavailable";
  case 504:
    return "Gateway Timeout";
  case 505:
    return "HTTP Version Not Supported";
  default:
    return "";
  }
}

} // namespace kestal::mgmt
