#pragma once

#include "common/error.h"
#include "metrics/metric.h"
#include "metrics/registry.h"
#include "metrics/vector.h"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kestal::metrics {

// HostTelemetrySnapshot is the relay's telemetry carried by every heartbeat.
struct HostTelemetrySnapshot {
  uint64_t UptimeSec = 0;
  uint64_t BytesIn = 0;
  uint64_t BytesOut = 0;
  uint64_t Handshakes = 0;
  double P95Ms = 0;
  double P99Ms = 0;
};

// RelayMetrics is the relay's own metric family. The process has one, reached through
// RelayFamily() and the free functions below; tests may build private instances. Members are
// updated from any thread (atomic counters and gauges); the hub keeps references to them.
class RelayMetrics {
public:
  RelayMetrics();
  RelayMetrics(const RelayMetrics&) = delete;
  RelayMetrics& operator=(const RelayMetrics&) = delete;

  GaugeVec RelayInfo{"kestal_relay_info",
                     "Relay identity information (version, region, zone)",
                     {"relay_id", "version", "region", "zone", "hostname"}};
  GaugeVec RelayISPInfo{"kestal_relay_isp_info",
                        "Relay ISP and geolocation information",
                        {"public_ip", "isp", "country", "city", "latitude", "longitude"}};
  Gauge RelayUptime{"kestal_relay_uptime_seconds", "Relay uptime in seconds"};
  Gauge ConnectionsActive{"kestal_relay_connections_active",
                          "Current number of active connections"};
  Gauge ConnectionsMax{"kestal_relay_connections_max", "Maximum connection capacity"};
  Gauge ConnectionsUtilization{"kestal_relay_connections_utilization",
                               "Connection utilization percentage (0-100)"};
  Counter ConnectionsPerSecond{"kestal_relay_connections_per_second_total",
                               "Total connections accepted per second"};
  Gauge StreamsActive{"kestal_relay_streams_active", "Current number of active QUIC streams"};
  Counter BandwidthInBytes{"kestal_relay_bandwidth_in_bytes_total",
                           "Total inbound bandwidth in bytes"};
  Counter BandwidthOutBytes{"kestal_relay_bandwidth_out_bytes_total",
                            "Total outbound bandwidth in bytes"};
  Gauge CPUUsagePercent{"kestal_relay_cpu_usage_percent", "Relay CPU usage percentage"};
  Gauge MemoryUsageBytes{"kestal_relay_memory_usage_bytes", "Relay memory usage in bytes"};
  Gauge MemoryUsagePercent{"kestal_relay_memory_usage_percent", "Relay memory usage percentage"};
  Gauge Goroutines{"kestal_relay_goroutines", "Current number of goroutines"};
  Gauge FilesOpen{"kestal_relay_files_open", "Current number of open file descriptors"};
  Counter NetworkPacketsIn{"kestal_relay_network_packets_in_total",
                           "Total network packets received"};
  Counter NetworkPacketsOut{"kestal_relay_network_packets_out_total",
                            "Total network packets forwarded"};
  Counter NetworkBytesIn{"kestal_relay_network_bytes_in_total", "Total network bytes received"};
  Counter NetworkBytesOut{"kestal_relay_network_bytes_out_total", "Total network bytes sent"};
  CounterVec NetworkErrors{
      "kestal_relay_network_errors_total", "Total network errors by type", {"error_type"}};
  Gauge LatencyP95Seconds{"kestal_relay_latency_p95_seconds", "95th percentile latency in seconds"};
  Gauge LatencyP99Seconds{"kestal_relay_latency_p99_seconds", "99th percentile latency in seconds"};
  Gauge LoadScore{"kestal_relay_load_score", "Calculated load score (0-100)"};
  Gauge RecommendedWeight{"kestal_relay_recommended_weight",
                          "Recommended load balancer weight (0-100)"};
  Gauge PeersServed{"kestal_relay_peers_served", "Number of agents currently using this relay"};
  Gauge TrafficDirectRatio{"kestal_relay_traffic_direct_ratio",
                           "Percentage of direct vs relayed traffic (0-100)"};
  Counter RedirectsIssued{"kestal_relay_redirects_issued_total",
                          "Total redirects issued to other relays"};
  Gauge HealthStatus{"kestal_relay_health_status", "Health check status (1=healthy, 0=unhealthy)"};
  Gauge ReadyStatus{"kestal_relay_ready_status", "Readiness status (1=ready, 0=not_ready)"};
  Gauge LastHeartbeat{"kestal_relay_last_heartbeat_seconds",
                      "Seconds since last successful heartbeat"};
  Gauge CertExpiryDays{"kestal_relay_cert_expiry_days", "Days until certificate expiry"};
  GaugeVec ConfigVersion{
      "kestal_relay_config_version", "Current configuration version", {"version", "checksum"}};
  Gauge QueueDepth{"kestal_relay_queue_depth", "Current queue depth (pending datagrams)"};
  Gauge QueueMaxDepth{"kestal_relay_queue_max_depth", "Maximum queue depth observed"};
  Counter QueueDropped{"kestal_relay_queue_dropped_total",
                       "Total datagrams dropped due to full queue"};
  Gauge BufferUsage{"kestal_relay_buffer_usage_bytes", "Current buffer memory usage in bytes"};
  Gauge QUICConnectionsActive{"kestal_relay_quic_connections_active",
                              "Current active QUIC connections"};
  CounterVec QUICHandshakesTotal{
      "kestal_relay_quic_handshakes_total", "Total QUIC handshake attempts", {"status"}};
  Histogram QUICConnectionDuration{"kestal_relay_quic_connection_duration_seconds",
                                   "Duration of QUIC connections",
                                   {1, 5, 30, 60, 300, 900, 3600, 14400, 86400}};
  CounterVec QUICStreamErrors{
      "kestal_relay_quic_stream_errors_total", "Total QUIC stream errors", {"error_type"}};

  // RegisterMetrics registers the 40 members in order; nullptr does nothing. A registration
  // error is returned (start-up treats it as fatal).
  Status RegisterMetrics(MetricsRegistry* registry) const;
  // ConnectionsUtilization = active / max * 100 when max >= 1, else 0.
  void UpdateConnectionMetrics(int64_t active, int64_t max);
  // Uptime, heap bytes in use (allocator statistics), live thread count and open file
  // descriptors of the process, and the seconds since the last successful heartbeat (since
  // the family was created while there has been none).
  void UpdateRelayHealth();
  void UpdateHealthStatus(bool healthy);
  void UpdateReadyStatus(bool ready);
  // RecordQUICHandshake counts one handshake under status "success" or "failure".
  void RecordQUICHandshake(bool success);
  // RecordHeartbeatSuccess notes an accepted heartbeat (the heartbeat loop) and sets
  // LastHeartbeat to 0.
  void RecordHeartbeatSuccess();
  // NetworkTotals are the data plane's UDP figures since start, summed over the workers.
  struct NetworkTotals {
    uint64_t packetsIn = 0;
    uint64_t packetsOut = 0;
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
  };
  // SetNetworkTotals moves the four network counters up to `t` (never down). One caller at a
  // time: the health ticker.
  void SetNetworkTotals(const NetworkTotals& t);
  HostTelemetrySnapshot TelemetrySnapshot() const;
  // UptimeSeconds is the time since the family was created, with fraction.
  double UptimeSeconds() const;

private:
  const std::chrono::steady_clock::time_point startTime_;
  std::atomic<uint64_t> handshakeTotal_{0};
  // Time of the last accepted heartbeat after startTime_, in nanoseconds; -1 before the first.
  std::atomic<int64_t> lastHeartbeatNs_{-1};
  // Series bumped per handshake, looked up on first use (the family shows no series before
  // the first handshake) and kept so the accept path does no further lookup.
  std::atomic<Counter*> handshakeSuccess_{nullptr};
  std::atomic<Counter*> handshakeFailure_{nullptr};
};

// RelayFamily is the process-wide family, created during static initialisation so that its
// uptime counts from process start.
RelayMetrics& RelayFamily();

// The operations below act on RelayFamily().
Status RegisterMetrics(MetricsRegistry* registry);
void UpdateConnectionMetrics(int64_t active, int64_t max);
void UpdateRelayHealth();
void UpdateHealthStatus(bool healthy);
void UpdateReadyStatus(bool ready);
void RecordQUICHandshake(bool success);
HostTelemetrySnapshot TelemetrySnapshot();

// HeapBytesInUse is the allocator's count of bytes in live allocations.
uint64_t HeapBytesInUse();
// LiveThreadCount is the number of threads of this process (0 when it cannot be read).
int64_t LiveThreadCount();
// OpenFileCount is the number of file descriptors this process has open (0 when it cannot be
// read).
int64_t OpenFileCount();

} // namespace kestal::metrics
