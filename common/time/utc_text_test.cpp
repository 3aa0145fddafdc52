/*
 * Checks UtcText against a table of instants, layouts and exact expected texts. Each row holds its
 * instant in the time type it was built with, and one loop sends it to the overload for that type,
 * so whole-second and nanosecond inputs share the same comparison.
 */
#include "common/time/utc_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>

namespace ids {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_seconds;
using std::chrono::sys_time;
using Nanos = sys_time<nanoseconds>;

TEST(UtcTextTest, WritesEveryLayoutForAnySecondCount) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    // The variant keeps second counts as seconds. Converted to 64-bit nanoseconds, which reach
    // only about 292 years either side of 1970, kMax and kMin would overflow.
    std::variant<sys_seconds, Nanos> t;
    UtcLayout layout;
    std::string want;
  };
  // The rows sit on edges: 2000 has a leap day and 2100 has none, the year grows to five digits
  // after 9999, and year 0 comes between 1 and -1. In the nanosecond rows the digit separator
  // splits seconds from nanoseconds, so 1714559430'000120999 is 120999 ns past the second; the
  // micro layout cuts that to .000120 rather than rounding up to .000121.
  const Case cases[] = {
      {sys_seconds{}, UtcLayout::kRfc3339, "1970-01-01T00:00:00Z"},
      {sys_seconds{seconds(-1)}, UtcLayout::kRfc3339, "1969-12-31T23:59:59Z"},
      {sys_seconds{seconds(951782400)}, UtcLayout::kRfc3339, "2000-02-29T00:00:00Z"},
      {sys_seconds{seconds(4107542400)}, UtcLayout::kRfc3339, "2100-03-01T00:00:00Z"},
      {sys_seconds{seconds(253402300799)}, UtcLayout::kRfc3339, "9999-12-31T23:59:59Z"},
      {sys_seconds{seconds(253402300800)}, UtcLayout::kRfc3339, "10000-01-01T00:00:00Z"},
      {sys_seconds{seconds(999999999999)}, UtcLayout::kRfc3339, "33658-09-27T01:46:39Z"},
      {sys_seconds{seconds(-62135596800)}, UtcLayout::kRfc3339, "0001-01-01T00:00:00Z"},
      {sys_seconds{seconds(-62135596801)}, UtcLayout::kRfc3339, "0000-12-31T23:59:59Z"},
      {sys_seconds{seconds(-62198841600)}, UtcLayout::kRfc3339, "-0002-12-31T00:00:00Z"},
      {sys_seconds{seconds(kMax)}, UtcLayout::kRfc3339, "292277026596-12-04T15:30:07Z"},
      {sys_seconds{seconds(kMin)}, UtcLayout::kRfc3339, "-292277022657-01-27T08:29:52Z"},
      {sys_seconds{seconds(1714559430)}, UtcLayout::kGoDefault, "2024-05-01 10:30:30 +0000 UTC"},
      {sys_seconds{seconds(kMax)}, UtcLayout::kGoDefault, "292277026596-12-04 15:30:07 +0000 UTC"},
      {sys_seconds{seconds(1714559430)}, UtcLayout::kRfc3339Micro, "2024-05-01T10:30:30.000000Z"},
      {sys_seconds{seconds(1714559430)}, UtcLayout::kRfc3339Nano, "2024-05-01T10:30:30Z"},
      {Nanos{nanoseconds(1714559430'120000000)}, UtcLayout::kRfc3339, "2024-05-01T10:30:30Z"},
      {Nanos{nanoseconds(1714559430'120000000)}, UtcLayout::kRfc3339Nano,
       "2024-05-01T10:30:30.12Z"},
      {Nanos{nanoseconds(1714559430'000000001)}, UtcLayout::kRfc3339Nano,
       "2024-05-01T10:30:30.000000001Z"},
      {Nanos{nanoseconds(1714559430'000000000)}, UtcLayout::kRfc3339Nano, "2024-05-01T10:30:30Z"},
      {Nanos{nanoseconds(1714559430'000120999)}, UtcLayout::kRfc3339Micro,
       "2024-05-01T10:30:30.000120Z"},
      {Nanos{nanoseconds(1714559430'000000000)}, UtcLayout::kRfc3339Micro,
       "2024-05-01T10:30:30.000000Z"},
      {Nanos{nanoseconds(1714559430'500000000)}, UtcLayout::kGoDefault,
       "2024-05-01 10:30:30.5 +0000 UTC"},
      {Nanos{nanoseconds(-1)}, UtcLayout::kRfc3339Nano, "1969-12-31T23:59:59.999999999Z"},
      {Nanos{nanoseconds(-1)}, UtcLayout::kRfc3339Micro, "1969-12-31T23:59:59.999999Z"},
  };
  for (const Case& c : cases) {
    // Names the failing row, as every row shares the one expectation below.
    SCOPED_TRACE(c.want);
    // The generic lambda receives the stored type itself, so overload resolution picks the
    // matching UtcText without converting the time first.
    EXPECT_EQ(std::visit([&](auto t) { return UtcText(t, c.layout); }, c.t), c.want);
  }
}

}  // namespace
}  // namespace ids
