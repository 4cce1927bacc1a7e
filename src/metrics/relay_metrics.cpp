#include "metrics/relay_metrics.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <malloc.h>
#include <string_view>

// Defined only when a sanitizer runtime is linked in.
extern "C" [[gnu::weak]] size_t __sanitizer_get_current_allocated_bytes();

namespace kestal::metrics {

RelayMetrics::RelayMetrics() : startTime_(std::chrono::steady_clock::now()) {}

Status RelayMetrics::RegisterMetrics(MetricsRegistry* registry) const {
  if (registry == nullptr) {
    return {};
  }
  const Metric* members[] = {
      &RelayInfo,
      &RelayISPInfo,
      &RelayUptime,
      &ConnectionsActive,
      &ConnectionsMax,
      &ConnectionsUtilization,
      &ConnectionsPerSecond,
      &StreamsActive,
      &BandwidthInBytes,
      &BandwidthOutBytes,
      &CPUUsagePercent,
      &MemoryUsageBytes,
      &MemoryUsagePercent,
      &Goroutines,
      &FilesOpen,
      &NetworkPacketsIn,
      &NetworkPacketsOut,
      &NetworkBytesIn,
      &NetworkBytesOut,
      &NetworkErrors,
      &LatencyP95Seconds,
      &LatencyP99Seconds,
      &LoadScore,
      &RecommendedWeight,
      &PeersServed,
      &TrafficDirectRatio,
      &RedirectsIssued,
      &HealthStatus,
      &ReadyStatus,
      &LastHeartbeat,
      &CertExpiryDays,
      &ConfigVersion,
      &QueueDepth,
      &QueueMaxDepth,
      &QueueDropped,
      &BufferUsage,
      &QUICConnectionsActive,
      &QUICHandshakesTotal,
      &QUICConnectionDuration,
      &QUICStreamErrors,
  };
  for (const Metric* m : members) {
    if (auto st = registry->Register(m); !st) {
      return st;
    }
  }
  return {};
}

void RelayMetrics::UpdateConnectionMetrics(int64_t active, int64_t max) {
  ConnectionsActive.Set(static_cast<double>(active));
  ConnectionsMax.Set(static_cast<double>(max));
  ConnectionsUtilization.Set(max >= 1 ? static_cast<double>(active) / static_cast<double>(max) * 100
                                      : 0);
}

void RelayMetrics::UpdateRelayHealth() {
  const double uptime = UptimeSeconds();
  RelayUptime.Set(uptime);
  MemoryUsageBytes.Set(static_cast<double>(HeapBytesInUse()));
  Goroutines.Set(static_cast<double>(LiveThreadCount()));
  FilesOpen.Set(static_cast<double>(OpenFileCount()));
  // Before the first success the age counts from start, so that a relay that never got a
  // heartbeat through reads as stale rather than as "just now".
  auto age = [uptime](int64_t last) {
    return last < 0 ? uptime : std::max(0.0, uptime - static_cast<double>(last) / 1e9);
  };
  const int64_t last = lastHeartbeatNs_.load(std::memory_order_acquire);
  LastHeartbeat.Set(age(last));
  // A heartbeat accepted meanwhile may have set 0 before the older age was written over it.
  if (const int64_t now = lastHeartbeatNs_.load(std::memory_order_acquire); now != last) {
    LastHeartbeat.Set(age(now));
  }
}

void RelayMetrics::RecordHeartbeatSuccess() {
  lastHeartbeatNs_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now() - startTime_)
                             .count(),
                         std::memory_order_release);
  LastHeartbeat.Set(0);
}

void RelayMetrics::SetNetworkTotals(const NetworkTotals& t) {
  auto moveTo = [](Counter& c, uint64_t total) {
    if (const uint64_t now = c.Get(); total > now) {
      c.Add(total - now);
    }
  };
  moveTo(NetworkPacketsIn, t.packetsIn);
  moveTo(NetworkPacketsOut, t.packetsOut);
  moveTo(NetworkBytesIn, t.bytesIn);
  moveTo(NetworkBytesOut, t.bytesOut);
}

void RelayMetrics::UpdateHealthStatus(bool healthy) {
  HealthStatus.Set(healthy ? 1 : 0);
}

void RelayMetrics::UpdateReadyStatus(bool ready) {
  ReadyStatus.Set(ready ? 1 : 0);
}

void RelayMetrics::RecordQUICHandshake(bool success) {
  handshakeTotal_.fetch_add(1, std::memory_order_relaxed);
  std::atomic<Counter*>& slot = success ? handshakeSuccess_ : handshakeFailure_;
  Counter* c = slot.load(std::memory_order_acquire);
  if (c == nullptr) {
    // Two first callers may both look up; With returns the same member to both.
    c = &QUICHandshakesTotal.WithLabelValues({success ? "success" : "failure"});
    slot.store(c, std::memory_order_release);
  }
  c->Inc();
}

double RelayMetrics::UptimeSeconds() const {
  const auto elapsed = std::chrono::steady_clock::now() - startTime_;
  return std::chrono::duration<double>(elapsed).count();
}

HostTelemetrySnapshot RelayMetrics::TelemetrySnapshot() const {
  HostTelemetrySnapshot s;
  s.UptimeSec = static_cast<uint64_t>(UptimeSeconds());
  s.BytesIn = BandwidthInBytes.Get();
  s.BytesOut = BandwidthOutBytes.Get();
  s.Handshakes = handshakeTotal_.load(std::memory_order_relaxed);
  s.P95Ms = LatencyP95Seconds.Get() * 1000;
  s.P99Ms = LatencyP99Seconds.Get() * 1000;
  return s;
}

uint64_t HeapBytesInUse() {
  // Sanitizer builds replace the allocator; its own figure is the one that counts there.
  if (__sanitizer_get_current_allocated_bytes != nullptr) {
    return __sanitizer_get_current_allocated_bytes();
  }
  const struct mallinfo2 mi = mallinfo2();
  // In-arena allocations plus the large ones the allocator served with mmap.
  return static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.hblkhd);
}

int64_t LiveThreadCount() {
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    int64_t threads = 0;
    constexpr std::string_view kKey = "Threads:";
    while (std::fgets(line, sizeof(line), f) != nullptr) {
      std::string_view l(line);
      if (l.starts_with(kKey)) {
        l.remove_prefix(kKey.size());
        while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) {
          l.remove_prefix(1);
        }
        std::from_chars(l.data(), l.data() + l.size(), threads);
        break;
      }
    }
    std::fclose(f);
    if (threads > 0) {
      return threads;
    }
  }
  // Fall back to counting the task directory.
  std::error_code ec;
  int64_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

int64_t OpenFileCount() {
  std::error_code ec;
  int64_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  // The directory's own descriptor, open while it is read, is not one of ours.
  return n > 0 ? n - 1 : 0;
}

RelayMetrics& RelayFamily() {
  static RelayMetrics family;
  return family;
}

namespace {
// Creates the family while the process initialises, so uptime counts from process start.
[[maybe_unused]] const RelayMetrics& relayFamilyAtStart = RelayFamily();
} // namespace

Status RegisterMetrics(MetricsRegistry* registry) {
  return RelayFamily().RegisterMetrics(registry);
}
void UpdateConnectionMetrics(int64_t active, int64_t max) {
  RelayFamily().UpdateConnectionMetrics(active, max);
}
void UpdateRelayHealth() {
  RelayFamily().UpdateRelayHealth();
}
void UpdateHealthStatus(bool healthy) {
  RelayFamily().UpdateHealthStatus(healthy);
}
void UpdateReadyStatus(bool ready) {
  RelayFamily().UpdateReadyStatus(ready);
}
void RecordQUICHandshake(bool success) {
  RelayFamily().RecordQUICHandshake(success);
}
HostTelemetrySnapshot TelemetrySnapshot() {
  return RelayFamily().TelemetrySnapshot();
}

} // namespace kestal::metrics
