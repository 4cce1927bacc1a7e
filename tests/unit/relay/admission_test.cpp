#include "fixtures/event_recorder.h"
#include "fixtures/fake_quic.h"
#include "metrics/metrics.h"
#include "relay/admission.h"
#include "relay/hub.h"

#include <gtest/gtest.h>

namespace kestal::relay {
namespace {

using testing::EventRecorder;
using testing::FakeConn;

TEST(RemoteIPOfTest, Table) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{{"192.0.2.1:443", "192.0.2.1"},
                                         {"[2001:db8::1]:4243", "2001:db8::1"},
                                         {"2001:db8::1", "2001:db8::1"},
                                         {"192.0.2.1", "192.0.2.1"},
                                         {"", ""}}) {
    EXPECT_EQ(RemoteIPOf(c.in), c.want) << c.in;
  }
}

struct Flood {
  std::string ip;
  int64_t connections;
  int64_t windowSec;
};

class RateTrackerTest : public ::testing::Test {
protected:
  RateTrackerTest()
      : metricSet(metrics::NewWithRegistry("relay", nullptr)),
        tracker(
            metricSet.get(),
            [this](std::string_view ip, int64_t n, int64_t w) {
              floods.push_back({std::string(ip), n, w});
            },
            [this] { return now; }) {}

  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::vector<Flood> floods;
  EventRecorder log;
  std::unique_ptr<metrics::Metrics> metricSet;
  connRateTracker tracker;
};

TEST_F(RateTrackerTest, FiftyAttemptsPassTheFiftyFirstIsAFlood) {
  for (int i = 1; i <= 50; ++i) {
    ASSERT_TRUE(tracker.Allow("198.51.100.4", &log)) << i;
  }
  EXPECT_FALSE(tracker.Allow("198.51.100.4", &log));
  ASSERT_EQ(floods.size(), 1u);
  EXPECT_EQ(floods[0].ip, "198.51.100.4");
  EXPECT_EQ(floods[0].connections, 51);
  EXPECT_EQ(floods[0].windowSec, 10);
  // Every further attempt inside the window is refused and reported again.
  now += std::chrono::seconds(9);
  EXPECT_FALSE(tracker.Allow("198.51.100.4", &log));
  EXPECT_EQ(floods.size(), 2u);
  EXPECT_EQ(floods[1].connections, 52);
  // Another address is not affected.
  EXPECT_TRUE(tracker.Allow("198.51.100.5", &log));

  EXPECT_EQ(
      metricSet->QuicRateLimitDecisionsTotal.Get({{"component", "relay"}, {"decision", "allowed"}}),
      51u);
  EXPECT_EQ(
      metricSet->QuicRateLimitDecisionsTotal.Get({{"component", "relay"}, {"decision", "blocked"}}),
      2u);
  EXPECT_EQ(metricSet->QuicRateLimitTrackerSize.Get({{"component", "relay"}}), 2.0);
}

TEST_F(RateTrackerTest, AnAddressIsForgottenAfterTenQuietSeconds) {
  for (int i = 0; i < 51; ++i) {
    tracker.Allow("198.51.100.4", &log);
  }
  now += std::chrono::seconds(10); // exactly the window: still remembered
  EXPECT_FALSE(tracker.Allow("198.51.100.4", &log));
  now += std::chrono::seconds(10) + std::chrono::milliseconds(1);
  EXPECT_TRUE(tracker.Allow("198.51.100.4", &log)); // counts from 1 again
  for (int i = 2; i <= 50; ++i) {
    EXPECT_TRUE(tracker.Allow("198.51.100.4", &log));
  }
  EXPECT_FALSE(tracker.Allow("198.51.100.4", &log));
}

TEST_F(RateTrackerTest, MemoryPressureClearsHalf) {
  for (int i = 0; i < 10001; ++i) {
    ASSERT_TRUE(
        tracker.Allow("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), nullptr));
  }
  EXPECT_EQ(tracker.Size(), 10001u);
  EXPECT_TRUE(tracker.Allow("192.0.2.200", &log));
  auto warn = log.Named("rate_tracker_memory_pressure");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, "warn");
  EXPECT_EQ(warn[0].Text("action"), "cleared_half_entries");
  EXPECT_EQ(warn[0].Text("size_before"), "10001");
  EXPECT_EQ(warn[0].Text("entries_cleared"), "5000");
  EXPECT_EQ(warn[0].Text("size_after"), "5001");
  EXPECT_EQ(tracker.Size(), 5002u);
}

TEST_F(RateTrackerTest, WithoutALoggerNothingIsReported) {
  for (int i = 0; i < 60; ++i) {
    tracker.Allow("198.51.100.4", nullptr);
  }
  EXPECT_TRUE(floods.empty());
  EXPECT_EQ(log.Size(), 0u);
}

TEST(AdmissionTest, FloodIsKeyedBySourceIPAndCapacityIsChecked) {
  boost::asio::io_context io;
  auto metricSet = metrics::NewWithRegistry("relay", nullptr);
  auto hub = NewHub(HubConfig{.MaxConnections = 1}, metricSet.get(), nullptr, nullptr);
  std::vector<Flood> floods;
  connRateTracker tracker(metricSet.get(), [&](std::string_view ip, int64_t n, int64_t w) {
    floods.push_back({std::string(ip), n, w});
  });
  EventRecorder log;

  auto first = DecideAdmission(tracker, *hub, "203.0.113.5:50000", metricSet.get(), &log);
  EXPECT_TRUE(first.Admit);
  hub->Add(std::make_shared<FakeConn>(io.get_executor()));

  auto full = DecideAdmission(tracker, *hub, "203.0.113.5:50001", metricSet.get(), &log);
  EXPECT_FALSE(full.Admit);
  EXPECT_EQ(full.CloseCode, 0u);
  EXPECT_EQ(full.CloseReason, "relay full");
  EXPECT_EQ(metricSet->QuicConnectionsRejectedTotal.Get({{"reason", "relay_full"}}), 1u);

  // Fresh source ports do not escape the limit.
  AdmissionDecision last;
  for (int port = 50002; port < 50050; ++port) {
    last = DecideAdmission(tracker, *hub, "203.0.113.5:" + std::to_string(port), metricSet.get(),
                           &log);
  }
  EXPECT_EQ(last.CloseReason, "relay full"); // the 50th attempt is still under the limit
  last = DecideAdmission(tracker, *hub, "203.0.113.5:60000", metricSet.get(), &log);
  EXPECT_FALSE(last.Admit);
  EXPECT_EQ(last.CloseReason, "rate limited");
  EXPECT_EQ(metricSet->QuicConnectionsRejectedTotal.Get({{"reason", "rate_limited"}}), 1u);
  ASSERT_EQ(floods.size(), 1u);
  EXPECT_EQ(floods[0].ip, "203.0.113.5");
  EXPECT_EQ(floods[0].connections, 51);
  EXPECT_EQ(hub->HealthSnapshot().ConnectionsRejected, 49u); // 1 + 48 "relay full"
}

TEST(AcceptBackoffTest, DoublesFromATenthOfASecondUpToSixPointFour) {
  using std::chrono::milliseconds;
  const std::vector<Duration> want = {milliseconds(100),  milliseconds(200),  milliseconds(400),
                                      milliseconds(800),  milliseconds(1600), milliseconds(3200),
                                      milliseconds(6400), milliseconds(6400), milliseconds(6400)};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(AcceptBackoff(static_cast<int>(i)), want[i]) << i;
  }
  EXPECT_EQ(AcceptBackoff(99), milliseconds(6400));
}

} // namespace
} // namespace kestal::relay
