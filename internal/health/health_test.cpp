/*
 * Checks the answers a health board gives for liveness and readiness as its workers join, beat,
 * wait and enter sessions. The fixture's board expects two workers, allows 60 s without a beat and
 * reads its time from a field that the tests move by hand, so nothing sleeps. Each test is one
 * sequence, where every expectation rests on the steps before it.
 */
#include "internal/health/health.h"

#include <gtest/gtest.h>

namespace ids::health {
namespace {

using std::chrono::seconds;

class BoardTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now{seconds(1000)};
  // The clock callback reads the fixture's time field, so a test moves the board's time by
  // changing that field.
  Board board{2, seconds(60), [this] { return now; }};
  std::string why;
};

TEST_F(BoardTest, LivenessFailsOnlyForALoopStandingStillOutsideABoundedWait) {
  auto worker = board.Join();
  now += seconds(600);  // set-up before the first turn is not wedged
  EXPECT_TRUE(board.Live(why));

  worker->Beat();
  now += seconds(60);
  EXPECT_TRUE(board.Live(why)) << "at the bound";
  // Exactly 60 s still passes; the 61st second is the first to fail.
  now += seconds(1);
  EXPECT_FALSE(board.Live(why));
  EXPECT_EQ(why, "worker 0 has not turned its loop for 61 s\n");

  worker->Beat();
  EXPECT_TRUE(board.Live(why));
  {
    const WorkerHealth::Waiting hand_over(worker.get());
    now += seconds(300);
    EXPECT_TRUE(board.Live(why)) << "a bounded wait is not wedged";
  }
  EXPECT_TRUE(board.Live(why)) << "the end of a wait counts as a turn";
  now += seconds(61);
  EXPECT_FALSE(board.Live(why));

  board.SetStopping();
  EXPECT_TRUE(board.Live(why)) << "a stop is bounded by the grace period";
}

TEST_F(BoardTest, ReadyOnlyWithEveryWorkerInASessionAndNotStopping) {
  EXPECT_FALSE(board.Ready(why));
  EXPECT_EQ(why, "starting: 0 of 2 workers\n");
  auto first = board.Join();
  auto second = board.Join();
  first->SetSession(true);
  EXPECT_FALSE(board.Ready(why));
  EXPECT_EQ(why, "worker 1 has no consumer-group session\n");
  second->SetSession(true);
  EXPECT_TRUE(board.Ready(why));
  first->SetSession(false);  // a rebalance
  EXPECT_FALSE(board.Ready(why));
  first->SetSession(true);
  board.SetStopping();
  EXPECT_FALSE(board.Ready(why));
  EXPECT_EQ(why, "stopping\n");
  board.Leave(first);
  board.Leave(second);
}

}  // namespace
}  // namespace ids::health
