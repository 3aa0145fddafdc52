#include "common/text/escape_controls.h"

#include <gtest/gtest.h>

#include <string>

namespace ids {
namespace {

TEST(EscapeControlsTest, EscapesControlsAndStrayBytesOnly) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text, 100% printable: {\"a\":[1]} ~", "plain text, 100% printable: {\"a\":[1]} ~"},
      {R"(C:\dir\n is a backslash and an n)", R"(C:\dir\n is a backslash and an n)"},
      {"line\nnext", R"(line\nnext)"},
      {"a\tb\r\n", R"(a\tb\r\n)"},
      {std::string("nul\0end", 7), R"(nul\x00end)"},
      {"\x1b[31mred\x1b[0m", R"(\x1b[31mred\x1b[0m)"},
      {"\x01\x1f \x7e\x7f", R"(\x01\x1f ~\x7f)"},             // the edges of C0, the blank, DEL
      {"\xc2\x80\xc2\x9b\xc2\x9f", R"(\u0080\u009b\u009f)"},  // C1, CSI among them
      {"\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9"},               // after C1: no-break space, (c)
      {"\xc3\xa9t\xc3\xa9-\xf0\x9f\x98\x80 \xe2\x80\xa8",
       "\xc3\xa9t\xc3\xa9-\xf0\x9f\x98\x80 \xe2\x80\xa8"},
      {"\xff", R"(\xff)"},
      {"\xc0\x8a", R"(\xc0\x8a)"},          // an overlong line feed is two stray bytes
      {"\xed\xa0\x80", R"(\xed\xa0\x80)"},  // a surrogate
      {"cut \xe2\x82", R"(cut \xe2\x82)"},  // a sequence cut off at the end
      {"\xe2\x82\n", R"(\xe2\x82\n)"},      // and cut off by a control
  };
  for (const Case& c : cases) {
    std::string out = "kept:";
    AppendControlsEscaped(out, c.in);
    EXPECT_EQ(out, "kept:" + c.want) << c.in;
    EXPECT_EQ(HasControls(c.in), c.want != c.in) << c.in;
  }
}

}  // namespace
}  // namespace ids
