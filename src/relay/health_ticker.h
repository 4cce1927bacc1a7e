#pragma once

#include "common/duration.h"
#include "metrics/relay_metrics.h"
#include "relay/hub.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <thread>
#include <vector>

namespace kestal::relay {

inline constexpr Duration kHealthTickInterval = std::chrono::seconds(15);

// LatencyPercentileIndex is the index of percentile p (0..1) in n ascending samples (n >= 1).
size_t LatencyPercentileIndex(double p, size_t n);

// WorkerCPUSource reports the CPU time each data-plane worker has used so far.
using WorkerCPUSource = std::function<std::vector<Duration>()>;
// NetworkSource reports the data plane's UDP packets and bytes since start.
using NetworkSource = std::function<metrics::RelayMetrics::NetworkTotals()>;

// WorkerLoad turns successive readings of the workers' CPU time into the busiest worker's
// utilisation (percent of one CPU) between two passes.
class WorkerLoad {
public:
  explicit WorkerLoad(WorkerCPUSource source) : source_(std::move(source)) {}
  // Busiest worker since the previous call (0 at the first call or without a source).
  double Sample(std::chrono::steady_clock::time_point now);

private:
  WorkerCPUSource source_;
  std::vector<Duration> last_;
  std::chrono::steady_clock::time_point lastAt_{};
};

// LoadScore is the relay's load (0..100) for a fleet's balancers: the larger of connection
// utilisation and the busiest worker's CPU utilisation.
double LoadScore(const HealthStatus& s, double busiestWorkerPercent);

// HealthTickerPass takes the hub's snapshot and RTTs and writes the relay family's health,
// capacity, load, latency, process and network figures once. relay may be null (nothing is
// written); without `load` the workers count as idle, without `network` the network counters
// stay as they are.
void HealthTickerPass(Hub& hub, metrics::RelayMetrics* relay, WorkerLoad* load = nullptr,
                      const NetworkSource* network = nullptr);

// RunHealthTicker runs a pass at once and then every `interval` until stop is requested.
void RunHealthTicker(std::stop_token stop, Hub& hub, metrics::RelayMetrics* relay,
                     Duration interval = kHealthTickInterval, WorkerCPUSource workers = {},
                     NetworkSource network = {});

// StartHealthTicker runs the ticker on a thread of its own until `lifetime` is stopped or the
// returned thread is stopped (its destructor stops and joins it).
std::jthread StartHealthTicker(std::stop_token lifetime, Hub& hub, metrics::RelayMetrics* relay,
                               Duration interval = kHealthTickInterval,
                               WorkerCPUSource workers = {}, NetworkSource network = {});

} // namespace kestal::relay
