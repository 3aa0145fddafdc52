#include "common/text/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace ids {
namespace {

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonDepthTest, BoundIsInclusive) {
  EXPECT_FALSE(JsonNestsDeeper(Nested(kMaxJsonDepth)));
  EXPECT_TRUE(JsonNestsDeeper(Nested(kMaxJsonDepth + 1)));
  EXPECT_TRUE(JsonNestsDeeper(Nested(300'000)));
  // Unclosed nesting counts as well: the parser would build it before failing.
  EXPECT_TRUE(JsonNestsDeeper(std::string(kMaxJsonDepth + 1, '{')));
}

TEST(JsonDepthTest, DepthIsTheDeepestPathNotTheSum) {
  struct Case {
    std::string text;
    size_t max_depth;
    bool want;
  };
  const Case cases[] = {
      {R"([{"a":[1]},{"b":[2]},[[3]]])", 3, false},
      {R"([{"a":[1]},{"b":[2]},[[[3]]]])", 3, true},
      {R"({"a":{}, "b":{"c":{}}})", 2, true},
      {"", 0, false},
      {"7", 0, false},
      {"[]", 0, true},
      // Closers without openers do not lower the depth below zero.
      {"]]]][[", 1, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonNestsDeeper(c.text, c.max_depth), c.want) << c.text;
  }
}

TEST(JsonDepthTest, BracketsInStringsDoNotCount) {
  EXPECT_FALSE(JsonNestsDeeper(R"(["[[[[", "{{{{"])", 1));
  // An escaped quote does not end the string; an escaped backslash before a quote does.
  EXPECT_FALSE(JsonNestsDeeper(R"(["\"[[[", "x"])", 1));
  EXPECT_TRUE(JsonNestsDeeper(R"(["\\", [[1]]])", 2));
  EXPECT_FALSE(JsonNestsDeeper(R"(["\\\"[[", 1])", 1));
}

TEST(JsonHoldsNulTest, AnyRawNulButNotAnEscapedOne) {
  using namespace std::string_literals;
  EXPECT_TRUE(JsonHoldsNul("[]\0[1]"s));
  EXPECT_TRUE(JsonHoldsNul("[\"a\0b\"]"s));
  EXPECT_TRUE(JsonHoldsNul("\0"s));
  EXPECT_FALSE(JsonHoldsNul(R"(["a\u0000b"])"));
  EXPECT_FALSE(JsonHoldsNul(""));
}

}  // namespace
}  // namespace ids
