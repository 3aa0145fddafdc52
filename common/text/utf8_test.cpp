#include "common/text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace ids {
namespace {

TEST(Utf8Test, DecodesOnlyWellFormedSequences) {
  struct Case {
    std::string in;
    Utf8Rune want;
  };
  const Case cases[] = {
      {"", {}},
      {std::string(1, '\0'), {0, 1}},
      {"ab", {'a', 1}},
      {"\xc3\xa9!", {0xE9, 2}},
      {"\xe2\x82\xac", {0x20AC, 3}},
      {"\xf0\x9f\x98\x80", {0x1F600, 4}},
      {"\xe0\xa0\x80", {0x800, 3}},         // smallest three-byte form
      {"\xed\x9f\xbf", {0xD7FF, 3}},        // last before the surrogates
      {"\xf4\x8f\xbf\xbf", {0x10FFFF, 4}},  // largest code point
      {"\xc0\x80", {}},                     // overlong
      {"\xc1\xbf", {}},                     // overlong
      {"\xe0\x9f\xbf", {}},                 // overlong
      {"\xf0\x8f\xbf\xbf", {}},             // overlong
      {"\xed\xa0\x80", {}},                 // surrogate
      {"\xf4\x90\x80\x80", {}},             // above U+10FFFF
      {"\xf5\x80\x80\x80", {}},             // no lead byte
      {"\xff", {}},                         // no lead byte
      {"\x80", {}},                         // lone continuation byte
      {"\xe2\x82", {}},                     // cut off
      {"\xe2\x28\xa1", {}},                 // second byte no continuation
      {"\xf0\x9f\x98\x28", {}},             // last byte no continuation
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    const Utf8Rune got = DecodeRune(c.in);
    EXPECT_EQ(got.rune, c.want.rune);
    EXPECT_EQ(got.size, c.want.size);
  }
}

TEST(Utf8Test, DecodesTheLastSequence) {
  struct Case {
    std::string in;
    Utf8Rune want;
  };
  const Case cases[] = {
      {"", {}},
      {"ab", {'b', 1}},
      {"x\xc3\xa9", {0xE9, 2}},
      {"\xf0\x9f\x98\x80", {0x1F600, 4}},
      {"a\xe2\x82", {}},                 // cut off
      {"\xc3\xa9\xa9", {}},              // one continuation byte too many
      {"\x80\x80\x80\x80\x80", {}},      // continuation bytes only
      {"\xe2\x80\x8a\xed\xa0\x80", {}},  // surrogate
      {"a\xff", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    const Utf8Rune got = DecodeLastRune(c.in);
    EXPECT_EQ(got.rune, c.want.rune);
    EXPECT_EQ(got.size, c.want.size);
  }
}

}  // namespace
}  // namespace ids
