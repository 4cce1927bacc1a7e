/*
 * Builds handlers that pass a metrics request on or answer it with 401 or 403. The allow-list is
 * parsed and the kind of check chosen once, when the guard is built. Each request then meets the
 * public, token, allow-list and loopback modes in that order, and the first mode that applies
 * gives the final answer. Client addresses are reduced to the same form as single list entries, so
 * an IPv4-mapped client equals its plain IPv4 entry.
 */
#include "mgmt/metrics_access.h"

#include "common/strings.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <optional>
#include <utility>

namespace kestal::mgmt {

namespace {

struct IPAddr {
  bool v4 = false;
  std::array<uint8_t, 16> b{}; // IPv4 in the first 4 bytes
};

// parseIP accepts a dotted IPv4 or an IPv6 address; an IPv4-mapped IPv6 address becomes plain
// IPv4 when `unmap`. Zoned addresses ("fe80::1%eth0") are not accepted.
std::optional<IPAddr> parseIP(std::string_view s, bool unmap = true) {
  if (s.empty() || s.size() > 64 || s.find('%') != std::string_view::npos) {
    return std::nullopt;
  }
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  std::string text(s);
  IPAddr ip;
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    ip.v4 = true;
    std::memcpy(ip.b.data(), &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) != 1) {
    return std::nullopt;
  }
  std::memcpy(ip.b.data(), &a6, 16);
  static constexpr std::array<uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (unmap && std::equal(kMapped.begin(), kMapped.end(), ip.b.begin())) {
    IPAddr v4;
    v4.v4 = true;
    std::memcpy(v4.b.data(), ip.b.data() + 12, 4);
    return v4;
  }
  return ip;
}

// Comparing all 16 bytes works for IPv4 too, because its last 12 bytes stay zero; the `v4` flag
// keeps an IPv6 address with the same bytes apart.
bool operator==(const IPAddr& a, const IPAddr& b) {
  return a.v4 == b.v4 && a.b == b.b;
}

struct Network {
  IPAddr base;
  int bits = 0;

  bool Contains(const IPAddr& ip) const {
    if (ip.v4 != base.v4) {
      return false;
    }
    int full = bits / 8;
    if (!std::equal(base.b.begin(), base.b.begin() + full, ip.b.begin())) {
      return false;
    }
    int rest = bits % 8;
    // Also keeps the index below in range: a /128 has `full` 16, one past the last byte.
    if (rest == 0) {
      return true;
    }
    auto mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (base.b[full] & mask) == (ip.b[full] & mask);
  }
};

std::optional<Network> parseCIDR(std::string_view s) {
  std::size_t slash = s.find('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view bitsText = s.substr(slash + 1);
  // At most three digits, so the sum below cannot overflow; "0" is accepted, "08" is not.
  if (bitsText.empty() || bitsText.size() > 3 || (bitsText.size() > 1 && bitsText[0] == '0')) {
    return std::nullopt;
  }
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    bits = bits * 10 + (c - '0');
  }
  // The base stays in the form it was written in, since the length of a mapped base counts over
  // 128 bits, not 32.
  std::optional<IPAddr> base = parseIP(s.substr(0, slash), /*unmap=*/false);
  if (!base || bits > (base->v4 ? 32 : 128)) {
    return std::nullopt;
  }
  return Network{*base, bits};
}

// hostPart returns the host of "host:port" / "[host]:port", or the whole text when it does not
// split that way.
std::string_view hostPart(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    // "[::1]:9090" has `end` 4 and yields "::1"; "[::1]" without a port comes back whole, and
    // clientIP strips its brackets.
    std::size_t end = addr.find(']');
    if (end != std::string_view::npos && end + 1 < addr.size() && addr[end + 1] == ':' &&
        addr.substr(end + 2).find(':') == std::string_view::npos) {
      return addr.substr(1, end - 1);
    }
    return addr;
  }
  // Only a text with exactly one colon is split, so a bare "::1" is not cut at its last group.
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos ||
      addr.substr(0, colon).find(':') != std::string_view::npos) {
    return addr;
  }
  return addr.substr(0, colon);
}

std::optional<IPAddr> clientIP(std::string_view remoteAddr) {
  std::string_view host = TrimSpace(hostPart(remoteAddr));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return parseIP(host);
}

// constantTimeEqual compares two texts in time independent of where they differ and of their
// lengths, by comparing their digests.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  unsigned char da[EVP_MAX_MD_SIZE];
  unsigned char db[EVP_MAX_MD_SIZE];
  unsigned int la = 0;
  unsigned int lb = 0;
  // A failed digest counts as a mismatch, so an error refuses access.
  if (EVP_Digest(a.data(), a.size(), da, &la, EVP_sha256(), nullptr) != 1 ||
      EVP_Digest(b.data(), b.size(), db, &lb, EVP_sha256(), nullptr) != 1 || la != lb) {
    return false;
  }
  return CRYPTO_memcmp(da, db, la) == 0;
}

bool bearerMatches(const Request& r, std::string_view token) {
  // A source that returns "" at request time matches nothing; otherwise a bare "Bearer " would be
  // accepted.
  if (token.empty()) {
    return false;
  }
  std::string expected = "Bearer ";
  expected.append(token);
  return constantTimeEqual(r.header.Get("Authorization"), expected);
}

void deny(ResponseWriter& w, int status) {
  w.WriteHeader(status);
}

using TokenSource = std::function<std::string()>;

// protect is ProtectMetricsWithIPAllowlist with the token read from `token` at each request;
// `hasToken` (decided once) selects the token mode.
Handler protect(Handler handler, bool hasToken, TokenSource token, bool isPublic,
                const std::vector<std::string>& allowedIPs) {
  // Shared, so copies of the returned handler use one parsed list.
  auto addrs = std::make_shared<std::vector<IPAddr>>();
  auto nets = std::make_shared<std::vector<Network>>();
  for (const std::string& entry : allowedIPs) {
    std::string_view e = TrimSpace(entry);
    if (e.empty()) {
      continue;
    }
    if (auto n = parseCIDR(e)) {
      nets->push_back(*n);
    } else if (auto ip = parseIP(e)) {
      addrs->push_back(*ip);
    }
  }
  return [handler = std::move(handler), hasToken, token = std::move(token), isPublic, addrs,
          nets](ResponseWriter& w, Request& r) {
    if (isPublic) {
      handler(w, r);
      return;
    }
    if (hasToken) {
      if (bearerMatches(r, token())) {
        handler(w, r);
      } else {
        deny(w, 401);
      }
      // Token mode ends here: a listed or loopback address does not make up for a wrong token.
      return;
    }
    if (!addrs->empty() || !nets->empty()) {
      std::optional<IPAddr> ip = clientIP(r.remoteAddr);
      bool allowed = false;
      // A client address that does not parse leaves `allowed` false and gets 403.
      if (ip) {
        allowed = std::ranges::any_of(*addrs, [&](const IPAddr& a) { return a == *ip; }) ||
                  std::ranges::any_of(*nets, [&](const Network& n) { return n.Contains(*ip); });
      }
      if (allowed) {
        handler(w, r);
      } else {
        deny(w, 403);
      }
      return;
    }
    if (IsLoopbackRemote(r.remoteAddr)) {
      handler(w, r);
    } else {
      deny(w, 403);
    }
  };
}

} // namespace

bool IsLoopbackRemote(std::string_view remoteAddr) {
  std::string_view host = TrimSpace(hostPart(remoteAddr));
  if (host.empty() || ToLower(host) == "localhost") {
    return true;
  }
  // The host went through hostPart already; a second pass leaves "::1" whole because it has more
  // than one colon.
  std::optional<IPAddr> ip = clientIP(host);
  if (!ip) {
    return false;
  }
  if (ip->v4) {
    return ip->b[0] == 127;
  }
  static constexpr std::array<uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0,
                                                      0, 0, 0, 0, 0, 0, 0, 1};
  return ip->b == kLoopback6;
}

Handler ProtectMetricsWithIPAllowlist(Handler handler, std::string token, bool isPublic,
                                      const std::vector<std::string>& allowedIPs) {
  // Must be read before the call below, which moves `token` away.
  bool hasToken = !token.empty();
  return protect(
      std::move(handler), hasToken, [token = std::move(token)] { return token; }, isPublic,
      allowedIPs);
}

Handler NewMetricsAccess(Handler handler, MetricsAccessConfig cfg) {
  // This value only selects the mode. If the secret later becomes empty, the guard stays in its
  // mode and the secret matches nothing.
  std::string secretNow = cfg.relaySecret ? cfg.relaySecret() : std::string();
  if (!secretNow.empty() && !cfg.apiToken.empty()) {
    // `handler` and the API token are copied here because the lambda below takes its own.
    Handler fallback =
        ProtectMetricsWithIPAllowlist(handler, cfg.apiToken, cfg.metricsPublic, cfg.allowedIPs);
    return [handler = std::move(handler), fallback = std::move(fallback),
            apiToken = std::move(cfg.apiToken),
            secret = std::move(cfg.relaySecret)](ResponseWriter& w, Request& r) {
      if (bearerMatches(r, apiToken) || bearerMatches(r, secret())) {
        handler(w, r);
        return;
      }
      fallback(w, r);
    };
  }
  if (!cfg.apiToken.empty()) {
    return ProtectMetricsWithIPAllowlist(std::move(handler), std::move(cfg.apiToken),
                                         cfg.metricsPublic, cfg.allowedIPs);
  }
  if (!secretNow.empty()) {
    // The relay secret can be replaced by a re-registration; compare with the one held now.
    return protect(std::move(handler), true, std::move(cfg.relaySecret), cfg.metricsPublic,
                   cfg.allowedIPs);
  }
  return ProtectMetricsWithIPAllowlist(std::move(handler), "", cfg.metricsPublic, cfg.allowedIPs);
}

} // namespace kestal::mgmt
