#include "observability/partitions.h"
#include "observability/postgres_storage.h"

#include <cmath>
#include <ctime>
#include <gtest/gtest.h>
#include <limits>

namespace kestal::obs {
namespace {

TEST(YearMonthTest, PlusCrossesYearBoundaries) {
  struct Case {
    YearMonth from;
    int n;
    YearMonth want;
  };
  const Case cases[] = {
      {{2026, 7}, 1, {2026, 8}},   {{2026, 12}, 1, {2027, 1}},   {{2026, 11}, 3, {2027, 2}},
      {{2026, 10}, 3, {2027, 1}},  {{2026, 1}, 12, {2027, 1}},   {{2026, 1}, 25, {2028, 2}},
      {{2026, 1}, -1, {2025, 12}}, {{2026, 3}, -15, {2024, 12}}, {{2026, 5}, 0, {2026, 5}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.from.Plus(c.n), c.want) << c.from.Year << "-" << c.from.Month << " + " << c.n;
  }
}

TEST(PartitionTest, NamesAndBoundsPerMonth) {
  struct Case {
    YearMonth m;
    const char* name;
    const char* from;
    const char* to;
  };
  const Case cases[] = {
      {{2026, 7}, "metrics_2026_07", "2026-07-01", "2026-08-01"},
      {{2026, 12}, "metrics_2026_12", "2026-12-01", "2027-01-01"},
      {{2027, 1}, "metrics_2027_01", "2027-01-01", "2027-02-01"},
      {{2028, 2}, "metrics_2028_02", "2028-02-01", "2028-03-01"},
  };
  for (const auto& c : cases) {
    const MonthPartition p = PartitionFor(c.m);
    EXPECT_EQ(p.Name, c.name);
    EXPECT_EQ(p.From, c.from);
    EXPECT_EQ(p.To, c.to);
  }
  EXPECT_EQ(CreatePartitionStatement(PartitionFor({2026, 12})),
            "CREATE TABLE IF NOT EXISTS metrics_2026_12 PARTITION OF metrics FOR VALUES FROM "
            "('2026-12-01') TO ('2027-01-01')");
}

TEST(PartitionTest, LocalCalendarDecidesTheMonth) {
  // Built from local fields, so the month is the same whatever the host's time zone.
  std::tm tm{};
  tm.tm_year = 2030 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 31;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_isdst = -1;
  const auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(LocalYearMonth(t), (YearMonth{2030, 12}));
  EXPECT_EQ(LocalYearMonth(t + std::chrono::minutes(2)), (YearMonth{2031, 1}));
}

TEST(RowEncodingTest, LabelsAsCompactSortedJSON) {
  struct Case {
    metrics::Labels labels;
    const char* want;
  };
  const Case cases[] = {
      {{}, "{}"},
      {{{"b", "2"}, {"a", "1"}}, R"({"a":"1","b":"2"})"},
      {{{"path", "<a&b>"}}, R"({"path":"\u003ca\u0026b\u003e"})"},
      {{{"q", "say \"hi\"\\\n"}}, R"({"q":"say \"hi\"\\\n"})"},
      {{{"B", "x"}, {"a", "y"}, {"_", "z"}}, R"({"B":"x","_":"z","a":"y"})"},
      {{{"bad", "\xff"}}, R"({"bad":"\ufffd"})"},
  };
  for (const auto& c : cases) {
    auto got = EncodeLabels(c.labels);
    ASSERT_TRUE(got) << c.want;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(RowEncodingTest, NulInLabelsIsRefused) {
  // jsonb rejects \u0000; letting it through would fail the whole chunk on every flush.
  for (const metrics::Labels& l : {metrics::Labels{{"k", std::string("a\0b", 3)}},
                                   metrics::Labels{{std::string("k\0", 2), "v"}}}) {
    auto got = EncodeLabels(l);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find("NUL"), std::string::npos);
  }
}

TEST(RowEncodingTest, Float8Texts) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {42, "42"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e21, "1e+21"},
      {18446744073709551615.0, "18446744073709551616"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat8(c.v), c.want);
  }
}

} // namespace
} // namespace kestal::obs
