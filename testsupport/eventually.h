#pragma once

// Polling a condition that other threads or processes make true, bounded in time.

#include <chrono>
#include <functional>
#include <thread>

namespace ids::testsupport {

// Asks `done` every `step` until it holds (true) or `limit` has passed (false).
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                       std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace ids::testsupport
