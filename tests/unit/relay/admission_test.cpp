#include "fixtures/event_recorder.h"
#include "fixtures/fake_quic.h"
#include "metrics/metrics.h"
#include "relay/admission.h"
#include "relay/hub.h"

#include <algorithm>
#include <functional>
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

// One attempt of a timeline: when (from the start), from where, and whether it must pass.
struct Attempt {
  std::chrono::milliseconds at;
  std::string ip;
  bool allowed;
};

// every(n, step, ip, allowed) is n attempts, one per step, starting at from.
std::vector<Attempt> every(std::chrono::milliseconds from, int n, std::chrono::milliseconds step,
                           const std::string& ip, const std::function<bool(int)>& allowed) {
  std::vector<Attempt> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({from + i * step, ip, allowed(i)});
  }
  return out;
}

TEST(RateTrackerTimelineTest, Table) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const std::string a = "198.51.100.4", b = "198.51.100.5";
  struct Case {
    std::string name;
    std::vector<Attempt> attempts;
    size_t wantFloods;
    int64_t wantLastFloodConnections; // when wantFloods > 0
  };
  auto all = [](int) { return true; };
  std::vector<Case> cases;
  cases.push_back({"a burst of 51 within 10 s refuses the 51st",
                   every(milliseconds(0), 51, milliseconds(198), a, [](int i) { return i < 50; }),
                   1, 51});
  cases.push_back({"2.5 attempts per second for five minutes are never refused",
                   every(milliseconds(0), 750, milliseconds(400), a, all), 0, 0});
  cases.push_back({"exactly 50 per 10 s for three minutes are never refused",
                   every(milliseconds(0), 900, milliseconds(200), a, all), 0, 0});
  // 20 per second for a minute: refused attempts keep the window full, so the flooder stays out.
  cases.push_back({"a flooder that keeps retrying stays refused",
                   every(milliseconds(0), 1200, milliseconds(50), a, [](int i) { return i < 50; }),
                   1150, 200});
  {
    // 20 per second for 30 s, then one per second: the k-th slow attempt sees 199 - 19k
    // attempts in its window, so from the 9th (8 s after the slow-down) every attempt passes.
    Case c{"a flooder that slows down is admitted again within one window",
           every(milliseconds(0), 600, milliseconds(50), a, [](int i) { return i < 50; }), 550, 0};
    auto slow = every(seconds(30), 40, seconds(1), a, [](int i) { return i >= 8; });
    c.attempts.insert(c.attempts.end(), slow.begin(), slow.end());
    c.wantFloods += 8;
    c.wantLastFloodConnections = 199 - 19 * 7;
    cases.push_back(std::move(c));
  }
  {
    Case c{"two addresses are independent",
           every(milliseconds(0), 60, milliseconds(10), a, [](int i) { return i < 50; }), 10, 60};
    auto other = every(milliseconds(5), 50, milliseconds(10), b, all);
    c.attempts.insert(c.attempts.end(), other.begin(), other.end());
    std::stable_sort(c.attempts.begin(), c.attempts.end(),
                     [](const Attempt& x, const Attempt& y) { return x.at < y.at; });
    cases.push_back(std::move(c));
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto metricSet = metrics::NewWithRegistry("relay", nullptr);
    const auto start = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    auto now = start;
    std::vector<Flood> floods;
    connRateTracker tracker(
        metricSet.get(),
        [&](std::string_view ip, int64_t n, int64_t w) {
          floods.push_back({std::string(ip), n, w});
        },
        [&] { return now; });
    EventRecorder log;
    uint64_t wantAllowed = 0, wantBlocked = 0;
    for (size_t i = 0; i < c.attempts.size(); ++i) {
      const auto& at = c.attempts[i];
      now = start + at.at;
      ASSERT_EQ(tracker.Allow(at.ip, &log), at.allowed)
          << "attempt " << i << " from " << at.ip << " at " << at.at.count() << " ms";
      (at.allowed ? wantAllowed : wantBlocked) += 1;
    }
    ASSERT_EQ(floods.size(), c.wantFloods);
    if (!floods.empty()) {
      EXPECT_EQ(floods.front().ip, a);
      EXPECT_EQ(floods.front().connections, 51);
      EXPECT_EQ(floods.back().connections, c.wantLastFloodConnections);
      EXPECT_EQ(floods.back().windowSec, 10);
    }
    EXPECT_EQ(metricSet->QuicRateLimitDecisionsTotal.Get(
                  {{"component", "relay"}, {"decision", "allowed"}}),
              wantAllowed);
    EXPECT_EQ(metricSet->QuicRateLimitDecisionsTotal.Get(
                  {{"component", "relay"}, {"decision", "blocked"}}),
              wantBlocked);
  }
}

TEST_F(RateTrackerTest, QuietAddressesAreForgotten) {
  tracker.Allow("198.51.100.4", &log);
  now += std::chrono::seconds(5);
  tracker.Allow("198.51.100.5", &log);
  EXPECT_EQ(tracker.Size(), 2u);
  now += std::chrono::seconds(6); // the first address has had no attempt for 11 s
  tracker.Allow("198.51.100.6", &log);
  EXPECT_EQ(tracker.Size(), 2u);
  EXPECT_EQ(metricSet->QuicRateLimitTrackerSize.Get({{"component", "relay"}}), 2.0);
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
  // 48 refusals in a burst make one line, not 48.
  auto fullLines = log.Named("relay_full");
  ASSERT_EQ(fullLines.size(), 1u);
  EXPECT_EQ(fullLines[0].level, "warn");
  EXPECT_EQ(fullLines[0].Text("connections"), "1");
  EXPECT_EQ(fullLines[0].Text("max_connections"), "1");
  EXPECT_EQ(fullLines[0].Text("refused_since_last_line"), "0");
}

TEST_F(RateTrackerTest, RelayFullLinesAreSpacedAndCountWhatTheyHeld) {
  uint64_t held = 99;
  EXPECT_TRUE(tracker.AdmitFullLine(held));
  EXPECT_EQ(held, 0u);
  EXPECT_FALSE(tracker.AdmitFullLine(held));
  now += connRateTracker::kFullLineInterval - std::chrono::milliseconds(1);
  EXPECT_FALSE(tracker.AdmitFullLine(held));
  now += std::chrono::milliseconds(1);
  EXPECT_TRUE(tracker.AdmitFullLine(held));
  EXPECT_EQ(held, 2u);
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
