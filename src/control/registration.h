#pragma once

#include "common/error.h"
#include "config/config.h"
#include "control/runtime.h"
#include "control/state.h"
#include "log/logger.h"

#include <stop_token>
#include <string>
#include <string_view>

namespace kestal::control {

// PublicAddr is the QUIC address announced to the coordinator: QUICPublicAddr, or
// QUICListenAddr when that is empty.
std::string PublicAddr(const config::Config& cfg);

// isValidPublicAddr: host:port (IPv6 host in brackets) with a non-empty host and a decimal
// port from 1 to 65535.
bool isValidPublicAddr(std::string_view addr);

// isNonRoutableAddr: not host:port, one of the local names ("0.0.0.0", "::", "127.0.0.1",
// "::1", "localhost"), or an IP literal that is private, loopback, unspecified, link-local or
// multicast. Host names and 100.64.0.0/10 are routable.
bool isNonRoutableAddr(std::string_view addr);

// registerRelay performs the first registration with RelayRegToken: up to 10 attempts with
// back-off 0.8 s doubling up to 12.8 s; 4xx ends at once. `logger` may be null.
Result<State> registerRelay(std::stop_token ctx, const config::Config& cfg, EventLogger* logger,
                            const Runtime& rt = DefaultRuntime());

// reregisterRelay obtains a new secret for state->RelayID() (3 attempts, 1 s then 2 s apart),
// replaces the secret in `state` and rewrites the state file. Called by the heartbeat task.
Status reregisterRelay(std::stop_token ctx, const config::Config& cfg, State* state,
                       EventLogger* logger, const Runtime& rt = DefaultRuntime());

} // namespace kestal::control
