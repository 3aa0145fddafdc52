#pragma once

// The one shape of time that modules take from their caller: a pause of the calling thread and
// two readings of now. Production passes the real ones below; a stopping worker passes a pause it
// can cut short; tests pass their own and advance them by hand.

#include <chrono>
#include <functional>

namespace ids::clock {

// Waits `d` on the calling thread, or less when the caller's owner is stopping.
using Pause = std::function<void(std::chrono::milliseconds d)>;
// Monotonic now, for lifetimes and deadlines.
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
// Wall-clock now in whole seconds, for alert times.
using WallNow = std::function<std::chrono::sys_seconds()>;

void Sleep(std::chrono::milliseconds d);
std::chrono::sys_seconds WallSeconds();
// Monotonic now to the kernel's tick (a few milliseconds) on the scale of steady_clock, read
// without the time counter: for lifetimes of seconds that are checked on every lookup.
std::chrono::steady_clock::time_point CoarseSteadyNow();

}  // namespace ids::clock
