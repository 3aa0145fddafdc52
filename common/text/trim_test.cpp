/*
 * Checks the two trimmers with tables of inputs: TrimSpace by Unicode characters, Trim by the
 * bytes of a given set.
 */
#include "common/text/trim.h"

#include <gtest/gtest.h>

#include <string>

namespace ids {
namespace {

TEST(TrimTest, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  };
  // U+200A, the end of the range in IsSpace, is trimmed, while its neighbour U+200B stays. The
  // blank in "a b" stays because only the ends are touched.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\nzone-1a\n", "zone-1a"},
      {"a b", "a b"},
      {"\xc2\x85\xc2\xa0x\xe2\x80\x8a\xe2\x80\xa8\xe3\x80\x80", "x"},
      {"\xe1\x9a\x80x\xe2\x80\xaf\xe2\x81\x9f\xe2\x80\xa9", "x"},
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // zero-width space is no blank
      {"\xff \xc2", "\xff \xc2"},                                  // invalid UTF-8 stops trimming
      {" \xf0\x9f\x98\x80 ", "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    // Prints blanks and invalid bytes in readable form, so a failing case can be told from the
    // others.
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(TrimTest, TrimsTheBytesOfACutset) {
  struct Case {
    std::string in, cutset, want;
  };
  // In "\t x" the tab is not in the cutset, so trimming stops there and the blank behind it stays.
  // An empty cutset removes nothing.
  const Case cases[] = {
      {"", " ", ""},
      {"   ", " ", ""},
      {"  a b  ", " ", "a b"},
      {" \t\r\n 3 \r\n", " \t\r\n", "3"},
      {"\t x", " ", "\t x"},
      {"x", "", "x"},
      {"\xc2\xa0x\xc2\xa0", " \t", "\xc2\xa0x\xc2\xa0"},  // Unicode blanks are not in the cutset
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in) + " without " + testing::PrintToString(c.cutset));
    EXPECT_EQ(Trim(c.in, c.cutset), c.want);
  }
}

}  // namespace
}  // namespace ids
