#pragma once

#include "common/duration.h"
#include "relay/hub.h"

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <thread>
#include <vector>

namespace kestal::metrics {
class RelayMetrics;
}

namespace kestal::relay {

inline constexpr Duration kHealthTickInterval = std::chrono::seconds(15);

// LatencyPercentileIndex is the index of percentile p (0..1) in n ascending samples (n >= 1).
size_t LatencyPercentileIndex(double p, size_t n);

// HealthTickerPass takes the hub's snapshot and RTTs and writes the relay family's health,
// capacity, latency and process gauges once. relay may be null (nothing is written).
void HealthTickerPass(Hub& hub, metrics::RelayMetrics* relay);

// RunHealthTicker runs a pass at once and then every `interval` until stop is requested.
void RunHealthTicker(std::stop_token stop, Hub& hub, metrics::RelayMetrics* relay,
                     Duration interval = kHealthTickInterval);

// StartHealthTicker runs the ticker on a thread of its own until `lifetime` is stopped or the
// returned thread is stopped (its destructor stops and joins it).
std::jthread StartHealthTicker(std::stop_token lifetime, Hub& hub, metrics::RelayMetrics* relay,
                               Duration interval = kHealthTickInterval);

} // namespace kestal::relay
