/*
 * Tests the labelled vectors of counters, gauges and histograms. A label set is the key to one
 * member: With and WithLabelValues create the member on first use and return a reference to it,
 * while Get and Find look it up without creating it. The tests compare addresses and series counts
 * to show when two calls reach the same member, and check that refused calls leave no series
 * behind.
 */
#include "metrics/vector.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace kestal::metrics {
namespace {

TEST(CounterVec, SameLabelSetReachesSameMember) {
  CounterVec cv("req_total", "h", {"method", "path"});
  Counter& a = cv.With({{"method", "GET"}, {"path", "/x"}});
  // WithLabelValues pairs values with the declared names; the key does not depend on how the
  // set was given.
  Counter& b = cv.WithLabelValues({"GET", "/x"});
  EXPECT_EQ(&a, &b);
  cv.Inc({{"path", "/x"}, {"method", "GET"}});
  cv.Add({{"method", "GET"}, {"path", "/x"}}, 4);
  // One Inc and an Add of 4 give 5, read through the reference taken before either call.
  EXPECT_EQ(a.Get(), 5u);
  EXPECT_EQ(a.Name(), "req_total");
  EXPECT_EQ(cv.SeriesCount(), 1u);
}

TEST(CounterVec, GetNeverCreates) {
  CounterVec cv("c", "h", {"k"});
  EXPECT_EQ(cv.Get({{"k", "missing"}}), 0u);
  EXPECT_EQ(cv.SeriesCount(), 0u);
  GaugeVec gv("g", "h", {"k"});
  EXPECT_EQ(gv.Get({{"k", "missing"}}), 0.0);
  EXPECT_EQ(gv.SeriesCount(), 0u);
  HistogramVec hv("hv", "h", {"k"}, {});
  EXPECT_EQ(hv.Find({{"k", "missing"}}), nullptr);
  EXPECT_EQ(hv.SeriesCount(), 0u);
}

TEST(CounterVec, LabelValuesWithSeparatorsDoNotCollide) {
  // Joined as name=value pairs these two sets would give the same text "a=1,b=2".
  CounterVec cv("c", "h", {});
  // The vector declares no label names, yet both sets are accepted as keys.
  cv.Inc({{"a", "1,b=2"}});
  cv.Inc({{"a", "1"}, {"b", "2"}});
  EXPECT_EQ(cv.SeriesCount(), 2u);
  EXPECT_EQ(cv.Get({{"a", "1,b=2"}}), 1u);
  EXPECT_EQ(cv.Get({{"a", "1"}, {"b", "2"}}), 1u);
}

TEST(Vectors, WrongValueCountIsAProgrammingError) {
  CounterVec cv("http_total", "h", {"method", "path", "status"});
  GaugeVec gv("size", "h", {"component"});
  HistogramVec hv("lat", "h", {"component", "status"}, {});
  // The expected messages state the vector class, the family name and both counts, so a wrong call
  // can be found from the text alone.
  const struct {
    std::function<void()> call;
    const char* want;
  } cases[] = {
      {[&] { cv.WithLabelValues({"GET"}); },
       "CounterVec \"http_total\": expected 3 label values, got 1"},
      {[&] {
         gv.WithLabelValues({"a", "b"});
       },
       "GaugeVec \"size\": expected 1 label values, got 2"},
      {[&] { gv.WithLabelValues({}); }, "GaugeVec \"size\": expected 1 label values, got 0"},
      {[&] { hv.WithLabelValues({"relay"}); },
       "HistogramVec \"lat\": expected 2 label values, got 1"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no throw for " << c.want;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.want);
    }
  }
  // The count is checked before a series is made, so the failed calls leave the vectors empty.
  EXPECT_EQ(cv.SeriesCount() + gv.SeriesCount() + hv.SeriesCount(), 0u);
}

TEST(CounterVec, InvalidFamilyNameFailsAtFirstSeries) {
  // The constructor accepts the name with a space; the exception comes when the first member is
  // created.
  CounterVec cv("bad name", "h", {"k"});
  EXPECT_THROW(cv.WithLabelValues({"v"}), std::invalid_argument);
  EXPECT_EQ(cv.SeriesCount(), 0u);
}

TEST(GaugeVec, Operations) {
  GaugeVec gv("g", "h", {"component"});
  gv.Set({{"component", "relay"}}, 3);
  gv.Add({{"component", "relay"}}, 2);
  gv.Sub({{"component", "relay"}}, 0.5);
  // 3 + 2 - 0.5 = 4.5, exact in binary floating point.
  EXPECT_EQ(gv.Get({{"component", "relay"}}), 4.5);
  EXPECT_EQ(&gv.WithLabelValues({"relay"}), &gv.With({{"component", "relay"}}));
}

TEST(HistogramVec, BucketsOfNewSeries) {
  HistogramVec withDefault("d", "h", {"k"}, {});
  // An empty list of bounds selects the default buckets.
  EXPECT_EQ(withDefault.With({{"k", "v"}}).Buckets(), DefaultBuckets());
  HistogramVec custom("c", "h", {"k"}, {0.1, 1});
  Histogram& h = custom.WithLabelValues({"v"});
  EXPECT_EQ(h.Buckets(), (std::vector<double>{0.1, 1}));
  custom.Observe({{"k", "v"}}, 0.5);
  // 0.5 is above 0.1 and within 1, so it counts in the second bucket, index 1.
  EXPECT_EQ(h.GetSnapshot().Buckets[1].Count, 1u);
  EXPECT_EQ(custom.Find({{"k", "v"}}), &h);
}

TEST(Vectors, RepeatedLabelNameKeepsLastValue) {
  CounterVec cv("c", "h", {"k", "k"});
  // Both values belong to the name k, and the later one replaces the earlier, leaving a single
  // label.
  cv.WithLabelValues({"first", "second"}).Inc();
  EXPECT_EQ(cv.Get({{"k", "second"}}), 1u);
}

} // namespace
} // namespace kestal::metrics
