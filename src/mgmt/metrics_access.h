#pragma once

// Access control of the /metrics endpoint.

#include "mgmt/http.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestal::mgmt {

// IsLoopbackRemote reports whether a remote address ("host:port" or a bare host) is this
// machine: "", "localhost" (any case), 127.0.0.0/8 and ::1 (also in IPv4-mapped form).
bool IsLoopbackRemote(std::string_view remoteAddr);

// ProtectMetricsWithIPAllowlist guards `handler`:
//   public                       -> serve;
//   token not empty              -> serve on "Authorization: Bearer <token>", else 401;
//   valid allow-list entries     -> serve clients whose address is listed or inside a listed
//                                   CIDR block, else 403;
//   otherwise                    -> serve loopback clients only, else 403.
// Entries of `allowedIPs` that are neither an address nor a CIDR block are ignored. The client
// address is the connection's; forwarding headers are never consulted.
Handler ProtectMetricsWithIPAllowlist(Handler handler, std::string token, bool isPublic,
                                      const std::vector<std::string>& allowedIPs);

// SecretProvider returns the relay secret held now ("" when there is none). It is called on
// request threads, so it must be safe to call concurrently with a replacement of the secret.
using SecretProvider = std::function<std::string()>;

struct MetricsAccessConfig {
  std::string apiToken;
  bool metricsPublic = false;
  std::vector<std::string> allowedIPs; // already split, e.g. with ParseList
  SecretProvider relaySecret;          // may be empty: no relay identity
};

// NewMetricsAccess builds the relay's /metrics guard around `handler`.
// With an API token and a relay secret, either bearer token is accepted (the secret is read at
// each request), otherwise the answer is that of the token check with the API token (public:
// serve, else 401; the allow-list has no effect). Otherwise one check is built with the API
// token, else the relay secret, else no token.
Handler NewMetricsAccess(Handler handler, MetricsAccessConfig cfg);

} // namespace kestal::mgmt
