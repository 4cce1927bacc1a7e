#pragma once

#include "common/error.h"
#include "config/config.h"
#include "control/runtime.h"
#include "control/state.h"
#include "control/wire.h"
#include "log/logger.h"
#include "metrics/metrics.h"
#include "metrics/relay_metrics.h"

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace kestal::control {

// HeartbeatHub is what the heartbeat reads from the relay hub and the relay metric family. It
// is called from the heartbeat thread only, concurrently with the data plane, so an
// implementation relies on the hub's own locking. The implementation must outlive the loop.
class HeartbeatHub {
public:
  virtual ~HeartbeatHub() = default;
  // Number of relay connections currently held by the hub.
  virtual int64_t ConnectionCount() = 0;
  // Copies of the per-agent activity records (RelayID left empty).
  virtual std::vector<RelayPeerActivity> GetPeerActivities() = 0;
  // Signals the agent to move to `target` ("" = just leave); returns when the signal has been
  // attempted, reporting nothing.
  virtual void SignalRedirect(const std::string& agentID, const std::string& target) = 0;
  // Telemetry of the relay metric family (uptime, bytes, handshakes, latency percentiles).
  virtual metrics::HostTelemetrySnapshot TelemetrySnapshot() = 0;
};

// HeartbeatHTTPAddr is the management address advertised to the coordinator: the public host
// with the port of `listenAddr` when both split into host and port, else `listenAddr` as is.
std::string HeartbeatHTTPAddr(std::string_view publicAddr, std::string_view listenAddr);

// meshCABundleCovers is false for an empty path, an unreadable or blank file; otherwise
// BundleContainsAllCerts(file content, newPEM).
bool meshCABundleCovers(const std::string& onDiskPath, std::string_view newPEM);

// relayHeartbeatLoop sends a heartbeat every heartbeat interval (the first one interval after
// the start) until stop is requested. `hub` may be null (nothing to report); `m` and `logger`
// may be null. The loop is the only writer of state's secret.
void relayHeartbeatLoop(std::stop_token ctx, const config::Config& cfg, HeartbeatHub* hub,
                        State* state, metrics::Metrics* m, EventLogger* logger,
                        const Runtime& rt = DefaultRuntime());

// RelayLifecycle owns the identity and the heartbeat task started by handleRelayLifecycle.
// Destroying it stops the task and waits for it.
struct RelayLifecycle {
  std::shared_ptr<State> state;
  std::jthread heartbeat;
};

// handleRelayLifecycle loads the identity from RelayStatePath or, when the file is missing,
// registers with RelayRegToken and saves it; then starts the heartbeat task, which runs until
// `ctx` (or the returned task's own token) is stopped. hub, m and logger must outlive it.
Result<RelayLifecycle> handleRelayLifecycle(std::stop_token ctx, const config::Config& cfg,
                                            HeartbeatHub* hub, metrics::Metrics* m,
                                            EventLogger* logger,
                                            const Runtime& rt = DefaultRuntime());

} // namespace kestal::control
