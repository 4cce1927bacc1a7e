#include "common/error.h"
#include "common/strings.h"

#include <gtest/gtest.h>

namespace kestal {
namespace {

TEST(ParseListTest, TrimsAndDropsEmptyItems) {
  EXPECT_EQ(ParseList(" a, ,b ,,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ParseList("").empty());
  EXPECT_TRUE(ParseList(" , ,").empty());
  EXPECT_EQ(ParseList("10.0.0.0/8"), (std::vector<std::string>{"10.0.0.0/8"}));
}

TEST(QuoteTest, EscapesLikeErrorTexts) {
  EXPECT_EQ(Quote("maybe"), "\"maybe\"");
  EXPECT_EQ(Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
}

TEST(ErrorTest, WrapKeepsTextAndIdentity) {
  static const Error kSentinel("agent not found");
  Error wrapped = Error::Wrap("load state", Error::Wrap("inner", kSentinel));
  EXPECT_EQ(wrapped.Message(), "load state: inner: agent not found");
  EXPECT_TRUE(Is(wrapped, kSentinel));
  EXPECT_FALSE(Is(Error("agent not found"), kSentinel));
  Error custom = Error::WithCause("parse trust: bad (see cause)", kSentinel);
  EXPECT_TRUE(Is(custom, kSentinel));
  ASSERT_NE(custom.Unwrap(), nullptr);
  EXPECT_EQ(custom.Unwrap()->Message(), "agent not found");
}

} // namespace
} // namespace kestal
