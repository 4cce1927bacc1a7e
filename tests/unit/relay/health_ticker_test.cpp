#include "fixtures/fake_quic.h"
#include "metrics/relay_metrics.h"
#include "relay/health_ticker.h"

#include <gtest/gtest.h>
#include <thread>

namespace kestal::relay {
namespace {

using testing::FakeConn;

TEST(HealthTickerTest, PercentileIndices) {
  struct Case {
    size_t n, p95, p99;
  };
  for (auto c : std::vector<Case>{
           {1, 0, 0}, {3, 2, 2}, {10, 9, 9}, {20, 19, 19}, {100, 95, 99}, {1000, 950, 990}}) {
    EXPECT_EQ(LatencyPercentileIndex(0.95, c.n), c.p95) << c.n;
    EXPECT_EQ(LatencyPercentileIndex(0.99, c.n), c.p99) << c.n;
  }
}

class HealthPassTest : public ::testing::Test {
protected:
  std::shared_ptr<FakeConn> add(int64_t rttMicros) {
    auto c = std::make_shared<FakeConn>(io.get_executor());
    c->rttNanos = rttMicros * 1000;
    hub->Add(c);
    conns.push_back(c);
    return c;
  }
  void makeHub(int64_t max) {
    hub = NewHub(HubConfig{.MaxConnections = max}, nullptr, nullptr, &family);
  }

  asio::io_context io;
  metrics::RelayMetrics family;
  std::unique_ptr<Hub> hub;
  std::vector<std::shared_ptr<FakeConn>> conns;
};

TEST_F(HealthPassTest, NoConnections) {
  makeHub(10000);
  hub->SetReady(true);
  family.LatencyP95Seconds.Set(9);
  HealthTickerPass(*hub, &family);
  EXPECT_EQ(family.ConnectionsActive.Get(), 0);
  EXPECT_EQ(family.ConnectionsMax.Get(), 10000);
  EXPECT_EQ(family.ConnectionsUtilization.Get(), 0);
  EXPECT_EQ(family.ReadyStatus.Get(), 1);
  EXPECT_EQ(family.HealthStatus.Get(), 1);
  EXPECT_EQ(family.LatencyP95Seconds.Get(), 0);
  EXPECT_EQ(family.LatencyP99Seconds.Get(), 0);
  EXPECT_EQ(family.TelemetrySnapshot().P95Ms, 0);
  EXPECT_GT(family.Goroutines.Get(), 0);
  EXPECT_GT(family.MemoryUsageBytes.Get(), 0);
}

TEST_F(HealthPassTest, LatencyPercentilesFromConnectionRTTs) {
  makeHub(10000);
  hub->SetReady(true);
  add(5000);
  HealthTickerPass(*hub, &family);
  EXPECT_DOUBLE_EQ(family.LatencyP95Seconds.Get(), 0.005);
  EXPECT_DOUBLE_EQ(family.LatencyP99Seconds.Get(), 0.005);
  EXPECT_DOUBLE_EQ(family.TelemetrySnapshot().P95Ms, 5);

  // 100 connections with RTTs 1..100 ms in scrambled order: indices 95 and 99 of the sorted list.
  makeHub(10000);
  conns.clear();
  for (int i = 0; i < 100; ++i) {
    add(((i * 37) % 100 + 1) * 1000);
  }
  HealthTickerPass(*hub, &family);
  EXPECT_DOUBLE_EQ(family.LatencyP95Seconds.Get(), 0.096);
  EXPECT_DOUBLE_EQ(family.LatencyP99Seconds.Get(), 0.100);
}

TEST_F(HealthPassTest, CapacityAndHealth) {
  makeHub(8);
  hub->SetReady(true);
  for (int i = 0; i < 2; ++i) {
    add(1000);
  }
  HealthTickerPass(*hub, &family);
  EXPECT_EQ(family.ConnectionsUtilization.Get(), 25);
  EXPECT_EQ(family.HealthStatus.Get(), 1);

  // 8 * 0.9 = 7.2 -> 7: seven connections are healthy, eight are degraded.
  for (int i = 0; i < 5; ++i) {
    add(1000);
  }
  HealthTickerPass(*hub, &family);
  EXPECT_EQ(family.HealthStatus.Get(), 1);
  add(1000);
  HealthTickerPass(*hub, &family);
  EXPECT_EQ(family.ReadyStatus.Get(), 1);
  EXPECT_EQ(family.HealthStatus.Get(), 0);
  EXPECT_EQ(family.ConnectionsUtilization.Get(), 100);

  // A relay that is not ready is not healthy.
  makeHub(8);
  HealthTickerPass(*hub, &family);
  EXPECT_EQ(family.ReadyStatus.Get(), 0);
  EXPECT_EQ(family.HealthStatus.Get(), 0);
}

// Load score: the larger of connection utilisation and the busiest worker's CPU share since
// the previous pass; the recommended weight is what is left of 100; peers served counts
// identified agents only.
TEST_F(HealthPassTest, LoadScoreWeightAndPeersServed) {
  makeHub(10);
  hub->SetReady(true);
  auto a = add(1000);
  add(1000);
  hub->AssociateAgent(a.get(), "agent-a");

  // Two workers that used 0.1 s and 0.6 s of CPU over one second.
  std::vector<Duration> cpu{std::chrono::seconds(1), std::chrono::seconds(2)};
  WorkerLoad load([&] { return cpu; });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(load.Sample(t0), 0); // first reading: nothing to compare with
  cpu = {std::chrono::milliseconds(1100), std::chrono::milliseconds(2600)};
  EXPECT_NEAR(load.Sample(t0 + std::chrono::seconds(1)), 60, 1e-6);

  struct Case {
    int64_t conns, max;
    double busiest, score;
  };
  for (auto c : std::vector<Case>{{2, 10, 60, 60},   // the busy worker decides
                                  {9, 10, 30, 90},   // connections decide
                                  {0, 0, 0, 0},      // no capacity set: CPU alone
                                  {5, 10, 250, 100}, // never above 100
                                  {3, 10, -5, 30}}) {
    HealthStatus s;
    s.Connections = c.conns;
    s.MaxConnections = c.max;
    EXPECT_DOUBLE_EQ(LoadScore(s, c.busiest), c.score) << c.conns << "/" << c.max;
  }

  WorkerLoad passLoad([&] { return cpu; });
  HealthTickerPass(*hub, &family, &passLoad); // connection utilisation 20 %, CPU not yet known
  EXPECT_EQ(family.LoadScore.Get(), 20);
  EXPECT_EQ(family.RecommendedWeight.Get(), 80);
  EXPECT_EQ(family.PeersServed.Get(), 1);
}

TEST_F(HealthPassTest, NetworkCountersFollowTheDataPlane) {
  makeHub(10);
  metrics::RelayMetrics::NetworkTotals totals{
      .packetsIn = 212, .packetsOut = 230, .bytesIn = 30000, .bytesOut = 31000};
  NetworkSource network = [&] { return totals; };
  HealthTickerPass(*hub, &family, nullptr, &network);
  EXPECT_EQ(family.NetworkPacketsIn.Get(), 212u);
  EXPECT_EQ(family.NetworkPacketsOut.Get(), 230u);
  EXPECT_EQ(family.NetworkBytesIn.Get(), 30000u);
  EXPECT_EQ(family.NetworkBytesOut.Get(), 31000u);
  totals.packetsIn = 300;
  totals.bytesOut = 40000;
  HealthTickerPass(*hub, &family, nullptr, &network);
  EXPECT_EQ(family.NetworkPacketsIn.Get(), 300u);
  EXPECT_EQ(family.NetworkBytesOut.Get(), 40000u);
  // Without a data plane the counters stay.
  HealthTickerPass(*hub, &family);
  EXPECT_EQ(family.NetworkPacketsIn.Get(), 300u);
  EXPECT_GT(family.FilesOpen.Get(), 0);
}

TEST_F(HealthPassTest, FirstPassRunsAtOnceAndTheTickerStopsWithTheLifetime) {
  makeHub(10);
  hub->SetReady(true);
  std::stop_source lifetime;
  {
    // An interval far beyond the test: only the immediate first pass can set the gauge.
    auto ticker = StartHealthTicker(lifetime.get_token(), *hub, &family, std::chrono::hours(1));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (family.ReadyStatus.Get() != 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(family.ReadyStatus.Get(), 1);
    lifetime.request_stop();
    ticker.join(); // returns because the lifetime ended, not because of the thread's own stop
  }
  // Stopping through the returned thread works as well.
  family.ReadyStatus.Set(0);
  {
    auto ticker = StartHealthTicker(std::stop_token{}, *hub, &family, std::chrono::hours(1));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (family.ReadyStatus.Get() != 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(family.ReadyStatus.Get(), 1);
  }
}

TEST_F(HealthPassTest, PassesRepeatAtTheInterval) {
  makeHub(10);
  std::stop_source lifetime;
  auto waitFor = [](const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!pred() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
  };
  auto ticker =
      StartHealthTicker(lifetime.get_token(), *hub, &family, std::chrono::milliseconds(5));
  ASSERT_TRUE(waitFor([&] { return family.ConnectionsMax.Get() == 10; })); // first pass
  EXPECT_EQ(family.ReadyStatus.Get(), 0);
  hub->SetReady(true);
  EXPECT_TRUE(waitFor([&] { return family.ReadyStatus.Get() == 1; })); // a later pass
  lifetime.request_stop();
}

} // namespace
} // namespace kestal::relay
