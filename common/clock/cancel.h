#pragma once

// Whether the work in hand on this thread is to give up: a record whose partition is being handed
// over or stopped past its deadline. The thread that runs the work opens a scope with the test;
// slow steps far below it (the waits and retries of a remote call), which have no other way to
// hear of the deadline, ask. Outside any scope nothing is cancelled.

#include <chrono>
#include <functional>

namespace ids::clock {

class CancelScope {
 public:
  // `cancelled` must outlive the scope; it is asked from this thread only.
  explicit CancelScope(const std::function<bool()>& cancelled);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  const std::function<bool()>* outer_;
};

// True when the innermost scope of this thread says so.
bool WorkCancelled();

// Waits `d`, or less once the work of this thread is cancelled.
void SleepUnlessCancelled(std::chrono::milliseconds d);

}  // namespace ids::clock
