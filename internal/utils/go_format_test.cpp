/*
 * Checks the exact text GoFormat returns for Go-style format strings. One table covers the
 * printing verbs over scalars, containers, errors and optional values, along with argument lists
 * that do not match the verbs. The other covers the quoted form of %q. Each row is independent:
 * the formatted string is compared with a literal and no state passes between rows.
 */
#include "internal/utils/go_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ids::utils {
namespace {

TEST(GoFormatTest, ValueForms) {
  const std::map<std::string, std::vector<int32_t>> claims{{"ids-alerts", {0, 3}}};
  // Hash order is unspecified, so the expected a, b, c order holds only if the formatter sorts the
  // keys itself.
  const std::unordered_map<std::string, int> unordered{{"b", 2}, {"c", 3}, {"a", 1}};
  // 123 and 125 are the codes of { and }, so the same bytes must give [123 125] under %v and {}
  // under %s.
  const std::vector<uint8_t> body{123, 125};
  const std::vector<std::string> list{"a", "b"};
  const std::vector<std::string> empty_list;
  const std::optional<std::string> none;
  const std::map<std::string, std::string> empty_map;

  struct Case {
    std::string got;
    std::string want;
  };
  // A mismatch between verbs and arguments does not fail the call: the marker becomes part of the
  // returned text, as in 1 %!v(MISSING).
  const Case cases[] = {
      {GoFormat("%v", Error{"boom"}), "boom"},
      {GoFormat("err:%v", Status{}), "err:<nil>"},
      {GoFormat("err:%v", Status{Error{"bad"}}), "err:bad"},
      {GoFormat("%v", list), "[a b]"},
      {GoFormat("%v", empty_list), "[]"},
      {GoFormat("%v", claims), "map[ids-alerts:[0 3]]"},
      {GoFormat("%v", unordered), "map[a:1 b:2 c:3]"},
      {GoFormat("%v", empty_map), "map[]"},
      {GoFormat("Body: %v", body), "Body: [123 125]"},
      {GoFormat("%s", body), "{}"},
      {GoFormat("%v", none), "<nil>"},
      {GoFormat("%v and %v", true, false), "true and false"},
      {GoFormat("%d", int64_t{-42}), "-42"},
      {GoFormat("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {GoFormat("%v", uint8_t{7}), "7"},
      {GoFormat("%s/%v", std::string("dir"), "name"), "dir/name"},
      {GoFormat("%v", 0.5), "0.5"},
      {GoFormat("100%% sure %v", 1), "100% sure 1"},
      {GoFormat("no args keep 100%"), "no args keep 100%"},
      {GoFormat("%v %v", 1), "1 %!v(MISSING)"},
      {GoFormat("%v", 1, "x"), "1%!(EXTRA string=x)"},
      {GoFormat("%d", "hi"), "%!d(string=hi)"},
      {GoFormat("%s", 5), "%!s(int=5)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(GoFormatTest, QuotedText) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The row with a NUL passes its length, 5, because building a string from the bare literal would
  // stop at the NUL.
  const Case cases[] = {
      {"ids-alerts", R"("ids-alerts")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"bad\xff", R"("bad\xff")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\x7f", R"("\x7f")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(GoFormat("%q", c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ids::utils
