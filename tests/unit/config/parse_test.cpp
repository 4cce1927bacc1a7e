#include "config/parse.h"

#include <gtest/gtest.h>
#include <string>

namespace kestal::config {
namespace {

struct IntCase {
  std::string input;
  int base;
  bool ok;
  int32_t want;          // when ok
  std::string wantError; // when !ok
};

TEST(ParseInt32, AcceptsAndRejects) {
  const IntCase cases[] = {
      {"0", 10, true, 0, ""},
      {"+42", 10, true, 42, ""},
      {"-2147483648", 10, true, INT32_MIN, ""},
      {"2147483647", 10, true, INT32_MAX, ""},
      {"2147483648", 10, false, 0, R"(strconv.ParseInt: parsing "2147483648": value out of range)"},
      {"-2147483649", 10, false, 0,
       R"(strconv.ParseInt: parsing "-2147483649": value out of range)"},
      {"abc", 10, false, 0, R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      {" 5", 10, false, 0, R"(strconv.ParseInt: parsing " 5": invalid syntax)"},
      {"0x10", 10, false, 0, R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {"1_000", 10, false, 0, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"-", 10, false, 0, R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"", 10, false, 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      // A magnitude past 64 bits is a range error even when a bad character follows.
      {"99999999999999999999x", 10, false, 0,
       R"(strconv.ParseInt: parsing "99999999999999999999x": value out of range)"},
      {"99999999999x", 10, false, 0, R"(strconv.ParseInt: parsing "99999999999x": invalid syntax)"},
      // Base 0: prefixes, octal leading zero and digit separators.
      {"0x5A0", 0, true, 1440, ""},
      {"0X5a0", 0, true, 1440, ""},
      {"0o2630", 0, true, 1432, ""},
      {"0b101", 0, true, 5, ""},
      {"-0x10", 0, true, -16, ""},
      {"010", 0, true, 8, ""},
      {"0", 0, true, 0, ""},
      {"1_433", 0, true, 1433, ""},
      {"0x_ff", 0, true, 255, ""},
      {"1__433", 0, false, 0, R"(strconv.ParseInt: parsing "1__433": invalid syntax)"},
      {"_1", 0, false, 0, R"(strconv.ParseInt: parsing "_1": invalid syntax)"},
      {"1_", 0, false, 0, R"(strconv.ParseInt: parsing "1_": invalid syntax)"},
      {"0x", 0, false, 0, R"(strconv.ParseInt: parsing "0x": invalid syntax)"},
      {"09", 0, false, 0, R"(strconv.ParseInt: parsing "09": invalid syntax)"},
      {"0b2", 0, false, 0, R"(strconv.ParseInt: parsing "0b2": invalid syntax)"},
      {"0x80000000", 0, false, 0, R"(strconv.ParseInt: parsing "0x80000000": value out of range)"},
      {"-0x80000000", 0, true, INT32_MIN, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input=" + c.input + " base=" + std::to_string(c.base));
    auto got = ParseInt32(c.input, c.base);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().Message());
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().Message(), c.wantError);
    }
  }
}

TEST(ParseInt32, ErrorsWrapTheirCause) {
  EXPECT_TRUE(ParseInt32("x", 10).error().Is(ErrSyntax));
  EXPECT_TRUE(ParseInt32("9999999999", 10).error().Is(ErrRange));
  EXPECT_FALSE(ParseInt32("9999999999", 10).error().Is(ErrSyntax));
}

TEST(ParseBoolWord, StandardWordsOnly) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_EQ(ParseBoolWord(t), true) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseBoolWord(f), false) << f;
  }
  for (const char* bad : {"yes", "on", "tRUE", " true", "2", ""}) {
    auto got = ParseBoolWord(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().Message(),
              std::string("strconv.ParseBool: parsing \"") + bad + "\": invalid syntax");
    EXPECT_TRUE(got.error().Is(ErrSyntax));
  }
}

TEST(ParseVariables, EmptyGivesDefaultAndOnlyDecimalIsAccepted) {
  EXPECT_EQ(parseInt("", 1433), 1433);
  EXPECT_EQ(parseInt("-7", 1433), -7);
  EXPECT_FALSE(parseInt("0x10", 0).has_value()); // prefixes are for flags only
  EXPECT_EQ(parseBool("", true), true);
  EXPECT_EQ(parseBool("False", true), false);
  EXPECT_FALSE(parseBool("no", true).has_value());
}

} // namespace
} // namespace kestal::config
