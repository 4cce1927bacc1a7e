#include "relay/health_ticker.h"

#include "common/wait.h"
#include "metrics/relay_metrics.h"

#include <algorithm>

namespace kestal::relay {

size_t LatencyPercentileIndex(double p, size_t n) {
  auto idx = static_cast<size_t>(p * static_cast<double>(n));
  return idx >= n ? n - 1 : idx;
}

void HealthTickerPass(Hub& hub, metrics::RelayMetrics* relay) {
  const HealthStatus snap = hub.HealthSnapshot();
  if (relay == nullptr) {
    return;
  }
  relay->UpdateRelayHealth();
  relay->UpdateConnectionMetrics(snap.Connections, snap.MaxConnections);
  relay->UpdateReadyStatus(snap.Ready);
  relay->UpdateHealthStatus(snap.Ready && !snap.IsDegraded());

  std::vector<Duration> rtts = hub.ActiveConnRTTs();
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
                     Duration interval) {
  // Ticks are scheduled from the start, like a ticker, so a slow pass does not shift them.
  auto next = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    HealthTickerPass(hub, relay);
    next += interval;
    const auto wait = next - std::chrono::steady_clock::now();
    if (wait > Duration::zero() && !SleepFor(stop, wait)) {
      return;
    }
    if (wait <= Duration::zero()) {
      next = std::chrono::steady_clock::now();
    }
  }
}

std::jthread StartHealthTicker(std::stop_token lifetime, Hub& hub, metrics::RelayMetrics* relay,
                               Duration interval) {
  return std::jthread([lifetime, &hub, relay, interval](std::stop_token own) {
    std::stop_source either;
    std::stop_callback onLifetime(lifetime, [&either] { either.request_stop(); });
    std::stop_callback onOwn(own, [&either] { either.request_stop(); });
    RunHealthTicker(either.get_token(), hub, relay, interval);
  });
}

} // namespace kestal::relay
