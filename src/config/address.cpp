#include "config/address.h"

#include "common/strings.h"

#include <arpa/inet.h>
#include <array>
#include <charconv>
#include <cstdint>
#include <string>

namespace kestal::config {
namespace {

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int unhex(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  return (c | 0x20) - 'a' + 10;
}

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// hostCharOK reports whether an ASCII byte may appear unescaped in a URL host.
bool hostCharOK(char c) {
  if (isAlnum(c)) {
    return true;
  }
  switch (c) {
  case '!':
  case '$':
  case '&':
  case '\'':
  case '(':
  case ')':
  case '*':
  case '+':
  case ',':
  case ';':
  case '=':
  case ':':
  case '[':
  case ']':
  case '<':
  case '>':
  case '"':
  case '-':
  case '_':
  case '.':
  case '~':
    return true;
  default:
    return false;
  }
}

enum class EscapeMode { Host, Zone, Other };

// unescapeOK checks the percent-escapes of a URL component, and for hosts also the characters
// allowed unescaped.
bool unescapeOK(std::string_view s, EscapeMode mode) {
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return false;
      }
      const bool pct25 = s.substr(i, 3) == "%25";
      if (mode == EscapeMode::Host && unhex(s[i + 1]) < 8 && !pct25) {
        return false; // escapes in a host are only for non-ASCII bytes
      }
      if (mode == EscapeMode::Zone) {
        const char v = static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        if (!pct25 && v != ' ' && static_cast<unsigned char>(v) < 0x80 && !hostCharOK(v)) {
          return false;
        }
      }
      i += 3;
      continue;
    }
    if (mode != EscapeMode::Other && static_cast<unsigned char>(c) < 0x80 && !hostCharOK(c)) {
      return false;
    }
    ++i;
  }
  return true;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) {
    return true;
  }
  return port[0] == ':' && allDigits(port.substr(1));
}

bool parseHostOK(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      return false;
    }
    if (!validOptionalPort(host.substr(close + 1))) {
      return false;
    }
    std::string_view inside = host.substr(0, close);
    if (size_t zone = inside.find("%25"); zone != std::string_view::npos) {
      return unescapeOK(inside.substr(0, zone), EscapeMode::Host) &&
             unescapeOK(inside.substr(zone), EscapeMode::Zone) &&
             unescapeOK(host.substr(close), EscapeMode::Host);
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) {
      return false;
    }
  }
  return unescapeOK(host, EscapeMode::Host);
}

bool userinfoOK(std::string_view u) {
  for (char c : u) {
    if (isAlnum(c)) {
      continue;
    }
    switch (c) {
    case '-':
    case '.':
    case '_':
    case ':':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%':
    case '@':
      continue;
    default:
      return false;
    }
  }
  return unescapeOK(u, EscapeMode::Other);
}

struct URLParts {
  std::string scheme; // lower-cased
  std::string_view host;
};

// parseURL applies the generic URI syntax: scheme, then "//authority" for hierarchical URLs.
// Only what isValidURL needs is returned; malformed text gives nullopt.
std::optional<URLParts> parseURL(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return std::nullopt;
    }
  }
  std::string_view frag;
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    frag = raw.substr(hash + 1);
    raw = raw.substr(0, hash);
  }
  URLParts out;
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      continue;
    }
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) {
        break;
      }
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        return std::nullopt; // missing scheme
      }
      out.scheme = ToLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!out.scheme.empty()) {
      return out; // opaque form ("scheme:text"): no host
    }
    // A relative path may not have a colon in its first segment.
    std::string_view seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string_view::npos) {
      return std::nullopt;
    }
  }
  if ((!out.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view host = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      if (!userinfoOK(authority.substr(0, at))) {
        return std::nullopt;
      }
      host = authority.substr(at + 1);
    }
    if (!parseHostOK(host)) {
      return std::nullopt;
    }
    out.host = host;
  }
  if (!unescapeOK(rest, EscapeMode::Other) || !unescapeOK(frag, EscapeMode::Other)) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::array<unsigned char, 16>> parseIP(const std::string& text) {
  std::array<unsigned char, 16> b{};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    b[10] = b[11] = 0xff;
    const auto* p = reinterpret_cast<const unsigned char*>(&v4.s_addr);
    std::copy(p, p + 4, b.begin() + 12);
    return b;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::copy(v6.s6_addr, v6.s6_addr + 16, b.begin());
    return b;
  }
  return std::nullopt;
}

} // namespace

std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view hp) {
  const size_t i = hp.rfind(':');
  if (i == std::string_view::npos) {
    return std::nullopt; // missing port
  }
  std::string_view host;
  size_t j = 0;
  size_t k = 0;
  if (hp[0] == '[') {
    const size_t end = hp.find(']');
    if (end == std::string_view::npos || end + 1 != i) {
      return std::nullopt; // missing ']', missing port or too many colons
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) {
      return std::nullopt; // too many colons
    }
  }
  if (hp.substr(j).find('[') != std::string_view::npos ||
      hp.substr(k).find(']') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::make_pair(host, hp.substr(i + 1));
}

bool isValidAddr(std::string_view addr) {
  if (addr.empty()) {
    return false;
  }
  const size_t first = addr.find(':');
  const size_t last = addr.rfind(':');
  if (first == std::string_view::npos || first == 0) {
    return false;
  }
  std::string_view port = addr.substr(last + 1);
  return !port.empty() && allDigits(port);
}

bool isValidURL(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  auto u = parseURL(text);
  if (!u || (u->scheme != "http" && u->scheme != "https")) {
    return false;
  }
  if (TrimSpace(u->host).empty()) {
    return false;
  }
  // The port is whatever follows the last colon when that is all digits ("[::1]" has none).
  if (size_t colon = u->host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = u->host.substr(colon + 1);
    if (!port.empty() && allDigits(port)) {
      int n = 0;
      auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
      if (ec != std::errc() || ptr != port.data() + port.size() || n < 1 || n > 65535) {
        return false;
      }
    }
  }
  return true;
}

bool isValidDNSUpstream(std::string_view addr) {
  auto hp = SplitHostPort(TrimSpace(addr));
  if (!hp) {
    return false;
  }
  std::string_view host = TrimSpace(hp->first);
  std::string_view port = TrimSpace(hp->second);
  return !host.empty() && !port.empty() && allDigits(port);
}

bool isLoopbackDNSHost(std::string_view host) {
  std::string_view h = TrimSpace(host);
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) {
    h.remove_prefix(1);
  }
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) {
    h.remove_suffix(1);
  }
  if (ToLower(h) == "localhost") {
    return true;
  }
  auto ip = parseIP(std::string(h));
  if (!ip) {
    return false;
  }
  const auto& b = *ip;
  bool v4mapped = b[10] == 0xff && b[11] == 0xff;
  for (int n = 0; n < 10 && v4mapped; ++n) {
    v4mapped = b[n] == 0;
  }
  if (v4mapped) {
    return b[12] == 127;
  }
  for (int n = 0; n < 15; ++n) {
    if (b[n] != 0) {
      return false;
    }
  }
  return b[15] == 1;
}

bool isLoopbackAddr(std::string_view addr) {
  if (auto hp = SplitHostPort(addr)) {
    return isLoopbackDNSHost(hp->first);
  }
  const size_t last = addr.rfind(':');
  if (last == std::string_view::npos) {
    return false;
  }
  return isLoopbackDNSHost(addr.substr(0, last));
}

} // namespace kestal::config
