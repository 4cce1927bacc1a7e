/*
 * Checks the relay's metric family in two ways: its exposition against a table of expected names,
 * types and help texts, and its update methods through the values they leave in the members. A
 * fresh RelayMetrics is built in nearly every test, so counts start from zero. UpdateRelayHealth
 * is what refreshes the process figures, so tests change the process first, call it, and then read
 * the gauges. The last test covers the free functions, which work on one family shared by the
 * whole process.
 */
#include "exposition_blocks.h"
#include "metrics/metrics.h"
#include "metrics/relay_metrics.h"

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestal::metrics {
namespace {

using testing::FamilySpec;

// The reference for the exposition: name, type, whether the family has labels, and help text. A
// family added to RelayMetrics needs a row here, and the block totals 40 and 101 in the tests
// below rise with it. The table is built once, on the first call.
const std::vector<FamilySpec>& relayFamilies() {
  static const std::vector<FamilySpec> families = {
      {"kestal_relay_info", "gauge", true, "Relay identity information (version, region, zone)"},
      {"kestal_relay_isp_info", "gauge", true, "Relay ISP and geolocation information"},
      {"kestal_relay_uptime_seconds", "gauge", false, "Relay uptime in seconds"},
      {"kestal_relay_connections_active", "gauge", false, "Current number of active connections"},
      {"kestal_relay_connections_max", "gauge", false, "Maximum connection capacity"},
      {"kestal_relay_connections_utilization", "gauge", false,
       "Connection utilization percentage (0-100)"},
      {"kestal_relay_connections_per_second_total", "counter", false,
       "Total connections accepted per second"},
      {"kestal_relay_streams_active", "gauge", false, "Current number of active QUIC streams"},
      {"kestal_relay_bandwidth_in_bytes_total", "counter", false,
       "Total inbound bandwidth in bytes"},
      {"kestal_relay_bandwidth_out_bytes_total", "counter", false,
       "Total outbound bandwidth in bytes"},
      {"kestal_relay_cpu_usage_percent", "gauge", false, "Relay CPU usage percentage"},
      {"kestal_relay_memory_usage_bytes", "gauge", false, "Relay memory usage in bytes"},
      {"kestal_relay_memory_usage_percent", "gauge", false, "Relay memory usage percentage"},
      {"kestal_relay_goroutines", "gauge", false, "Current number of goroutines"},
      {"kestal_relay_files_open", "gauge", false, "Current number of open file descriptors"},
      {"kestal_relay_network_packets_in_total", "counter", false, "Total network packets received"},
      {"kestal_relay_network_packets_out_total", "counter", false,
       "Total network packets forwarded"},
      {"kestal_relay_network_bytes_in_total", "counter", false, "Total network bytes received"},
      {"kestal_relay_network_bytes_out_total", "counter", false, "Total network bytes sent"},
      {"kestal_relay_network_errors_total", "counter", true, "Total network errors by type"},
      {"kestal_relay_latency_p95_seconds", "gauge", false, "95th percentile latency in seconds"},
      {"kestal_relay_latency_p99_seconds", "gauge", false, "99th percentile latency in seconds"},
      {"kestal_relay_load_score", "gauge", false, "Calculated load score (0-100)"},
      {"kestal_relay_recommended_weight", "gauge", false,
       "Recommended load balancer weight (0-100)"},
      {"kestal_relay_peers_served", "gauge", false, "Number of agents currently using this relay"},
      {"kestal_relay_traffic_direct_ratio", "gauge", false,
       "Percentage of direct vs relayed traffic (0-100)"},
      {"kestal_relay_redirects_issued_total", "counter", false,
       "Total redirects issued to other relays"},
      {"kestal_relay_health_status", "gauge", false,
       "Health check status (1=healthy, 0=unhealthy)"},
      {"kestal_relay_ready_status", "gauge", false, "Readiness status (1=ready, 0=not_ready)"},
      {"kestal_relay_last_heartbeat_seconds", "gauge", false,
       "Seconds since last successful heartbeat"},
      {"kestal_relay_cert_expiry_days", "gauge", false, "Days until certificate expiry"},
      {"kestal_relay_config_version", "gauge", true, "Current configuration version"},
      {"kestal_relay_queue_depth", "gauge", false, "Current queue depth (pending datagrams)"},
      {"kestal_relay_queue_max_depth", "gauge", false, "Maximum queue depth observed"},
      {"kestal_relay_queue_dropped_total", "counter", false,
       "Total datagrams dropped due to full queue"},
      {"kestal_relay_buffer_usage_bytes", "gauge", false, "Current buffer memory usage in bytes"},
      {"kestal_relay_quic_connections_active", "gauge", false, "Current active QUIC connections"},
      {"kestal_relay_quic_handshakes_total", "counter", true, "Total QUIC handshake attempts"},
      {"kestal_relay_quic_connection_duration_seconds", "histogram", false,
       "Duration of QUIC connections"},
      {"kestal_relay_quic_stream_errors_total", "counter", true, "Total QUIC stream errors"},
  };
  return families;
}

TEST(RelayMetrics, FreshExpositionListsEveryFamily) {
  RelayMetrics family;
  MetricsRegistry r("relay");
  ASSERT_TRUE(family.RegisterMetrics(&r));
  const auto blocks = testing::ParseBlocks(r.RenderPrometheus());
  // Stops the test on a wrong count, since the loop below walks the blocks and the expected names
  // by the same index.
  ASSERT_EQ(blocks.size(), 40u);
  // The registry groups its output by kind, while the table mixes kinds, so the names have to be
  // put in rendering order before they are compared by position.
  const auto order = testing::ExpectedOrder(relayFamilies());
  // Lets a row be found by block name, because a block's position differs from its row in the
  // table.
  std::map<std::string, FamilySpec> specs;
  for (const auto& f : relayFamilies()) {
    specs.emplace(f.name, f);
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(blocks[i].name);
    EXPECT_EQ(blocks[i].name, order[i]);
    // at() throws for a name that is missing from the table, which ends the test with a failure.
    const FamilySpec& f = specs.at(blocks[i].name);
    EXPECT_EQ(blocks[i].type, f.type);
    EXPECT_EQ(blocks[i].help, f.help);
    // A labelled family has no series until a label set is first used, so its block holds the
    // headers alone. An unlabelled counter or gauge shows 0 from the start.
    if (f.labelled) {
      EXPECT_TRUE(blocks[i].samples.empty());
    } else if (std::string(f.type) != "histogram") {
      EXPECT_EQ(blocks[i].samples, std::vector<std::string>{std::string(f.name) + " 0"});
    } else {
      EXPECT_EQ(blocks[i].samples.size(), 12u); // nine bounds, +Inf, sum, count
    }
  }
}

TEST(RelayMetrics, SharesRegistryWithServiceSet) {
  MetricsRegistry r("relay");
  auto service = NewWithRegistry("relay", &r);
  RelayMetrics family;
  ASSERT_TRUE(family.RegisterMetrics(&r));
  // The relay family adds 40 blocks, so the service set accounts for the other 61. The two share
  // no clashing names, or the registration above would have failed.
  EXPECT_EQ(testing::ParseBlocks(r.RenderPrometheus()).size(), 101u);
  // A second registration of the family finds its names taken: start-up treats it as fatal.
  auto st = family.RegisterMetrics(&r);
  ASSERT_FALSE(st);
  // The error names kestal_relay_info, the first family in the table, so the clash is reported at
  // the start of the family.
  EXPECT_EQ(st.error().Message(), "gaugeVec kestal_relay_info already registered");
  // A null registry counts as success, even though the same family was just refused by a real one.
  EXPECT_TRUE(family.RegisterMetrics(nullptr));
}

TEST(RelayMetrics, ConnectionUtilisation) {
  const struct {
    int64_t active, max;
    // Utilisation is active * 100 / max, so 2500 of 10000 gives 25. A max of zero or below gives 0
    // instead of a division, and the result is not capped: 12 of 10 gives 120.
    double want;
  } cases[] = {
      {2500, 10000, 25}, {5, 0, 0}, {0, 10000, 0}, {1, 3, 100.0 / 3}, {12, 10, 120}, {3, -1, 0},
  };
  RelayMetrics family;
  for (const auto& c : cases) {
    // One family serves the whole table, so each call must replace the values of the previous
    // case.
    family.UpdateConnectionMetrics(c.active, c.max);
    EXPECT_DOUBLE_EQ(family.ConnectionsUtilization.Get(), c.want) << c.active << "/" << c.max;
    EXPECT_EQ(family.ConnectionsActive.Get(), static_cast<double>(c.active));
    EXPECT_EQ(family.ConnectionsMax.Get(), static_cast<double>(c.max));
  }
}

TEST(RelayMetrics, StatusGaugesAndHandshakes) {
  RelayMetrics family;
  // The two gauges get opposite values and are then flipped, so a method that set the wrong gauge
  // would be noticed.
  family.UpdateHealthStatus(true);
  family.UpdateReadyStatus(false);
  EXPECT_EQ(family.HealthStatus.Get(), 1.0);
  EXPECT_EQ(family.ReadyStatus.Get(), 0.0);
  family.UpdateHealthStatus(false);
  family.UpdateReadyStatus(true);
  EXPECT_EQ(family.HealthStatus.Get(), 0.0);
  EXPECT_EQ(family.ReadyStatus.Get(), 1.0);

  // The status series appear with the first handshake of that outcome, not at construction.
  EXPECT_EQ(family.QUICHandshakesTotal.SeriesCount(), 0u);
  family.RecordQUICHandshake(true);
  family.RecordQUICHandshake(true);
  family.RecordQUICHandshake(false);
  EXPECT_EQ(family.QUICHandshakesTotal.Get({{"status", "success"}}), 2u);
  EXPECT_EQ(family.QUICHandshakesTotal.Get({{"status", "failure"}}), 1u);
  // The snapshot adds up both outcomes: 2 successes and 1 failure give 3.
  EXPECT_EQ(family.TelemetrySnapshot().Handshakes, 3u);
}

TEST(RelayMetrics, TelemetrySnapshot) {
  RelayMetrics family;
  auto s = family.TelemetrySnapshot();
  EXPECT_EQ(s.UptimeSec, 0u);
  EXPECT_EQ(s.BytesIn, 0u);
  EXPECT_EQ(s.BytesOut, 0u);
  EXPECT_EQ(s.Handshakes, 0u);
  EXPECT_EQ(s.P95Ms, 0.0);
  EXPECT_EQ(s.P99Ms, 0.0);

  family.BandwidthInBytes.Add(1200);
  family.BandwidthOutBytes.Add(800);
  // The gauges hold seconds and the snapshot milliseconds, so 0.005 becomes 5.0.
  family.LatencyP95Seconds.Set(0.005);
  family.LatencyP99Seconds.Set(0.005);
  s = family.TelemetrySnapshot();
  EXPECT_EQ(s.BytesIn, 1200u);
  EXPECT_EQ(s.BytesOut, 800u);
  EXPECT_EQ(s.P95Ms, 5.0);
  EXPECT_EQ(s.P99Ms, 5.0);
  // Reading never changes the members.
  EXPECT_EQ(family.BandwidthInBytes.Get(), 1200u);
}

TEST(RelayMetrics, HealthReadsProcessFigures) {
  RelayMetrics family;
  // Takes the baseline before the extra thread exists. The Goroutines gauge holds the number of
  // threads in the process.
  family.UpdateRelayHealth();
  const double threadsBefore = family.Goroutines.Get();
  EXPECT_GE(threadsBefore, 1.0);
  EXPECT_GE(family.RelayUptime.Get(), 0.0);

  // A live extra thread shows in the count; a 1 MiB live block shows in the heap figure.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  bool started = false;
  // 1 << 20 is 1048576 bytes. The block stays owned until the end of the test, so it is still live
  // at the second update.
  auto block = std::make_unique<char[]>(1 << 20);
  block[0] = 1;
  // The thread reports that it runs and then sleeps until released, which keeps it in the thread
  // count during the update. It is declared after the mutex, the condition and the flags, so it is
  // joined before they are destroyed.
  std::jthread extra([&] {
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock lock(mu);
    // Waits until the thread is running before counting. The predicate also covers a thread that
    // set started before this wait began.
    cv.wait(lock, [&] { return started; });
  }
  family.UpdateRelayHealth();
  // An exact match: another thread starting or ending between the two updates would break it.
  EXPECT_EQ(family.Goroutines.Get(), threadsBefore + 1);
  EXPECT_GE(family.MemoryUsageBytes.Get(), static_cast<double>(1 << 20));
  {
    std::lock_guard lock(mu);
    // Must happen before the end of the test. The jthread destructor joins, and its stop request
    // does not wake a wait on a plain condition_variable, so without the release the test would
    // hang.
    release = true;
  }
  cv.notify_all();
}

TEST(RelayMetrics, OpenFilesFollowTheProcessDescriptors) {
  RelayMetrics family;
  family.UpdateRelayHealth();
  const double before = family.FilesOpen.Get();
  EXPECT_GE(before, 3.0); // standard input, output and error at least
  std::vector<int> fds;
  for (int i = 0; i < 5; ++i) {
    // dup opens one more descriptor on standard output, so five calls raise the count by exactly
    // five.
    fds.push_back(::dup(1));
  }
  family.UpdateRelayHealth();
  // Compared with the baseline and not with a fixed number, since the test process may hold other
  // files open.
  EXPECT_EQ(family.FilesOpen.Get(), before + 5);
  for (int fd : fds) {
    ::close(fd);
  }
  family.UpdateRelayHealth();
  EXPECT_EQ(family.FilesOpen.Get(), before);
}

// Before the first accepted heartbeat the age counts from start (never 0, which would read as
// "just now"); an accepted one sets it to 0, and it grows again from there.
TEST(RelayMetrics, LastHeartbeatAge) {
  RelayMetrics family;
  // Makes the time since start measurable: after 20 ms the age must be at least 0.02 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  family.UpdateRelayHealth();
  EXPECT_GE(family.LastHeartbeat.Get(), 0.02);
  // With no heartbeat yet, both figures count from the start, so the age cannot exceed the uptime.
  EXPECT_LE(family.LastHeartbeat.Get(), family.RelayUptime.Get());

  family.RecordHeartbeatSuccess();
  // The gauge drops to 0 at once, without a call to UpdateRelayHealth.
  EXPECT_EQ(family.LastHeartbeat.Get(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  family.UpdateRelayHealth();
  EXPECT_GE(family.LastHeartbeat.Get(), 0.02);
  // The heartbeat came at least 20 ms after start, so uptime leads the age by about that much.
  // Checking for 15 ms leaves some slack: with uptime 0.040 and age 0.020, the limit is 0.025.
  EXPECT_LT(family.LastHeartbeat.Get(), family.RelayUptime.Get() - 0.015);
}

TEST(RelayMetrics, NetworkCountersMoveUpToTheTotals) {
  RelayMetrics family;
  // The arguments are running totals, not increments: 10 followed by 15 leaves the counter at 15,
  // not 25.
  family.SetNetworkTotals({.packetsIn = 10, .packetsOut = 7, .bytesIn = 12000, .bytesOut = 9000});
  EXPECT_EQ(family.NetworkPacketsIn.Get(), 10u);
  EXPECT_EQ(family.NetworkPacketsOut.Get(), 7u);
  EXPECT_EQ(family.NetworkBytesIn.Get(), 12000u);
  EXPECT_EQ(family.NetworkBytesOut.Get(), 9000u);
  family.SetNetworkTotals({.packetsIn = 15, .packetsOut = 7, .bytesIn = 13000, .bytesOut = 9500});
  EXPECT_EQ(family.NetworkPacketsIn.Get(), 15u);
  EXPECT_EQ(family.NetworkBytesIn.Get(), 13000u);
  EXPECT_EQ(family.NetworkBytesOut.Get(), 9500u);
  // A smaller total (a worker's figure read mid-hand-over) never moves a counter back.
  family.SetNetworkTotals({.packetsIn = 14, .packetsOut = 8, .bytesIn = 13000, .bytesOut = 9500});
  EXPECT_EQ(family.NetworkPacketsIn.Get(), 15u);
  EXPECT_EQ(family.NetworkPacketsOut.Get(), 8u);
}

TEST(RelayMetrics, ProcessWideFamily) {
  EXPECT_EQ(&RelayFamily(), &RelayFamily());
  // The shared family keeps its counts between tests in the same process, so the test checks the
  // difference and not an absolute number.
  const uint64_t before = RelayFamily().TelemetrySnapshot().Handshakes;
  RecordQUICHandshake(true);
  EXPECT_EQ(TelemetrySnapshot().Handshakes, before + 1);
  UpdateConnectionMetrics(1, 4);
  // 1 of 4 connections is 25 percent, read from the shared family to show that the free function
  // updated it.
  EXPECT_EQ(RelayFamily().ConnectionsUtilization.Get(), 25.0);
  MetricsRegistry r("relay");
  EXPECT_TRUE(RegisterMetrics(&r));
  EXPECT_TRUE(RegisterMetrics(nullptr));
}

} // namespace
} // namespace kestal::metrics
