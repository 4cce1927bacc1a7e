/*
 * Checks the service's metric set from the outside: metrics are changed through its members and
 * Record methods, then read back with Get and Find or from the rendered text, which ParseBlocks
 * cuts into families. serviceFamilies is the reference table for names, types, help texts and
 * registration order, and ExpectedOrder derives the rendered order from it. Each test builds its
 * own set; a null registry gives it a private one, so counts start at zero. Routed paths are set
 * before requests are recorded, since a path outside the list is counted as other.
 */
#include "exposition_blocks.h"
#include "metrics/metrics.h"

#include <gtest/gtest.h>
#include <map>
#include <thread>

namespace kestal::metrics {
namespace {

using testing::Block;
using testing::FamilySpec;

// Rows stand in registration order, and that order matters: ExpectedOrder sorts stably, so rows of
// one kind keep their sequence in the expected text. kestal_http_requests_total is first here but
// labelled, so 17 plain counters, 16 plain gauges and 1 plain histogram go before it and it is
// expected at position 34, counted from zero. A new metric needs a row at its place in this
// sequence.
const std::vector<FamilySpec>& serviceFamilies() {
  static const std::vector<FamilySpec> families = {
      {"kestal_http_requests_total", "counter", true, "Total number of HTTP requests."},
      {"kestal_http_request_duration_seconds", "histogram", true,
       "HTTP request duration in seconds."},
      {"kestal_enrolls_total", "counter", false, "Total number of successful enrollments."},
      {"kestal_heartbeats_total", "counter", false, "Total number of successful heartbeats."},
      {"kestal_auth_failures_total", "counter", true, "Total number of authentication failures."},
      {"kestal_quic_datagrams_in_total", "counter", false,
       "Total number of QUIC datagrams received."},
      {"kestal_quic_datagrams_out_total", "counter", false, "Total number of QUIC datagrams sent."},
      {"kestal_quic_datagrams_dropped_total", "counter", true,
       "Total number of QUIC datagrams dropped."},
      {"kestal_quic_connections_active", "gauge", false,
       "Current number of active QUIC connections."},
      {"kestal_quic_connections_total", "counter", false,
       "Total number of QUIC connections accepted over lifetime."},
      {"kestal_quic_connection_duration_seconds", "histogram", false,
       "Duration of QUIC connections in seconds."},
      {"kestal_quic_bytes_in_total", "counter", false, "Total bytes received via QUIC."},
      {"kestal_quic_bytes_out_total", "counter", false, "Total bytes sent via QUIC."},
      {"kestal_quic_connections_rejected_total", "counter", true,
       "Total number of rejected QUIC connections."},
      {"kestal_quic_rate_limit_decisions_total", "counter", true,
       "Total QUIC rate limiting decisions."},
      {"kestal_quic_rate_limit_tracker_size", "gauge", true,
       "Current size of rate limiter IP tracker map."},
      {"kestal_sse_connections", "gauge", false, "Number of active SSE connections."},
      {"kestal_mesh_ingress_streams_total", "counter", false,
       "Total number of mesh ingress streams opened."},
      {"kestal_mesh_ingress_proxy_errors_total", "counter", false,
       "Total number of mesh ingress proxy errors."},
      {"kestal_mesh_ingress_handshake_failures_total", "counter", false,
       "Total number of mesh ingress handshake failures."},
      {"kestal_heartbeat_latency_seconds", "histogram", true,
       "Heartbeat round-trip latency by component and outcome."},
      {"kestal_certificate_renewal_duration_seconds", "histogram", true,
       "Certificate renewal latency by component and outcome."},
      {"kestal_certificate_expiry_days", "gauge", true,
       "Days until certificate expiry by component."},
      {"kestal_db_connections_active", "gauge", false, "Active database connections in use."},
      {"kestal_db_connections_idle", "gauge", false, "Idle database connections in pool."},
      {"kestal_db_connections_max", "gauge", false, "Maximum configured database connections."},
      {"kestal_db_connection_wait_count", "gauge", false,
       "Cumulative number of waits for a database connection."},
      {"kestal_db_connection_wait_seconds", "gauge", false,
       "Cumulative time spent waiting for a database connection."},
      {"kestal_db_sqlite_read_ops", "gauge", false,
       "Total SQLite read operations observed by the hybrid store."},
      {"kestal_db_sqlite_write_ops", "gauge", false,
       "Total SQLite write operations observed by the hybrid store."},
      {"kestal_db_sqlite_lock_contention_percent", "gauge", false,
       "Estimated SQLite lock contention percentage."},
      {"kestal_relay_command_queue_depth", "gauge", false,
       "Total pending relay control commands queued by the coordinator."},
      {"kestal_peers_total", "gauge", false,
       "Current total number of peers known to the coordinator."},
      {"kestal_peers_online", "gauge", false,
       "Current number of peers considered online by the coordinator."},
      {"kestal_peers_offline", "gauge", false,
       "Current number of peers considered offline by the coordinator."},
      {"kestal_availability_percent", "gauge", false,
       "Current coordinator peer availability percentage."},
      {"kestal_quic_accept_errors_total", "counter", false,
       "Total number of QUIC accept loop errors."},
      {"kestal_relay_agent_identify_total", "counter", true,
       "Total agent identification attempts."},
      {"kestal_relay_stream_forward_total", "counter", true, "Total stream forward attempts."},
      {"kestal_relay_redirect_commands_total", "counter", true,
       "Total redirect commands processed."},
      {"kestal_relay_cert_renewal_total", "counter", true, "Total certificate renewal attempts."},
      {"kestal_relay_heartbeat_failures_total", "counter", false,
       "Total relay heartbeat failures."},
      {"kestal_relay_rate_limit_violations_total", "counter", false,
       "Total rate limit violations (datagrams dropped due to rate limiting)."},
      {"kestal_relay_send_loop_timeouts_total", "counter", false,
       "Total send loop timeouts due to QUIC flow control."},
      {"kestal_af_xdp_rx_errors_total", "counter", false, "Total number of AF_XDP receive errors."},
      {"kestal_af_xdp_drops_total", "counter", false, "Total number of AF_XDP packets dropped."},
      {"kestal_af_xdp_tx_errors_total", "counter", false,
       "Total number of AF_XDP transmit errors."},
      {"kestal_af_xdp_ready", "gauge", false, "AF_XDP readiness status."},
      {"kestal_ingress_requests_total", "counter", true,
       "Total number of ingress requests per resource."},
      {"kestal_ingress_request_duration_seconds", "histogram", true,
       "Ingress request duration per resource."},
      {"kestal_tcp_relay_started_total", "counter", true,
       "Total number of TCP relay sessions started."},
      {"kestal_tcp_relay_duration_seconds", "histogram", true, "Duration of TCP relay sessions."},
      {"kestal_tcp_relay_bytes_in_total", "counter", true, "Total bytes received via TCP relay."},
      {"kestal_tcp_relay_bytes_out_total", "counter", true, "Total bytes sent via TCP relay."},
      {"kestal_tcp_relay_dial_errors_total", "counter", true, "Total TCP relay dial errors."},
      {"kestal_tcp_relay_rejected_total", "counter", true, "Total TCP relay rejections."},
      {"kestal_udp_relay_started_total", "counter", true,
       "Total number of UDP relay sessions started."},
      {"kestal_udp_relay_duration_seconds", "histogram", true, "Duration of UDP relay sessions."},
      {"kestal_udp_relay_bytes_in_total", "counter", true, "Total bytes received via UDP relay."},
      {"kestal_udp_relay_bytes_out_total", "counter", true, "Total bytes sent via UDP relay."},
      {"kestal_udp_relay_dial_errors_total", "counter", true, "Total UDP relay dial errors."},
  };
  return families;
}

// Copies the blocks into a map for lookup by name. If a name came twice the later block would win
// silently, so the test compares the ordered list of names before it relies on this map.
std::map<std::string, Block> byName(const std::vector<Block>& blocks) {
  std::map<std::string, Block> m;
  for (const auto& b : blocks) {
    m[b.name] = b;
  }
  return m;
}

TEST(ServiceMetrics, FreshExpositionListsEveryFamily) {
  auto m = NewWithRegistry("relay", nullptr);
  const auto blocks = testing::ParseBlocks(m->Exposition());
  // ASSERT stops the test on a wrong count, because the loop below indexes order without a bounds
  // check. The table has 61 rows, so a new metric changes this number and the one in
  // RegistryGivenOrPrivate.
  ASSERT_EQ(blocks.size(), 61u);
  const auto order = testing::ExpectedOrder(serviceFamilies());
  for (size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].name, order[i]) << "position " << i;
  }
  const auto blocksByName = byName(blocks);
  for (const auto& f : serviceFamilies()) {
    SCOPED_TRACE(f.name);
    auto it = blocksByName.find(f.name);
    ASSERT_NE(it, blocksByName.end());
    const Block& b = it->second;
    EXPECT_EQ(b.type, f.type);
    EXPECT_EQ(b.help, f.help);
    // A labelled family renders its HELP and TYPE lines even before it has a series; sample lines
    // appear with the first label values used.
    if (f.labelled) {
      EXPECT_TRUE(b.samples.empty());
    } else if (std::string(f.type) != "histogram") {
      // A plain counter or gauge shows one sample from the start, for instance
      // kestal_enrolls_total 0.
      EXPECT_EQ(b.samples, std::vector<std::string>{std::string(f.name) + " 0"});
    }
  }
  // This is the only unlabelled histogram in the table, so no other histogram has sample lines in
  // a fresh text.
  const Block& dur = blocksByName.at("kestal_quic_connection_duration_seconds");
  // Nine finite bounds and +Inf come in rising order, then the sum with four decimals and the
  // count as a whole number. Bounds print in the shortest form, so 86400 has no decimal point.
  const std::vector<std::string> want = {
      "kestal_quic_connection_duration_seconds_bucket{le=\"1\"} 0",
      "kestal_quic_connection_duration_seconds_bucket{le=\"5\"} 0",
      "kestal_quic_connection_duration_seconds_bucket{le=\"30\"} 0",
      "kestal_quic_connection_duration_seconds_bucket{le=\"60\"} 0",
      "kestal_quic_connection_duration_seconds_bucket{le=\"300\"} 0",
      "kestal_quic_connection_duration_seconds_bucket{le=\"900\"} 0",
      "kestal_quic_connection_duration_seconds_bucket{le=\"3600\"} 0",
      "kestal_quic_connection_duration_seconds_bucket{le=\"14400\"} 0",
      "kestal_quic_connection_duration_seconds_bucket{le=\"86400\"} 0",
      "kestal_quic_connection_duration_seconds_bucket{le=\"+Inf\"} 0",
      "kestal_quic_connection_duration_seconds_sum 0.0000",
      "kestal_quic_connection_duration_seconds_count 0",
  };
  EXPECT_EQ(dur.samples, want);
}

TEST(ServiceMetrics, LabelNamesAndBuckets) {
  auto m = NewWithRegistry("relay", nullptr);
  using Names = std::vector<std::string>;
  // The order of the label names counts as well as their spelling: the rendered text lists labels
  // in this order, as with component before decision in RateLimitDecisionsAndTrackerSize.
  EXPECT_EQ(m->HTTPRequestsTotal.LabelNames(), (Names{"method", "path", "status"}));
  EXPECT_EQ(m->QuicRateLimitDecisionsTotal.LabelNames(), (Names{"component", "decision"}));
  EXPECT_EQ(m->IngressRequestsTotal.LabelNames(), (Names{"resource_id", "host", "mode", "status"}));
  EXPECT_EQ(m->TCPRelayRejected.LabelNames(), (Names{"resource_id", "host", "mode", "reason"}));
  EXPECT_EQ(m->HTTPRequestDuration.Buckets(), DefaultBuckets());
  EXPECT_EQ(m->HeartbeatLatency.Buckets(),
            (std::vector<double>{0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30}));
  EXPECT_EQ(m->CertificateRenewalDuration.Buckets(),
            (std::vector<double>{0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60}));
  // Member names can differ from the exposed ones: TCPRelayEnded is the histogram of session
  // durations.
  EXPECT_EQ(m->TCPRelayEnded.Name(), "kestal_tcp_relay_duration_seconds");
  EXPECT_EQ(m->UDPRelayEnded.Buckets(), (std::vector<double>{0.1, 1, 10, 60, 300, 3600}));
  EXPECT_EQ(m->DatabaseSQLiteLockContention.Name(), "kestal_db_sqlite_lock_contention_percent");
}

TEST(ServiceMetrics, RegistryGivenOrPrivate) {
  auto own = NewWithRegistry("coordinator", nullptr);
  EXPECT_EQ(own->Registry->Service(), "coordinator");

  // Declared before both sets, so it is destroyed after them; m keeps its address.
  MetricsRegistry shared("relay");
  auto m = NewWithRegistry("relay", &shared);
  EXPECT_EQ(m->Registry, &shared);
  m->QuicDatagramsInTotal.Add(3);
  // The leading line feed ties the name to the start of a line, which keeps HELP and TYPE lines
  // from matching, and the trailing one stops 3 from matching 30.
  EXPECT_NE(shared.RenderPrometheus().find("\nkestal_quic_datagrams_in_total 3\n"),
            std::string::npos);

  // A second set on the same registry: names are taken, errors are ignored, the first set's
  // metrics stay the rendered ones and the second set's members still work.
  auto second = NewWithRegistry("relay", &shared);
  second->QuicDatagramsInTotal.Add(100);
  EXPECT_EQ(second->QuicDatagramsInTotal.Get(), 100u);
  const std::string text = shared.RenderPrometheus();
  EXPECT_NE(text.find("\nkestal_quic_datagrams_in_total 3\n"), std::string::npos);
  // Still 61 and not 122: a refused registration leaves no second block.
  EXPECT_EQ(testing::ParseBlocks(text).size(), 61u);
}

TEST(ServiceMetrics, RateLimitDecisionsAndTrackerSize) {
  auto m = NewWithRegistry("relay", nullptr);
  // The flag says whether the traffic was let through: false counts under blocked, true under
  // allowed. Two false calls and one true call give 2 and 1.
  m->RecordRateLimitDecision("relay", false);
  m->RecordRateLimitDecision("relay", false);
  m->RecordRateLimitDecision("relay", true);
  EXPECT_EQ(m->QuicRateLimitDecisionsTotal.Get({{"component", "relay"}, {"decision", "blocked"}}),
            2u);
  EXPECT_EQ(m->QuicRateLimitDecisionsTotal.Get({{"component", "relay"}, {"decision", "allowed"}}),
            1u);
  // Setting 0 still creates the series, so the component appears in the text with the value 0 and
  // is not left out.
  m->SetRateLimitTrackerSize("relay", 0);
  EXPECT_EQ(m->QuicRateLimitTrackerSize.SeriesCount(), 1u);
  const std::string text = m->Exposition();
  EXPECT_NE(text.find("kestal_quic_rate_limit_tracker_size{component=\"relay\"} 0\n"),
            std::string::npos);
  EXPECT_NE(text.find("kestal_quic_rate_limit_decisions_total{component=\"relay\",decision="
                      "\"blocked\"} 2\n"),
            std::string::npos);
  // The same series is overwritten, not added to. From 1000000 up the gauge text switches to
  // exponent form, here with all seven digits kept.
  m->SetRateLimitTrackerSize("relay", 1234567);
  EXPECT_NE(m->Exposition().find("kestal_quic_rate_limit_tracker_size{component=\"relay\"} "
                                 "1.234567e+06\n"),
            std::string::npos);
}

TEST(ServiceMetrics, HTTPRequestsRoutedPathsAndMethods) {
  auto m = NewWithRegistry("relay", nullptr);
  m->SetRoutedPaths({"/healthz", "/metrics"});
  // Method and path are judged separately, and each falls back to other on its own. Methods are
  // case-sensitive, so get becomes other while GET stays; paths must match exactly, so /healthz/
  // with its final slash does not count as /healthz. The status plays no part in this: a 401 on
  // /metrics keeps its path.
  const struct {
    const char* method;
    const char* path;
    int status;
    const char* wantMethod;
    const char* wantPath;
  } cases[] = {
      {"GET", "/healthz", 200, "GET", "/healthz"},    {"POST", "/metrics", 401, "POST", "/metrics"},
      {"GET", "/nope", 404, "GET", "other"},          {"HEAD", "/healthz/", 404, "HEAD", "other"},
      {"BREW", "/healthz", 200, "other", "/healthz"}, {"get", "/metrics", 403, "other", "/metrics"},
  };
  for (const auto& c : cases) {
    m->RecordHTTPRequest(c.method, c.path, c.status, 0.02);
    // Each case gives a different label set, so the counter reads exactly 1 after its own call. A
    // repeated set in the table would break that.
    const Labels want{
        {"method", c.wantMethod}, {"path", c.wantPath}, {"status", std::to_string(c.status)}};
    EXPECT_EQ(m->HTTPRequestsTotal.Get(want), 1u) << c.method << " " << c.path;
    // One call feeds the counter and the histogram under the same labels. Find returns a pointer,
    // which the assertion checks before it is dereferenced.
    const Histogram* h = m->HTTPRequestDuration.Find(want);
    ASSERT_NE(h, nullptr) << c.method << " " << c.path;
    EXPECT_EQ(h->GetSnapshot().Count, 1u);
    EXPECT_EQ(h->GetSnapshot().Buckets[2].Count, 1u); // 0.02 <= 0.025
  }
  // Many distinct unrouted paths share one series.
  for (int i = 0; i < 100; ++i) {
    m->RecordHTTPRequest("GET", "/scan/" + std::to_string(i), 404, 0.001);
  }
  // 100 scans plus the /nope case above make 101; the HEAD case has its own method label and is
  // not part of it.
  EXPECT_EQ(m->HTTPRequestsTotal.Get({{"method", "GET"}, {"path", "other"}, {"status", "404"}}),
            101u);
  // The explicit form trusts the caller's routing decision.
  m->RecordHTTPRequest("GET", "/info", true, 200, 0.001);
  m->RecordHTTPRequest("GET", "/metrics", false, 200, 0.001);
  EXPECT_EQ(m->HTTPRequestsTotal.Get({{"method", "GET"}, {"path", "/info"}, {"status", "200"}}),
            1u);
  EXPECT_EQ(m->HTTPRequestsTotal.Get({{"method", "GET"}, {"path", "other"}, {"status", "200"}}),
            1u);
  // Passing true for /info above did not add it to the routed list.
  EXPECT_TRUE(m->IsRoutedPath("/metrics"));
  EXPECT_FALSE(m->IsRoutedPath("/info"));
}

// Three writers share one set with a thread that renders it, so updates and reads overlap. 3
// threads * 300 rounds = 900 updates have to survive.
TEST(ServiceMetrics, ConcurrentRecording) {
  auto m = NewWithRegistry("relay", nullptr);
  m->SetRoutedPaths({"/metrics"});
  {
    // The vector lives in this inner scope, so its jthreads join before the totals are read and
    // before m, which the lambdas capture by reference, is destroyed.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 300; ++i) {
          // Even rounds hit the routed path and odd ones the shared other series, 150 each per
          // thread, so the two series end at 450 and 450.
          m->RecordHTTPRequest("GET", i % 2 == 0 ? "/metrics" : "/x", 200, 0.001);
          m->RecordRateLimitDecision("relay", i % 3 != 0);
          m->QuicDatagramsInTotal.Inc();
          m->QuicConnectionsActive.Add(1);
        }
      });
    }
    // What a render shows midway depends on timing, so the text is dropped unchecked.
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        (void)m->Exposition();
      }
    });
  }
  EXPECT_EQ(m->QuicDatagramsInTotal.Get(), 900u);
  EXPECT_EQ(m->QuicConnectionsActive.Get(), 900.0);
  EXPECT_EQ(m->HTTPRequestsTotal.Get({{"method", "GET"}, {"path", "/metrics"}, {"status", "200"}}) +
                m->HTTPRequestsTotal.Get({{"method", "GET"}, {"path", "other"}, {"status", "200"}}),
            900u);
}

} // namespace
} // namespace kestal::metrics
