/*
 * Checks that nested scopes answer innermost first and per thread, and that a cancelled sleep
 * returns early.
 */
#include "common/clock/cancel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace ids::clock {
namespace {

using namespace std::chrono_literals;

TEST(CancelScopeTest, InnermostScopeOfTheThreadAnswers) {
  EXPECT_FALSE(WorkCancelled());
  bool outer_cancelled = true;
  // Captures by reference, so the later change of the flag shows through the scope that is already
  // open.
  const std::function<bool()> outer = [&] { return outer_cancelled; };
  {
    CancelScope a(outer);
    EXPECT_TRUE(WorkCancelled());
    const std::function<bool()> never = [] { return false; };
    {
      CancelScope b(never);
      EXPECT_FALSE(WorkCancelled());
      // Another thread has no scope of its own.
      bool elsewhere = true;
      // The pointer is thread-local, so the new thread starts with none, although two scopes are
      // open here.
      std::thread([&] { elsewhere = WorkCancelled(); }).join();
      EXPECT_FALSE(elsewhere);
    }
    EXPECT_TRUE(WorkCancelled());
    outer_cancelled = false;
    EXPECT_FALSE(WorkCancelled());
  }
  EXPECT_FALSE(WorkCancelled());
}

TEST(CancelScopeTest, CancelledWorkCutsItsSleepShort) {
  const std::function<bool()> cancelled = [] { return true; };
  CancelScope scope(cancelled);
  const auto start = std::chrono::steady_clock::now();
  SleepUnlessCancelled(1h);
  // The bound is loose on purpose: a loaded machine still passes, a full sleep does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1min);
}

}  // namespace
}  // namespace ids::clock
