#pragma once

// The one rule that turns an alert's wire time into an instant: a value of 13 or more decimal
// characters (a minus sign counts) is milliseconds and is divided by 1000 toward zero, a shorter
// one is seconds; an instant later than now plus the tolerance fails the alert.

#include <chrono>
#include <cstdint>
#include <string>

#include "common/result/result.h"

namespace ids::server {

using Seconds = std::chrono::sys_seconds;

struct AlertTime {
  Result<Seconds> time;
  // Whether the value was read as milliseconds.
  bool milliseconds = false;
};

// The instant of `value`, or the error of one later than `now` plus `toleranceSec` seconds, or
// outside the years the inventory's nanosecond interval can name (1677 to 2262).
AlertTime ReadAlertTime(int64_t value, Seconds now, int64_t toleranceSec);

// RFC 3339 in UTC without fraction ("2031-01-01T00:00:00Z"), for any year.
std::string FormatRfc3339(Seconds t);

}  // namespace ids::server
