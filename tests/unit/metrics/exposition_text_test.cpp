/*
 * Pins the text forms of numbers and label values through tables of input and exact expected
 * output. Small wrappers give the appending functions a fresh string, so each result stands alone;
 * BoundText returns its string directly.
 */
#include "metrics/exposition_text.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace kestal::metrics {
namespace {

std::string shortest(double v) {
  std::string s;
  AppendShortest(s, v);
  return s;
}

std::string fixed(double v, int decimals) {
  std::string s;
  AppendFixed(s, v, decimals);
  return s;
}

TEST(ExpositionText, ShortestForm) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // Exponent form is used below 0.0001 and from 1000000 up: 123456.7 stays plain while 1234567
  // becomes 1.234567e+06. The digits are the fewest that read back as the same double, so 1.0 / 3
  // needs sixteen of them.
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {0.25, "0.25"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {123456, "123456"},
      {1000000, "1e+06"},
      {0.000125, "0.000125"},
      {1, "1"},
      {-1, "-1"},
      {100000, "100000"},
      {123456.7, "123456.7"},
      {1234567, "1.234567e+06"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {-0.00012, "-0.00012"},
      {2.5e-10, "2.5e-10"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {86400, "86400"},
      {14400, "14400"},
      {9007199254740993.0, "9.007199254740992e+15"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shortest(c.v), c.want) << "value " << c.v;
  }
}

TEST(ExpositionText, FixedForms) {
  // With no decimals, exact ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
  // 18446744073709551615 is 2^64 - 1, which a double can only hold as 2^64, hence the final 6.
  const struct {
    double v;
    int decimals;
    const char* want;
  } cases[] = {
      {1.5, 4, "1.5000"},
      {10.5, 4, "10.5000"},
      {0, 4, "0.0000"},
      {0.00005, 4, "0.0001"}, // nearest of the binary value just above the midpoint
      {-2.25, 4, "-2.2500"},
      {0, 0, "0"},
      {42, 0, "42"},
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      // Counts pass through double: 2^53 + 1 is rendered as the nearest double.
      {static_cast<double>(9007199254740993ULL), 0, "9007199254740992"},
      {18446744073709551615.0, 0, "18446744073709551616"},
      {std::numeric_limits<double>::infinity(), 4, "+Inf"},
      {-std::numeric_limits<double>::infinity(), 4, "-Inf"},
      {std::nan(""), 4, "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fixed(c.v, c.decimals), c.want) << "value " << c.v << " decimals " << c.decimals;
  }
}

TEST(ExpositionText, BoundTextAndLabelEscaping) {
  EXPECT_EQ(BoundText(0.005), "0.005");
  EXPECT_EQ(BoundText(86400), "86400");
  EXPECT_EQ(BoundText(1e300), "1e+300");
  // 1e300 is still printed as a number, but 1e301, though finite, already counts as infinity.
  EXPECT_EQ(BoundText(1e301), "+Inf");
  EXPECT_EQ(BoundText(std::numeric_limits<double>::infinity()), "+Inf");

  std::string out;
  AppendLabelValue(out, "a\"b\\c\nd\te");
  // Quote, backslash and line feed are escaped; the tab passes through unchanged.
  EXPECT_EQ(out, "a\\\"b\\\\c\\nd\te");
}

} // namespace
} // namespace kestal::metrics
