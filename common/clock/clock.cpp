/*
 * Reads the system clocks and sleeps for callers that take their time from outside, keeping no
 * state between calls.
 */
#include "common/clock/clock.h"

#include <time.h>

#include <thread>

namespace ids::clock {

void Sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

std::chrono::sys_seconds WallSeconds() {
  // Floor rounds towards the past: 12.9 s gives 12 s.
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

std::chrono::steady_clock::time_point CoarseSteadyNow() {
  // steady_clock reads CLOCK_MONOTONIC; the coarse clock counts from the same origin.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  // Both parts are summed as nanoseconds before the cast, so the sub-second part survives.
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace ids::clock
