/*
 * Periodically turns the hub's state into the relay's health, load and latency gauges. A ticker
 * thread runs one pass per interval: it takes a hub snapshot, samples worker CPU time, combines
 * both into a load score and then reads the connections' RTTs for the percentiles. The CPU figure
 * is a difference between two passes, so one load object lives as long as the ticker loop. The hub
 * and the metrics are borrowed and must outlive the thread.
 */
#include "relay/health_ticker.h"

#include "common/wait.h"
#include "metrics/relay_metrics.h"

#include <algorithm>

namespace kestal::relay {

// Truncates p * n: p = 0.95 with n = 10 gives 9.5, so index 9. With n = 0 the clamp would wrap
// around, so callers must rule out empty samples.
size_t LatencyPercentileIndex(double p, size_t n) {
  auto idx = static_cast<size_t>(p * static_cast<double>(n));
  return idx >= n ? n - 1 : idx;
}

double WorkerLoad::Sample(std::chrono::steady_clock::time_point now) {
  if (!source_) {
    return 0;
  }
  std::vector<Duration> cur = source_();
  double busiest = 0;
  const auto elapsed = std::chrono::duration<double>(now - lastAt_).count();
  // Without a comparable earlier reading (first call, or a changed worker count) the result stays
  // 0 and this reading becomes the baseline.
  if (!last_.empty() && last_.size() == cur.size() && elapsed > 0) {
    for (size_t i = 0; i < cur.size(); ++i) {
      const double used = std::chrono::duration<double>(cur[i] - last_[i]).count();
      // 1.5 s of CPU time over 15 s elapsed is 10 percent.
      busiest = std::max(busiest, used / elapsed * 100);
    }
  }
  last_ = std::move(cur);
  lastAt_ = now;
  return std::clamp(busiest, 0.0, 100.0);
}

double LoadScore(const HealthStatus& s, double busiestWorkerPercent) {
  // A limit of 0 means no limit, so connections then add no load and nothing is divided by zero.
  const double conns = s.MaxConnections >= 1 ? static_cast<double>(s.Connections) /
                                                   static_cast<double>(s.MaxConnections) * 100
                                             : 0;
  return std::clamp(std::max(conns, busiestWorkerPercent), 0.0, 100.0);
}

void HealthTickerPass(Hub& hub, metrics::RelayMetrics* relay, WorkerLoad* load,
                      const NetworkSource* network) {
  const HealthStatus snap = hub.HealthSnapshot();
  if (relay == nullptr) {
    return;
  }
  relay->UpdateRelayHealth();
  relay->UpdateConnectionMetrics(snap.Connections, snap.MaxConnections);
  relay->UpdateReadyStatus(snap.Ready);
  relay->UpdateHealthStatus(snap.Ready && !snap.IsDegraded());
  const double busiest = load != nullptr ? load->Sample(std::chrono::steady_clock::now()) : 0;
  const double score = LoadScore(snap, busiest);
  relay->LoadScore.Set(score);
  relay->RecommendedWeight.Set(100 - score);
  relay->PeersServed.Set(static_cast<double>(snap.IdentifiedAgents));
  // The pointer may be set while the function behind it is empty, and calling an empty one would
  // throw.
  if (network != nullptr && *network) {
    relay->SetNetworkTotals((*network)());
  }

  std::vector<Duration> rtts = hub.ActiveConnRTTs();
  // Zeroes the gauges so that they don't keep the latency of connections now gone, and keeps the
  // index function away from n = 0.
  if (rtts.empty()) {
    relay->LatencyP95Seconds.Set(0);
    relay->LatencyP99Seconds.Set(0);
    return;
  }
  std::sort(rtts.begin(), rtts.end());
  auto seconds = [](Duration d) { return std::chrono::duration<double>(d).count(); };
  relay->LatencyP95Seconds.Set(seconds(rtts[LatencyPercentileIndex(0.95, rtts.size())]));
  relay->LatencyP99Seconds.Set(seconds(rtts[LatencyPercentileIndex(0.99, rtts.size())]));
}

void RunHealthTicker(std::stop_token stop, Hub& hub, metrics::RelayMetrics* relay,
                     Duration interval, WorkerCPUSource workers, NetworkSource network) {
  WorkerLoad load(std::move(workers));
  // Ticks are scheduled from the start, like a ticker, so a slow pass does not shift them.
  auto next = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    HealthTickerPass(hub, relay, &load, &network);
    next += interval;
    const auto wait = next - std::chrono::steady_clock::now();
    if (wait > Duration::zero() && !SleepFor(stop, wait)) {
      return;
    }
    // An overrun restarts the schedule instead of catching up: with a 15 s interval, a 40 s pass
    // is followed by one pass at once, and the next is due 15 s after that.
    if (wait <= Duration::zero()) {
      next = std::chrono::steady_clock::now();
    }
  }
}

std::jthread StartHealthTicker(std::stop_token lifetime, Hub& hub, metrics::RelayMetrics* relay,
                               Duration interval, WorkerCPUSource workers, NetworkSource network) {
  return std::jthread([lifetime, &hub, relay, interval, workers = std::move(workers),
                       network = std::move(network)](std::stop_token own) mutable {
    // The loop watches a single token, so either stop request is passed on to this source. A token
    // already stopped runs its callback during construction, so an early stop isn't lost.
    std::stop_source either;
    std::stop_callback onLifetime(lifetime, [&either] { either.request_stop(); });
    std::stop_callback onOwn(own, [&either] { either.request_stop(); });
    RunHealthTicker(either.get_token(), hub, relay, interval, std::move(workers),
                    std::move(network));
  });
}

} // namespace kestal::relay
