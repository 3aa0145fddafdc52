/*
 * Tests the committer against a fake producer that answers as told and logs its calls, so the
 * tests can check both the outcome and which calls were made. The fixture gives the committer a
 * hand-moved clock for intervals and back-offs, while deadlines for the gate use the real clock.
 * Most tests run on one thread and play both the record thread and the worker; the last one uses
 * real threads to check the hand-over at the gate.
 */
#include "internal/kafkautil/transactions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/metrics/service_metrics.h"

namespace ids::kafkautil {
namespace {

using Clock = TransactionCommitter::Clock;
using Ending = TransactionCommitter::Ending;
using namespace std::chrono_literals;

// The producer's side, answering each call as told and recording it.
class FakeControl : public TransactionControl {
 public:
  TransactionStatus Begin() override {
    calls.push_back("begin");
    return begin;
  }
  TransactionStatus Commit(const std::vector<TransactionSpan>& spans,
                           const RdKafka::ConsumerGroupMetadata*, Clock::time_point) override {
    calls.push_back("commit");
    committed = spans;
    return commit;
  }
  TransactionStatus Abort(Clock::time_point) override {
    calls.push_back("abort");
    return abort;
  }

  // Empty by default, so each call succeeds until a test sets a failure.
  TransactionStatus begin, commit, abort;
  std::vector<std::string> calls;
  // The spans of the latest commit only; each Commit replaces them.
  std::vector<TransactionSpan> committed;
};

// This one sends End on to Abort; the fatal one below makes it stop without calling Abort.
const TransactionFailure kAbortable{.fatal = false, .error = Error{"broker: not coordinator"}};
const TransactionFailure kFenced{.fatal = true, .error = Error{"producer fenced"}};

class CommitterTest : public ::testing::Test {
 protected:
  // The lambda reads now_ at each call, so moving now_ forward moves the committer's time. Both
  // slots are tracked up front and their addresses kept, which holds because UntrackAll is not
  // called here.
  CommitterTest()
      : committer_(control_,
                   {.interval = 1000ms, .backoff = 250ms, .backoffMax = 600ms, .now = [this] {
                      return now_;
                    }}) {
    a_ = &committer_.Track("host", 0);
    b_ = &committer_.Track("host", 1);
  }

  // One record handled under a pass, as a partition thread does.
  void Handle(TransactionSpan& span, int64_t offset) {
    // The pass is given back when Handle returns; held any longer, it would make the following End
    // wait and answer kBusy.
    const auto pass = committer_.Enter(Clock::now() + 1s);
    ASSERT_TRUE(pass);
    TransactionCommitter::Taken(span, offset);
  }

  Ending End() { return committer_.End(nullptr, Clock::now() + 1s, rewind_); }

  // Declared before the committer, which keeps a reference to it.
  FakeControl control_;
  Clock::time_point now_{Clock::time_point{} + 100h};
  TransactionCommitter committer_;
  TransactionSpan* a_;
  TransactionSpan* b_;
  std::vector<TransactionSpan> rewind_;
};

// Covers a full cycle twice. The interval is 1000 ms, so 999 ms is not yet due and one more is.
// Offsets 10 and 11 on one partition and 7 on the other must commit as 12 and 8.
TEST_F(CommitterTest, CommitsTheOffsetsAfterTheRecordsTakenOnceTheIntervalIsOver) {
  EXPECT_FALSE(committer_.Enter(Clock::now()));  // shut until a transaction is begun
  committer_.Open();
  Handle(*a_, 10);
  Handle(*a_, 11);
  Handle(*b_, 7);
  now_ += 999ms;
  EXPECT_FALSE(committer_.Due());
  now_ += 1ms;
  ASSERT_TRUE(committer_.Due());

  // The counter belongs to the whole process and other tests raise it too, so only the difference
  // is compared.
  const uint64_t before = metrics::Service().transactions.committed.Value();
  EXPECT_EQ(End(), Ending::kCommitted);
  ASSERT_EQ(control_.committed.size(), 2U);
  EXPECT_EQ(control_.committed[0].next, 12);
  EXPECT_EQ(control_.committed[0].first, 10);
  EXPECT_EQ(control_.committed[1].next, 8);
  EXPECT_EQ(metrics::Service().transactions.committed.Value(), before + 1);
  EXPECT_FALSE(committer_.Enter(Clock::now()));  // shut until the next one is begun

  // The next transaction holds only what came after.
  committer_.Open();
  Handle(*b_, 8);
  EXPECT_EQ(End(), Ending::kCommitted);
  // Partition 0 took nothing this time; its span was cleared by the first commit and must not be
  // sent again.
  ASSERT_EQ(control_.committed.size(), 1U);
  EXPECT_EQ(control_.committed[0].partition, 1);
  EXPECT_EQ(control_.committed[0].first, 8);
  EXPECT_EQ(control_.calls, (std::vector<std::string>{"begin", "commit", "begin", "commit"}));
}

// An empty End leaves the transaction begun and restarts its interval, so the second Open only
// lifts the gate. That is why the log holds a single begin for two rounds.
TEST_F(CommitterTest, ATransactionWithoutRecordsIsNeitherSentNorBegunAgain) {
  committer_.Open();
  now_ += 1s;
  ASSERT_TRUE(committer_.Due());
  EXPECT_EQ(End(), Ending::kEmpty);
  EXPECT_FALSE(committer_.Due());  // its interval starts again
  committer_.Open();
  Handle(*a_, 3);
  now_ += 1s;
  EXPECT_EQ(End(), Ending::kCommitted);
  EXPECT_EQ(control_.calls, (std::vector<std::string>{"begin", "commit"}));
}

TEST_F(CommitterTest, AnAbortHandsBackTheSpansAndBacksOffMoreWhileAbortsFollowEachOther) {
  control_.commit = kAbortable;
  const uint64_t before = metrics::Service().transactions.aborted.Value();
  // Doubling from 250 gives 500 and then 1000, which the fixture's backoffMax cuts to 600.
  const std::vector<std::chrono::milliseconds> backoffs{250ms, 500ms, 600ms};
  int64_t offset = 40;
  for (const auto backoff : backoffs) {
    committer_.Open();
    // The same two offsets come back in each round, as they would after the partition was rewound.
    Handle(*a_, offset);
    Handle(*a_, offset + 1);
    ASSERT_EQ(End(), Ending::kAborted);
    ASSERT_EQ(rewind_.size(), 1U);
    EXPECT_EQ(rewind_[0].first, offset);  // read again from the first record it held
    // Nothing is read during the back-off.
    now_ += backoff - 1ms;
    // One millisecond before the back-off ends, Open must return without calling Begin, and the
    // gate stays shut.
    committer_.Open();
    EXPECT_FALSE(committer_.Enter(Clock::now())) << backoff.count();
    now_ += 1ms;
  }
  EXPECT_EQ(metrics::Service().transactions.aborted.Value(), before + 3);

  // A commit resets the back-off.
  control_.commit.reset();
  committer_.Open();
  Handle(*a_, offset);
  EXPECT_EQ(End(), Ending::kCommitted);
  control_.commit = kAbortable;
  committer_.Open();
  Handle(*a_, offset + 1);
  EXPECT_EQ(End(), Ending::kAborted);
  // Enough only because the commit in between reset the back-off; otherwise the wait would still
  // be 600 ms.
  now_ += 250ms;
  committer_.Open();
  EXPECT_TRUE(committer_.Enter(Clock::now()));
}

// Each case fails at a different call. The expected log ends at the call that was fatal, and it is
// compared after a further Open and End, so it also shows that neither reaches the producer again.
TEST_F(CommitterTest, AFatalFailureEndsEveryLaterTransaction) {
  const struct {
    const char* label;
    TransactionStatus begin, commit, abort;
    std::vector<std::string> calls;
  } cases[] = {
      {"fenced at commit", {}, kFenced, {}, {"begin", "commit"}},
      {"abort refused", {}, kAbortable, kFenced, {"begin", "commit", "abort"}},
      {"begin refused", kFenced, {}, {}, {"begin"}},
  };
  for (const auto& c : cases) {
    FakeControl control;
    control.begin = c.begin;
    control.commit = c.commit;
    control.abort = c.abort;
    TransactionCommitter committer(control, {});
    TransactionSpan& span = committer.Track("host", 0);
    committer.Open();
    // When Begin was refused the gate never opens, so this waits its 10 ms and takes no record;
    // End must still answer kFatal, not kEmpty.
    if (auto pass = committer.Enter(Clock::now() + 10ms)) TransactionCommitter::Taken(span, 1);
    std::vector<TransactionSpan> rewind;
    EXPECT_EQ(committer.End(nullptr, Clock::now() + 1s, rewind), Ending::kFatal) << c.label;
    EXPECT_TRUE(committer.Failed()) << c.label;
    committer.Open();
    EXPECT_FALSE(committer.Enter(Clock::now())) << c.label;
    EXPECT_EQ(committer.End(nullptr, Clock::now() + 1s, rewind), Ending::kFatal) << c.label;
    EXPECT_EQ(control.calls, c.calls) << c.label;
  }
}

// The pass is held by the very thread that calls End, so the count cannot drop to zero and the 20
// ms run out. Nothing may be sent then, and offset 5 stays in the span to be committed together
// with 6.
TEST_F(CommitterTest, ARecordInHandPastTheDeadlineLeavesTheTransactionOpen) {
  committer_.Open();
  {
    auto pass = committer_.Enter(Clock::now() + 1s);
    TransactionCommitter::Taken(*a_, 5);
    EXPECT_EQ(committer_.End(nullptr, Clock::now() + 20ms, rewind_), Ending::kBusy);
    EXPECT_TRUE(control_.calls == std::vector<std::string>{"begin"});
  }
  Handle(*a_, 6);  // the gate is open again
  EXPECT_EQ(End(), Ending::kCommitted);
  EXPECT_EQ(control_.committed[0].next, 7);
}

// Partition threads hand records in while the worker commits: a commit holds exactly the records
// taken before it, whole, and the next one the rest.
TEST(CommitterConcurrencyTest, EveryRecordIsInExactlyOneCommit) {
  // Needs no lock: Begin, Commit and Abort are called from the main thread alone, which plays the
  // worker.
  FakeControl control;
  TransactionCommitter committer(control, {.interval = 0ms});
  constexpr int kPartitions = 4;
  constexpr int64_t kRecords = 2000;
  std::vector<TransactionSpan*> spans;
  for (int p = 0; p < kPartitions; ++p) spans.push_back(&committer.Track("host", p));
  committer.Open();
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kPartitions; ++p) {
    threads.emplace_back([&, p] {
      for (int64_t offset = 0; offset < kRecords;) {
        // A short wait and a retry, as the gate is often shut while the main thread commits. The
        // offset moves on only under a pass, so a failed try skips no record.
        auto pass = committer.Enter(Clock::now() + 10ms);
        if (!pass) continue;
        TransactionCommitter::Taken(*spans[static_cast<size_t>(p)], offset++);
      }
      // Counted after the last pass of this thread has been given back, so once all four are
      // counted no record is in hand.
      done.fetch_add(1);
    });
  }
  std::vector<int64_t> next(kPartitions, 0);
  std::vector<TransactionSpan> rewind;
  auto collect = [&] {
    const Ending ending = committer.End(nullptr, Clock::now() + 1s, rewind);
    ASSERT_NE(ending, Ending::kBusy);
    // After kEmpty the fake still holds the spans of an earlier commit, and checking those again
    // would fail.
    if (ending == Ending::kCommitted) {
      for (const TransactionSpan& span : control.committed) {
        const auto p = static_cast<size_t>(span.partition);
        // Each commit must start exactly where the previous one for that partition ended: a higher
        // first would be a lost record, a lower one a record committed twice.
        ASSERT_EQ(span.first, next[p]) << "partition " << p;
        next[p] = span.next;
      }
    }
    committer.Open();
  };
  while (done.load() < kPartitions) collect();
  // Picks up records taken after the last End in the loop but before the final thread was counted.
  collect();
  for (auto& t : threads) t.join();
  for (int p = 0; p < kPartitions; ++p) EXPECT_EQ(next[static_cast<size_t>(p)], kRecords);
}

}  // namespace
}  // namespace ids::kafkautil
