/*
 * Turns a UTC instant into text in the layout asked for. Both UtcText overloads reduce their
 * argument to whole seconds and a nanosecond remainder for Format, which splits the seconds into
 * days and time of day, gets the date from CivilFromDays and appends the fields left to right. The
 * remainder must lie in 0 to 999999999, because the fraction is written without regard to a sign.
 */
#include "common/time/utc_text.h"

#include <charconv>
#include <cstdint>

namespace ids {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a date; era arithmetic keeps every 64-bit day count in range.
CivilDate CivilFromDays(int64_t z) {
  // Moves day 0 to 0000-03-01, so a leap day comes last in its counted year. For 1970-01-01, z is
  // 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10: January 1 of counted year 1969, which
  // the last step raises to 1970.
  z += 719468;
  // Rounds down where plain division would truncate: z = -1 gives era -1 and doe 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<uint64_t>(z - era * 146097);
  const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const uint64_t mp = (5 * doy + 2) / 153;
  CivilDate date;
  date.year = static_cast<int64_t>(yoe) + era * 400;
  date.day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  date.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  if (date.month <= 2) ++date.year;
  return date;
}

// The sign, then at least `width` digits.
void AppendPadded(std::string& out, int64_t v, int width) {
  char buf[24];
  const bool negative = v < 0;
  // Negated as unsigned, since the smallest int64_t has no positive counterpart.
  const auto magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  const auto end = std::to_chars(buf, buf + sizeof buf, magnitude).ptr;
  if (negative) out += '-';
  for (auto n = static_cast<int>(end - buf); n < width; ++n) out += '0';
  out.append(buf, end);
}

// "." and the nine digits of `nanos` without trailing zeros; nothing when `nanos` is zero.
void AppendTrimmedFraction(std::string& out, int64_t nanos) {
  if (nanos == 0) return;
  int width = 9;
  // 120000000 shrinks to 12 with width 2, giving ".12"; zero would never leave this loop.
  while (nanos % 10 == 0) {
    nanos /= 10;
    --width;
  }
  out += '.';
  AppendPadded(out, nanos, width);
}

std::string Format(int64_t seconds, int64_t nanos, UtcLayout layout) {
  int64_t days = seconds / kSecondsPerDay;
  int64_t rest = seconds % kSecondsPerDay;
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  const CivilDate date = CivilFromDays(days);
  std::string out;
  AppendPadded(out, date.year, 4);
  out += '-';
  AppendPadded(out, date.month, 2);
  out += '-';
  AppendPadded(out, date.day, 2);
  out += layout == UtcLayout::kGoDefault ? ' ' : 'T';
  AppendPadded(out, rest / 3600, 2);
  out += ':';
  AppendPadded(out, rest % 3600 / 60, 2);
  out += ':';
  AppendPadded(out, rest % 60, 2);
  switch (layout) {
    case UtcLayout::kRfc3339:
      out += 'Z';
      break;
    case UtcLayout::kRfc3339Micro:
      out += '.';
      AppendPadded(out, nanos / 1000, 6);
      out += 'Z';
      break;
    case UtcLayout::kRfc3339Nano:
      AppendTrimmedFraction(out, nanos);
      out += 'Z';
      break;
    case UtcLayout::kGoDefault:
      AppendTrimmedFraction(out, nanos);
      out += " +0000 UTC";
      break;
  }
  return out;
}

}  // namespace

std::string UtcText(std::chrono::sys_seconds t, UtcLayout layout) {
  return Format(t.time_since_epoch().count(), 0, layout);
}

std::string UtcText(std::chrono::sys_time<std::chrono::nanoseconds> t, UtcLayout layout) {
  // Rounding down keeps the remainder nonnegative before 1970: -1 ns is second -1 plus 999999999
  // ns.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  return Format(seconds.time_since_epoch().count(), (t - seconds).count(), layout);
}

}  // namespace ids
