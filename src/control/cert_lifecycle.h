#pragma once

#include "common/error.h"
#include "common/rfc3339.h"
#include "config/config.h"
#include "control/http_client.h"
#include "control/runtime.h"
#include "control/state.h"
#include "log/logger.h"
#include "metrics/metrics.h"

#include <stop_token>
#include <string>
#include <string_view>

namespace kestal::control {

// relayCertNeedsRenewal is true when the certificate at `certPath` is unreadable, has no PEM
// block, its first block is not a certificate, its CN differs from a non-empty
// `expectedRelayID` (case-sensitive), or fewer than `renewBefore` remain until it expires.
bool relayCertNeedsRenewal(const std::string& certPath, std::string_view expectedRelayID,
                           SystemTime now = std::chrono::system_clock::now(),
                           Duration renewBefore = std::chrono::hours(6));

// recordRelayCertExpiryDays sets the "relay" expiry gauge from MeshCert (fractional days,
// negative once expired); an unreadable certificate leaves the gauge as it is.
void recordRelayCertExpiryDays(const config::Config& cfg, metrics::Metrics* m);

// renewRelayCert asks the coordinator for a new relay certificate with the identity of the
// state file and writes the trust bundle, the certificate and the key, in that order, each
// replaced atomically. Renewals are serialised process-wide.
Status renewRelayCert(std::stop_token ctx, const config::Config& cfg,
                      const Runtime& rt = DefaultRuntime());

// relayCertStartupCheck renews at once when the certificate needs it (start-up thread).
Status relayCertStartupCheck(std::stop_token ctx, const config::Config& cfg, const State* state,
                             metrics::Metrics* m, EventLogger* logger,
                             const Runtime& rt = DefaultRuntime());

// relayCertRenewalLoop checks every renewal interval (first check one interval after start)
// until stop is requested. Returns at once without CoordinatorURL or MeshCert.
void relayCertRenewalLoop(std::stop_token ctx, const config::Config& cfg, metrics::Metrics* m,
                          EventLogger* logger, const Runtime& rt = DefaultRuntime());

// getMTLSHttpClient builds the heartbeat's mutual-TLS client from MeshCert, MeshKey and the
// MeshCACert bundle (the bundle's certificates are the only trusted roots).
Result<HttpClient> getMTLSHttpClient(const config::Config& cfg,
                                     Duration timeout = std::chrono::seconds(5));

} // namespace kestal::control
