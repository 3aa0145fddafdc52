#include "common/clock/clock.h"

#include <thread>

namespace ids::clock {

void Sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

std::chrono::sys_seconds WallSeconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

}  // namespace ids::clock
