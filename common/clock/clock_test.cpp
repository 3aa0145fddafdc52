#include "common/clock/clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace ids::clock {
namespace {

// The coarse clock is compared with lifetimes set by the fine one's scale: the two must share
// their origin, whatever the tick.
TEST(ClockTest, CoarseSteadyNowIsOnTheSteadyClocksScale) {
  const auto before = std::chrono::steady_clock::now();
  const auto coarse = CoarseSteadyNow();
  const auto after = std::chrono::steady_clock::now();
  EXPECT_GT(coarse, before - std::chrono::seconds(1));
  EXPECT_LT(coarse, after + std::chrono::seconds(1));
}

}  // namespace
}  // namespace ids::clock
