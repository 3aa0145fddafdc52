/*
 * Checks AppendBase64 on inputs of each length modulo three, and that it adds to its output.
 */
#include "common/text/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ids {
namespace {

TEST(Base64Test, AppendsStandardBase64WithPadding) {
  struct Case {
    std::vector<uint8_t> in;
    std::string want;
  };
  // The bytes 0xfb 0xff 0xbf split into the values 62, 63, 62, 63, which covers both digits that
  // are not alphanumeric.
  const Case cases[] = {
      {{}, ""},
      {{'f'}, "Zg=="},
      {{'f', 'o'}, "Zm8="},
      {{'f', 'o', 'o'}, "Zm9v"},
      {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"},
      {{0xfb, 0xff, 0xbf}, "+/+/"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "IAENuAAAAAAAAAAAAAAAAQ=="},
      {{'i', 'd', 's', '-', 's', 'e', 'r', 'v', 'e', 'r', '\n'}, "aWRzLXNlcnZlcgo="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Text already present shows that writing starts at the old end.
    std::string out = "x";
    AppendBase64(out, c.in);
    EXPECT_EQ(out, "x" + c.want);
  }
}

}  // namespace
}  // namespace ids
