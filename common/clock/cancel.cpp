/*
 * Keeps a per-thread pointer to the innermost cancel test; scopes push and pop it, and the sleep
 * polls it between short slices.
 */
#include "common/clock/cancel.h"

#include <algorithm>
#include <thread>

namespace ids::clock {
namespace {

thread_local const std::function<bool()>* current = nullptr;

// How late a cancelled wait notices.
constexpr std::chrono::milliseconds kSlice{100};

}  // namespace

CancelScope::CancelScope(const std::function<bool()>& cancelled) : outer_(current) {
  current = &cancelled;
}

// Scopes must end in reverse order of creation, or a stale test comes back.
CancelScope::~CancelScope() { current = outer_; }

bool WorkCancelled() { return current != nullptr && (*current)(); }

void SleepUnlessCancelled(std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  for (auto now = std::chrono::steady_clock::now(); now < end && !WorkCancelled();
       now = std::chrono::steady_clock::now()) {
    // A 250 ms wait sleeps about 100, 100 and 50 ms.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, kSlice));
  }
}

}  // namespace ids::clock
