#include "common/json_writer.h"
#include "common/rfc3339.h"

#include <cmath>
#include <gtest/gtest.h>

namespace kestal {
namespace {

std::string jsonQuoted(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

TEST(JSONStringTest, EscapesLikeTheLogFormat) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"line\xE2\x80\xA8sep\xE2\x80\xA9", R"("line\u2028sep\u2029")"},
      {"bad\xff\xfe!", R"("bad\ufffd\ufffd!")"},
      {"trunc\xE2\x80", R"("trunc\ufffd\ufffd")"},
      {"surrogate\xED\xA0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
      {"ok \xC3\xA9 \xF0\x9F\x98\x80", "\"ok \xC3\xA9 \xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonQuoted(c.in), c.want) << c.in;
  }
}

TEST(JSONDoubleTest, ShortestRoundTripForms) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {{0.0, "0"},
               {1.5, "1.5"},
               {0.1, "0.1"},
               {100, "100"},
               {1e20, "100000000000000000000"},
               {1e21, "1e+21"},
               {1e-7, "1e-7"},
               {1.25e-10, "1.25e-10"},
               {-2.5, "-2.5"},
               {0.000001, "0.000001"}};
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendJSONDouble(out, c.in));
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  EXPECT_FALSE(AppendJSONDouble(out, std::nan("")));
  EXPECT_FALSE(AppendJSONDouble(out, INFINITY));
  EXPECT_TRUE(out.empty());
}

TEST(JSONWriterTest, KeepsCallOrder) {
  JSONWriter w;
  w.BeginObject()
      .Key("z")
      .Int(-1)
      .Key("a")
      .String("x")
      .Key("list")
      .BeginArray()
      .Uint(1)
      .Bool(true)
      .Null()
      .EndArray()
      .EndObject();
  EXPECT_EQ(w.str(), R"({"z":-1,"a":"x","list":[1,true,null]})");
  EXPECT_TRUE(w.Valid());
  JSONWriter bad;
  bad.BeginObject().Key("v").Double(NAN).EndObject();
  EXPECT_FALSE(bad.Valid());
}

TEST(RFC3339Test, FormatsFractionWithoutTrailingZeros) {
  using namespace std::chrono;
  SystemTime base = sys_days{year{2025} / 3 / 4} + 5h + 6min + 7s;
  EXPECT_EQ(FormatRFC3339Nano(base), "2025-03-04T05:06:07Z");
  EXPECT_EQ(FormatRFC3339Nano(base + 500ms), "2025-03-04T05:06:07.5Z");
  EXPECT_EQ(FormatRFC3339Nano(base + 123456789ns), "2025-03-04T05:06:07.123456789Z");
  EXPECT_EQ(FormatRFC3339Nano(base, 3600), "2025-03-04T06:06:07+01:00");
  EXPECT_EQ(FormatRFC3339Nano(base, -5 * 3600 - 1800), "2025-03-03T23:36:07-05:30");
  EXPECT_EQ(FormatRFC3339Nano(SystemTime{} - 1ns), "1969-12-31T23:59:59.999999999Z");
  // The UTC form (what log lines carry) and the general one at offset 0 agree.
  for (SystemTime t :
       {base + 10ns, base + 100us, SystemTime{}, SystemTime::min(), SystemTime::max()}) {
    std::string appended = "x";
    AppendRFC3339Nano(appended, t);
    EXPECT_EQ(appended, "x" + FormatRFC3339Nano(t, 0));
    EXPECT_EQ(FormatRFC3339Nano(t), FormatRFC3339Nano(t, 0));
  }
}

TEST(RFC3339Test, ParsesWhatItFormatsAndRejectsGarbage) {
  using namespace std::chrono;
  SystemTime t = sys_days{year{2024} / 2 / 29} + 23h + 59min + 59s + 120ms;
  for (int off : {0, 3600, -16200}) {
    auto got = ParseRFC3339(FormatRFC3339Nano(t, off));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, t);
  }
  for (const char* bad :
       {"", "2024-02-29", "2024-02-29T23:59:59", "2024-13-01T00:00:00Z", "2024-02-29T23:59:59.Z",
        "2024-02-29T23:59:59Zjunk", "2024-02-29T23:59:59+0100"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

} // namespace
} // namespace kestal
