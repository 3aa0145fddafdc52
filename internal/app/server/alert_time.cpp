#include "internal/app/server/alert_time.h"

#include "common/time/utc_text.h"
#include "internal/datautil/db_access.h"

namespace ids::server {
namespace {

using datautil::TimePoint;

const Seconds kEarliestAlertTime = std::chrono::ceil<std::chrono::seconds>(TimePoint::min());
const Seconds kLatestAlertTime = std::chrono::floor<std::chrono::seconds>(TimePoint::max());

// Whether `v` takes 13 or more decimal characters, its minus sign included.
bool ThirteenCharactersOrMore(int64_t v) { return v >= 1000000000000 || v <= -100000000000; }

}  // namespace

AlertTime ReadAlertTime(int64_t value, Seconds now, int64_t toleranceSec) {
  const bool milliseconds = ThirteenCharactersOrMore(value);
  if (milliseconds) value /= 1000;
  const Seconds t{std::chrono::seconds(value)};
  // Compared as a difference: now plus a huge tolerance would overflow.
  if ((t - now).count() > toleranceSec) {
    return {Error{"event timestamp later than current time: " + FormatRfc3339(t)}, milliseconds};
  }
  if (t < kEarliestAlertTime || t > kLatestAlertTime) {
    return {Error{"event timestamp out of range: " + FormatRfc3339(t)}, milliseconds};
  }
  return {t, milliseconds};
}

std::string FormatRfc3339(Seconds t) { return UtcText(t, UtcLayout::kRfc3339); }

}  // namespace ids::server
