#include "common/duration.h"

#include <gtest/gtest.h>

namespace kestal {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, ParsesUnitSuffixedForms) {
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {
      {"0", 0ns},
      {"300ms", 300ms},
      {"10s", 10s},
      {"1h30m", 90min},
      {"1.5s", 1500ms},
      {"-2s", -2s},
      {"+5m", 5min},
      {".5s", 500ms},
      {"1us", 1us},
      {"1\xC2\xB5s", 1us},
      {"24h", 24h},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"9223372036854775807ns", Duration::max()},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(DurationTest, RejectsMalformedWithExactTexts) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"1", "time: missing unit in duration \"1\""},
      {"10x", "time: unknown unit \"x\" in duration \"10x\""},
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

TEST(DurationTest, FormatsCanonically) {
  struct Case {
    Duration in;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {300ms, "300ms"},
      {1600ms, "1.6s"},
      {10s, "10s"},
      {90min, "1h30m0s"},
      {24h, "24h0m0s"},
      {-2s, "-2s"},
      {2min + 500ms, "2m0.5s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.want);
  }
}

} // namespace
} // namespace kestal
