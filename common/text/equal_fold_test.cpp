#include "common/text/equal_fold.h"

#include <gtest/gtest.h>

#include <string>

namespace ids {
namespace {

TEST(EqualFoldTest, FoldsAsciiLettersOnly) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"Retry-After", "retry-after", true},
      {"CONTENT-LENGTH", "Content-Length", true},
      {"Cookie", "Cookies", false},
      {"[", "{", false},                // differ by the case bit, but are no letters
      {"\xc3\x89", "\xc3\xa9", false},  // É and é: no folding beyond ASCII
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " ~ " + c.b);
    EXPECT_EQ(EqualFold(c.a, c.b), c.want);
    EXPECT_EQ(EqualFold(c.b, c.a), c.want);
  }
}

}  // namespace
}  // namespace ids
