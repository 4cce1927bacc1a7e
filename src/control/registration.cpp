/*
 * Obtains and renews the relay's identity at the coordinator over HTTP. Both flows encode a
 * RelayRegisterRequest once, then post it to the same path in a loop that waits on the runtime's
 * clock between attempts and ends early on a 4xx reply, an unusable URL or a stop request. The
 * first registration sends the token and returns a fresh State. The later one sends the known
 * relay ID, with the current secret in a header, then updates the shared State and its file.
 */
#include "control/registration.h"

#include "buildinfo.h"
#include "common/duration.h"
#include "common/strings.h"
#include "config/address.h"
#include "control/http_client.h"
#include "control/wire.h"

#include <arpa/inet.h>
#include <array>
#include <curl/curl.h>
#include <optional>

namespace kestal::control {

namespace {

constexpr std::string_view kAddrExample = "relay.example.com:8443";

bool inV4(const std::array<uint8_t, 4>& a, uint8_t b0, uint8_t b1, int prefix) {
  uint32_t ip = (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
  uint32_t net = (uint32_t{b0} << 24) | (uint32_t{b1} << 16);
  // Shifting a 32-bit value by 32 is undefined in C++, so prefix 0 gets its mask directly.
  uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return (ip & mask) == (net & mask);
}

bool nonRoutableV4(const std::array<uint8_t, 4>& a) {
  if (a == std::array<uint8_t, 4>{0, 0, 0, 0}) {
    return true; // unspecified
  }
  return inV4(a, 10, 0, 8) || inV4(a, 172, 16, 12) || inV4(a, 192, 168, 16) || inV4(a, 127, 0, 8) ||
         inV4(a, 169, 254, 16) ||
         (a[0] == 224 && a[1] == 0 && a[2] == 0) || // link-local multicast 224.0.0.0/24
         (a[0] & 0xF0) == 224;                      // multicast 224.0.0.0/4
}

bool nonRoutableV6(const std::array<uint8_t, 16>& a) {
  static constexpr std::array<uint8_t, 10> kZero10{};
  if (std::equal(kZero10.begin(), kZero10.end(), a.begin()) && a[10] == 0xFF && a[11] == 0xFF) {
    return nonRoutableV4({a[12], a[13], a[14], a[15]}); // IPv4-mapped
  }
  bool allZeroButLast = std::all_of(a.begin(), a.end() - 1, [](uint8_t b) { return b == 0; });
  if (allZeroButLast && (a[15] == 0 || a[15] == 1)) {
    return true; // unspecified, loopback
  }
  // The masks keep just the prefix bits: 0xFD & 0xFE is 0xFC, so fd00:: falls in the first range,
  // and in the second test febf:: matches while fec0:: does not.
  return (a[0] & 0xFE) == 0xFC ||                   // fc00::/7
         (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) || // fe80::/10
         a[0] == 0xFF;                              // multicast, including ff02::/16
}

std::string statusError(long status, std::string_view body) {
  return "status " + std::to_string(status) + ": " + std::string(body);
}

// checkURL rejects a URL that cannot form a request at all (retrying would not help).
Status checkURL(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) {
    return Fail("out of memory");
  }
  // With flags 0 curl neither guesses nor supplies a scheme, so a coordinator URL without one
  // fails here.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    return Fail("parse " + Quote(url) + ": " + curl_url_strerror(rc));
  }
  return {};
}

Duration registerBackoff(const Timing& t, int attempt) {
  Duration b = t.registerBackoffBase;
  for (int i = 0; i < attempt - 1 && b < t.registerBackoffCap; ++i) {
    b *= 2;
  }
  return b;
}

} // namespace

std::string PublicAddr(const config::Config& cfg) {
  return cfg.QUICPublicAddr.empty() ? cfg.QUICListenAddr : cfg.QUICPublicAddr;
}

bool isValidPublicAddr(std::string_view addr) {
  if (addr.empty()) {
    return false;
  }
  auto hp = config::SplitHostPort(addr);
  // The five-digit limit also bounds the sum below: it can reach 99999 at most, so the int cannot
  // overflow before the range test.
  if (!hp || hp->first.empty() || hp->second.empty() || hp->second.size() > 5) {
    return false;
  }
  int port = 0;
  for (char c : hp->second) {
    if (c < '0' || c > '9') {
      return false;
    }
    port = port * 10 + (c - '0');
  }
  return port >= 1 && port <= 65535;
}

bool isNonRoutableAddr(std::string_view addr) {
  auto hp = config::SplitHostPort(addr);
  if (!hp) {
    return true;
  }
  std::string host(hp->first);
  for (const char* local : {"0.0.0.0", "::", "127.0.0.1", "::1", "localhost"}) {
    if (host == local) {
      return true;
    }
  }
  std::array<uint8_t, 4> v4{};
  if (inet_pton(AF_INET, host.c_str(), v4.data()) == 1) {
    return nonRoutableV4(v4);
  }
  std::array<uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, host.c_str(), v6.data()) == 1) {
    return nonRoutableV6(v6);
  }
  // Any other host is taken as a name and is not looked up, so a name that resolves to a private
  // address still counts as routable.
  return false;
}

Result<State> registerRelay(std::stop_token ctx, const config::Config& cfg, EventLogger* logger,
                            const Runtime& rt) {
  const std::string base = BaseURL(cfg.CoordinatorURL);
  const std::string publicAddr = PublicAddr(cfg);
  if (!isValidPublicAddr(publicAddr)) {
    return Fail("invalid QUICPublicAddr or QUICListenAddr: " + Quote(publicAddr) +
                " (expected host:port, e.g. " + std::string(kAddrExample) + ")");
  }
  // A non-routable address only draws a warning and registration goes on with it, unlike a
  // malformed one, which has already ended the call.
  if (isNonRoutableAddr(publicAddr) && logger != nullptr) {
    logger->Warn("relay_public_address_not_routable",
                 {{"public_addr", publicAddr},
                  {"hint", "set KESTAL_RELAY_QUIC_PUBLIC_ADDR to an externally-reachable address "
                           "(e.g. " +
                               std::string(kAddrExample) + " or your public IP)"}});
  }
  RelayRegisterRequest body;
  body.Token = cfg.RelayRegToken;
  body.PublicAddr = publicAddr;
  body.Region = cfg.RelayRegion;
  body.MaxConnections = cfg.RelayMaxConns;
  body.Version = buildinfo::kVersion;
  auto encoded = Encode(body);
  if (!encoded) {
    return FailWrap("marshal register request", encoded.error());
  }
  HttpRequest req{.url = base + std::string(kRegisterPath),
                  .headers = {{"Content-Type", "application/json"}},
                  .body = std::move(*encoded)};
  const HttpClient client = HttpClient::Plain(rt.timing.registerTimeout);

  constexpr int kAttempts = 10;
  std::optional<Error> lastErr;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      Duration backoff = registerBackoff(rt.timing, attempt);
      if (logger != nullptr) {
        logger->Info("register_relay_retry",
                     {{"attempt", attempt},
                      {"backoff", FormatDuration(backoff)},
                      {"last_err", lastErr ? lastErr->Message() : std::string()}});
      }
      // False means a stop was requested. If a stop makes Post fail, the loop treats it as an
      // ordinary failure and notices the stop here on its next pass.
      if (!rt.clock->SleepFor(ctx, backoff)) {
        return FailWrap("registration cancelled", ErrCanceled);
      }
    }
    if (auto st = checkURL(req.url); !st) {
      return FailWrap("create register request", st.error());
    }
    auto resp = client.Post(ctx, req);
    if (!resp) {
      lastErr = resp.error();
      continue;
    }
    // Only 201 counts as a new registration. A 201 body that cannot be decoded ends the call at
    // once rather than registering again.
    if (resp->status == 201) {
      RelayRegisterResponse out;
      if (auto st = Decode(resp->body, out); !st) {
        return std::unexpected(st.error());
      }
      return State(std::move(out.RelayID), std::move(out.RelaySecret));
    }
    if (resp->status >= 400 && resp->status <= 499) {
      return Fail(statusError(resp->status, resp->body));
    }
    // Everything else, 5xx but also unexpected codes such as 200, is retried.
    lastErr = Error(statusError(resp->status, resp->body));
  }
  // Each pass that does not return stores an error, so lastErr holds a value here.
  return FailWrap("registration failed after 10 attempts", *lastErr);
}

Status reregisterRelay(std::stop_token ctx, const config::Config& cfg, State* state,
                       EventLogger* logger, const Runtime& rt) {
  if (state == nullptr || state->RelayID().empty()) {
    return Fail("reregister: state is nil or RelayID is empty");
  }
  const std::string relayID = state->RelayID();
  const std::string secret = state->RelaySecret();
  // Token stays empty and is left out of the JSON; the relay ID goes in its place, backed by the
  // secret header below.
  RelayRegisterRequest body;
  body.RelayID = relayID;
  body.PublicAddr = PublicAddr(cfg);
  body.Region = cfg.RelayRegion;
  body.MaxConnections = cfg.RelayMaxConns;
  body.Version = buildinfo::kVersion;
  auto encoded = Encode(body);
  if (!encoded) {
    return FailWrap("reregister: marshal", encoded.error());
  }
  HttpRequest req{.url = BaseURL(cfg.CoordinatorURL) + std::string(kRegisterPath),
                  .headers = {{"Content-Type", "application/json"}},
                  .body = std::move(*encoded)};
  if (!secret.empty()) {
    req.headers.emplace_back(kSecretHeader, secret);
  }
  const HttpClient client = HttpClient::Plain(rt.timing.registerTimeout);

  constexpr int kAttempts = 3;
  std::optional<Error> lastErr;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      Duration backoff = rt.timing.reregisterBackoffUnit * attempt;
      if (logger != nullptr) {
        logger->Info("reregister_relay_retry",
                     {{"attempt", attempt},
                      {"backoff", FormatDuration(backoff)},
                      {"last_err", lastErr ? lastErr->Message() : std::string()}});
      }
      if (!rt.clock->SleepFor(ctx, backoff)) {
        return FailWrap("reregister: cancelled", ErrCanceled);
      }
    }
    if (auto st = checkURL(req.url); !st) {
      return FailWrap("reregister: create request", st.error());
    }
    auto resp = client.Post(ctx, req);
    if (!resp) {
      lastErr = resp.error();
      continue;
    }
    if (resp->status != 200) {
      Error err(statusError(resp->status, resp->body));
      if (resp->status >= 400 && resp->status <= 499) {
        return Fail(err);
      }
      lastErr = err;
      continue;
    }
    RelayRegisterResponse out;
    if (auto st = Decode(resp->body, out); !st) {
      return FailWrap("reregister: decode", st.error());
    }
    // The length is taken before the string is moved away; the log gets this number, not the
    // secret.
    const size_t secretLen = out.RelaySecret.size();
    // Memory is updated before the file because SaveState encodes `*state`. When saving fails, the
    // caller gets an error although `state` already holds the new secret.
    state->SetRelaySecret(std::move(out.RelaySecret));
    if (auto st = SaveState(cfg.RelayStatePath, *state); !st) {
      return FailWrap("reregister: save state", st.error());
    }
    if (logger != nullptr) {
      logger->Info("relay_reregistered", {{"relay_id", relayID}, {"new_secret_len", secretLen}});
    }
    return {};
  }
  return Fail(Error::WithCause("reregister: failed after " + std::to_string(kAttempts) +
                                   " attempts: " + lastErr->Message(),
                               *lastErr));
}

} // namespace kestal::control
