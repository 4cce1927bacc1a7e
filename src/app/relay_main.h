#pragma once

#include <string>
#include <string_view>

namespace kestal {
class Logger;
namespace metrics {
class MetricsRegistry;
class RelayMetrics;
} // namespace metrics
} // namespace kestal

namespace kestal::app {

// VersionText is the answer to -version: "<program> <version> (commit <c>, built <date>)".
std::string VersionText(std::string_view program);

// RegisterRelayFamily adds the relay's own metric family to `registry` at start-up. Its names
// are fixed, so a failure means the registry already holds one of them: the process ends with
// fatal "relay_metrics_register_error".
void RegisterRelayFamily(Logger& logger, const metrics::RelayMetrics& family,
                         metrics::MetricsRegistry* registry);

// RelayMain runs the relay's start-up sequence, serves until SIGINT/SIGTERM and returns the
// process exit status (fatal start-up errors exit the process with status 1 directly).
int RelayMain(int argc, char** argv);

} // namespace kestal::app
