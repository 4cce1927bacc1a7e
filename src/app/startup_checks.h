#pragma once

// Start-up checks for configuration mistakes that would otherwise pass without a word: each
// yields the warnings the relay logs before it starts serving.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestal {
class EventLogger;
}

namespace kestal::config {
struct Config;
}

namespace kestal::app {

struct UnknownVariable {
  std::string name;
  std::string suggestion; // the closest known name, or empty when none is close
};

// UnknownVariables returns the names in `environment` ("NAME=value" entries) that start with
// `prefix` but are not in `known`, in the order they appear.
std::vector<UnknownVariable> UnknownVariables(const std::vector<std::string>& environment,
                                              std::string_view prefix,
                                              const std::vector<std::string>& known);

// InactiveFirewallMode is true for a mode that validation accepts but that installs nothing
// ("iptables"); "off", the empty text and "nftables" are false.
bool InactiveFirewallMode(std::string_view mode);

// WarnConfiguration logs one warning per unknown KESTAL_RELAY_* variable in `environment`,
// one for an inactive firewall mode and one for each secret file (mesh key, relay state) that
// group or others may read.
void WarnConfiguration(const config::Config& cfg, const std::vector<std::string>& environment,
                       EventLogger& log);

// WarnSecretFilePermissions logs the warning for the mesh key and the relay state file alone
// (the state file may be written only during start-up).
void WarnSecretFilePermissions(const config::Config& cfg, EventLogger& log);

// ProcessEnvironment returns the process's environment as "NAME=value" entries.
std::vector<std::string> ProcessEnvironment();

} // namespace kestal::app
