#pragma once

// RunACME: the management server over HTTPS with certificates from an ACME server, plus the
// plain HTTP server that answers HTTP-01 challenges and sends other requests to HTTPS.

#include "common/error.h"
#include "log/logger.h"
#include "mgmt/acme_manager.h"
#include "mgmt/http.h"
#include "mgmt/server.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kestal::mgmt {

// ACMEOptions are the certificate-manager settings RunACME leaves at their defaults; tests
// point them at a local ACME server.
struct ACMEOptions {
  std::string directoryURL;                // "" means DefaultACMEDirectoryURL()
  std::string caFile;                      // extra roots trusted for the ACME server
  std::vector<std::string> challengeTypes; // empty: tls-alpn-01, then http-01
  const Clock* clock = nullptr;
  std::optional<std::chrono::milliseconds> failureBackoff;
  // How long a handshake waits for the certificate of its name to be obtained.
  std::chrono::milliseconds obtainTimeout{std::chrono::minutes(3)};
  // Called once the challenge server's listener is open, with its bound address; always before
  // the main server's ServerOptions::onListening.
  std::function<void(const std::string& boundAddr)> onChallengeListening;
};

// RunACME serves `handler` over HTTPS on `httpsAddr` (TLS 1.3 or newer, ALPN "http/1.1" and
// "acme-tls/1") with certificates for `hostnames` obtained, cached in `cacheDir` and renewed
// over ACME, and the HTTP-01 challenge server on `httpChallengeAddr`, until `stop` is
// requested; then both shut down gracefully (challenge server first) and it returns success.
// With a non-empty `caCertFile` client certificates are verified when presented. Errors before
// anything starts: "acme hostnames are empty", "read ca cert: ...", "invalid ca cert".
Status RunACME(std::stop_token stop, std::string_view service, const std::string& httpsAddr,
               const std::string& httpChallengeAddr, const std::vector<std::string>& hostnames,
               const std::string& cacheDir, const std::string& email, Handler handler,
               EventLogger* logger, const std::string& caCertFile, const ServerOptions& opts = {},
               const ACMEOptions& acme = {});

// ClientHelloInfo is what the relay needs from a TLS ClientHello: the requested server name
// and the offered application protocols.
struct ClientHelloInfo {
  std::string serverName;
  std::vector<std::string> alpn;
};

enum class ClientHelloParse { Complete, Incomplete, Invalid };

// ParseClientHello reads the first TLS record of a connection. Incomplete: more bytes are
// needed; Invalid: not a well-formed ClientHello.
ClientHelloParse ParseClientHello(std::span<const unsigned char> data, ClientHelloInfo& out);

} // namespace kestal::mgmt
