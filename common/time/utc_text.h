#pragma once

// UTC instants as text, on the proleptic Gregorian calendar and for any 64-bit second count.
// Years before 1 are written with a minus sign and years after 9999 with more digits, as Go
// writes them.

#include <chrono>
#include <string>

namespace ids {

enum class UtcLayout {
  kRfc3339,       // 2006-01-02T15:04:05Z; any fraction of a second is left out
  kRfc3339Micro,  // 2006-01-02T15:04:05.000000Z; always six digits
  kRfc3339Nano,   // 2006-01-02T15:04:05.999999999Z; no trailing zeros, no fraction when zero
  kGoDefault,     // 2006-01-02 15:04:05.999999999 +0000 UTC; Go's Time.String of a UTC time
};

std::string UtcText(std::chrono::sys_seconds t, UtcLayout layout);
std::string UtcText(std::chrono::sys_time<std::chrono::nanoseconds> t, UtcLayout layout);

}  // namespace ids
