/*
 * Drives counters, gauges, histograms and labelled counters directly, without a registry, and pins
 * their arithmetic at the edges: wrapping, truncation, saturation, NaN and bucket bounds. Counters
 * and gauges are read back through Get, while a histogram hands out a snapshot whose bucket counts
 * are cumulative. The last test updates all four kinds from several threads and reads the totals
 * once those have joined.
 */
#include "metrics/metric.h"
#include "metrics/vector.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kestal::metrics {
namespace {

TEST(MetricName, Validation) {
  for (const char* ok : {"a", "_", "A_b9", "kestal_http_requests_total", "_0"}) {
    EXPECT_TRUE(ValidateMetricName(ok)) << ok;
  }
  // A colon is refused here, although the Prometheus data model allows it in metric names.
  for (const char* bad : {"", "9abc", "a-b", "a b", "a.b", "é", "a:b"}) {
    auto st = ValidateMetricName(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Message(), "invalid metric name \"" + std::string(bad) +
                                        "\": must match [a-zA-Z_][a-zA-Z0-9_]*");
  }
}

TEST(Counter, OperationsAndInvalidName) {
  Counter c("c_total", "help");
  EXPECT_EQ(c.Type(), MetricType::Counter);
  c.Inc();
  c.Add(41);
  EXPECT_EQ(c.Get(), 42u);
  c.Reset();
  EXPECT_EQ(c.Get(), 0u);
  // Wraps modulo 2^64.
  c.Add(std::numeric_limits<uint64_t>::max());
  c.Add(2);
  // The maximum plus 1 wraps to 0, and the second unit makes 1.
  EXPECT_EQ(c.Get(), 1u);

  EXPECT_THROW(Counter("bad-name", "h"), std::invalid_argument);
  try {
    NewCounter("9x", "h");
    FAIL() << "expected a throw";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid metric name \"9x\": must match [a-zA-Z_][a-zA-Z0-9_]*");
  }
}

TEST(Counter, AddFloatTruncatesAndIgnoresUnrepresentable) {
  // Fractions are cut, not rounded, so 2.9 adds 2. Negative and NaN deltas add nothing, and values
  // too large for 64 bits add the maximum.
  const struct {
    double delta;
    uint64_t want;
  } cases[] = {
      {2.9, 2},
      {0.99, 0},
      {0, 0},
      {-5, 0},
      {std::nan(""), 0},
      {1e30, std::numeric_limits<uint64_t>::max()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<uint64_t>::max()},
  };
  for (const auto& c : cases) {
    Counter ctr("c", "h");
    ctr.AddFloat(c.delta);
    EXPECT_EQ(ctr.Get(), c.want) << "delta " << c.delta;
  }
}

TEST(Gauge, Operations) {
  Gauge g("g", "h");
  EXPECT_EQ(g.Type(), MetricType::Gauge);
  EXPECT_EQ(g.Get(), 0.0);
  g.Set(2.5);
  g.Add(1);
  g.Sub(0.5);
  g.Inc();
  g.Dec();
  g.Dec();
  // 2.5 + 1 - 0.5 + 1 - 1 - 1 = 2.
  EXPECT_DOUBLE_EQ(g.Get(), 2.0);
  g.Set(-7.25);
  EXPECT_EQ(g.Get(), -7.25);
  g.Reset();
  EXPECT_EQ(g.Get(), 0.0);
  // -0.0 compares equal to 0.0, so the sign bit needs its own check.
  EXPECT_FALSE(std::signbit(g.Get()));
}

TEST(Histogram, CumulativeBucketsAndEdges) {
  // Bounds are inclusive upper limits, and each count includes the buckets below it. An extra +Inf
  // bucket closes the list, so its count equals the total. The sum is 0.5 + 3 + 7 + 1 + 5 - 2 =
  // 14.5.
  Histogram h("h", "help", {1, 5});
  for (double v : {0.5, 3.0, 7.0, 1.0, 5.0, -2.0}) {
    h.Observe(v);
  }
  auto s = h.GetSnapshot();
  EXPECT_EQ(s.Name, "h");
  EXPECT_EQ(s.Help, "help");
  ASSERT_EQ(s.Buckets.size(), 3u);
  EXPECT_EQ(s.Buckets[0].Bound, 1);
  EXPECT_EQ(s.Buckets[0].Count, 3u); // 0.5, 1 (equal to the bound), -2
  EXPECT_EQ(s.Buckets[1].Bound, 5);
  EXPECT_EQ(s.Buckets[1].Count, 5u); // plus 3 and 5
  EXPECT_TRUE(std::isinf(s.Buckets[2].Bound));
  EXPECT_EQ(s.Buckets[2].Count, 6u);
  EXPECT_EQ(s.Count, 6u);
  EXPECT_DOUBLE_EQ(s.Sum, 14.5);

  // NaN raises only +Inf and count, and poisons the sum.
  h.Observe(std::nan(""));
  s = h.GetSnapshot();
  EXPECT_EQ(s.Buckets[0].Count, 3u);
  EXPECT_EQ(s.Buckets[1].Count, 5u);
  EXPECT_EQ(s.Buckets[2].Count, 7u);
  EXPECT_EQ(s.Count, 7u);
  EXPECT_TRUE(std::isnan(s.Sum));

  h.Reset();
  s = h.GetSnapshot();
  ASSERT_EQ(s.Buckets.size(), 3u);
  for (const auto& b : s.Buckets) {
    EXPECT_EQ(b.Count, 0u);
  }
  EXPECT_EQ(s.Sum, 0);
  EXPECT_EQ(s.Count, 0u);
}

TEST(Histogram, NoBoundsHasOnlyInfBucket) {
  Histogram h("h", "help", {});
  h.Observe(3);
  auto s = h.GetSnapshot();
  ASSERT_EQ(s.Buckets.size(), 1u);
  EXPECT_EQ(s.Buckets[0].Count, 1u);
}

TEST(DefaultBuckets, Values) {
  EXPECT_EQ(DefaultBuckets(),
            (std::vector<double>{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}));
}

// Small bounded concurrent updates; the counts must add up exactly (no lost updates), and the
// sanitizer builds check the synchronisation.
TEST(Concurrency, ParallelUpdatesAreNotLost) {
  constexpr int kThreads = 4;
  constexpr int kIters = 2000;
  Counter c("c", "h");
  Gauge g("g", "h");
  Histogram h("h", "h", {0.5});
  CounterVec cv("cv", "h", {"k"});
  {
    // Each jthread joins in its destructor, so closing this inner scope waits for all updates
    // before the totals are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kIters; ++i) {
          c.Inc();
          g.Add(1);
          // Even i falls below the 0.5 bound and odd i above it, so half of the 8000 observations
          // land in the first bucket.
          h.Observe(i % 2 == 0 ? 0.25 : 1);
          cv.WithLabelValues({i % 2 == 0 ? "even" : "odd"}).Inc();
          cv.With({{"k", t % 2 == 0 ? "a" : "b"}}).Add(2);
        }
      });
    }
  }
  EXPECT_EQ(c.Get(), uint64_t{kThreads * kIters});
  EXPECT_EQ(g.Get(), double{kThreads * kIters});
  auto s = h.GetSnapshot();
  EXPECT_EQ(s.Count, uint64_t{kThreads * kIters});
  EXPECT_EQ(s.Buckets[0].Count, uint64_t{kThreads * kIters / 2});
  EXPECT_EQ(cv.Get({{"k", "even"}}) + cv.Get({{"k", "odd"}}), uint64_t{kThreads * kIters});
  EXPECT_EQ(cv.Get({{"k", "a"}}) + cv.Get({{"k", "b"}}), uint64_t{2 * kThreads * kIters});
  // One label key with the values even, odd, a and b makes four series, however many threads ask
  // for them at once.
  EXPECT_EQ(cv.SeriesCount(), 4u);
}

} // namespace
} // namespace kestal::metrics
