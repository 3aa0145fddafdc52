#pragma once

// UTC instants as text, on the proleptic Gregorian calendar and for any 64-bit second count.
// Years are written with at least four digits (zero-padded); years before 1 with a minus sign
// before them (year 0 is "0000", the year before it "-0001"), years after 9999 with all their
// digits.

#include <chrono>
#include <string>

namespace ids {

enum class UtcLayout {
  kRfc3339,       // 2006-01-02T15:04:05Z; any fraction of a second is left out
  kRfc3339Micro,  // 2006-01-02T15:04:05.000000Z; always six digits
  kRfc3339Nano,   // 2006-01-02T15:04:05.999999999Z; no trailing zeros, no fraction when zero
  kGoDefault,     // 2006-01-02 15:04:05.999999999 +0000 UTC; fraction as in kRfc3339Nano
};

std::string UtcText(std::chrono::sys_seconds t, UtcLayout layout);
std::string UtcText(std::chrono::sys_time<std::chrono::nanoseconds> t, UtcLayout layout);

}  // namespace ids
