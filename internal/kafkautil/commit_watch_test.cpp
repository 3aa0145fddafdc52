/*
 * Checks the reporting of commit results and the measuring of how long a stored offset has waited
 * to be committed. Both classes carry state from call to call, so the tables are sequences: each
 * row depends on the rows above it and cannot be reordered. The waiting times are fed through the
 * real statistics parser in one test and by hand-built figures in the other.
 */
#include "internal/kafkautil/commit_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/metrics/service_metrics.h"
#include "testsupport/log_capture.h"

namespace ids::kafkautil {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::LogEntry;

// A partition of a commit result as librdkafka reports it, with its own error.
class Committed final : public RdKafka::TopicPartition {
 public:
  // The partition's own error defaults to none, so a row names one just where that partition was
  // refused.
  Committed(std::string topic, int partition, int64_t offset,
            RdKafka::ErrorCode err = RdKafka::ERR_NO_ERROR)
      : topic_(std::move(topic)), partition_(partition), offset_(offset), err_(err) {}

  const std::string& topic() const override { return topic_; }
  int partition() const override { return partition_; }
  int64_t offset() const override { return offset_; }
  void set_offset(int64_t offset) override { offset_ = offset; }
  RdKafka::ErrorCode err() const override { return err_; }

 private:
  std::string topic_;
  int partition_;
  int64_t offset_;
  RdKafka::ErrorCode err_;
};

TEST(CommitReports, OneErrorLinePerRunOfFailuresAndOneLineWhenItEnds) {
  struct Step {
    std::string name;
    RdKafka::ErrorCode err;
    std::vector<Committed> offsets;
    std::vector<LogEntry> want;
    uint64_t failures;  // counted by this step
  };
  const auto kTransport = RdKafka::ERR__TRANSPORT;
  // The first failure is logged with its partitions; the second is counted but silent. A commit
  // with nothing to send leaves the run of failures open, so the recovery line still says 2. In
  // "one partition refused" the commit as a whole succeeded, and the partition's own error makes
  // it a failure.
  const std::vector<Step> steps = {
      {"success", RdKafka::ERR_NO_ERROR, {{"t", 0, 5}}, {}, 0},
      {"nothing to commit", RdKafka::ERR__NO_OFFSET, {}, {}, 0},
      {"first failure",
       kTransport,
       {{"t", 0, 7, kTransport}, {"t", 1, 3, kTransport}},
       {{"ERROR",
         "Error committing offsets: Local: Broker transport failure (t [0] at 7, t [1] at 3)"}},
       1},
      {"second failure", RdKafka::ERR_NOT_COORDINATOR, {{"t", 0, 9}}, {}, 1},
      {"nothing to commit is no recovery", RdKafka::ERR__NO_OFFSET, {}, {}, 0},
      {"recovery",
       RdKafka::ERR_NO_ERROR,
       {{"t", 0, 9}},
       {{"INFO", "Committing offsets recovered after 2 failed commits"}},
       0},
      {"success again", RdKafka::ERR_NO_ERROR, {{"t", 0, 10}}, {}, 0},
      {"one partition refused",
       RdKafka::ERR_NO_ERROR,
       {{"t", 0, 11}, {"t", 1, 4, RdKafka::ERR_UNKNOWN_TOPIC_OR_PART}},
       {{"ERROR", "Error committing offsets: Broker: Unknown topic or partition (t [1] at 4)"}},
       1},
      {"recovery after one",
       RdKafka::ERR_NO_ERROR,
       {{"t", 1, 4}},
       {{"INFO", "Committing offsets recovered after 1 failed commits"}},
       0},
  };
  // One object serves all steps, since the length of a failure run is kept inside it.
  CommitReports reports;
  auto& failures = metrics::Service().commitFailures;
  // Copied because the callback wants pointers to non-const partitions. They point into this copy,
  // which lives until the end of the step.
  for (Step step : steps) {
    SCOPED_TRACE(step.name);
    std::vector<RdKafka::TopicPartition*> offsets;
    for (Committed& c : step.offsets) offsets.push_back(&c);
    LogCapture log;
    const uint64_t before = failures.Value();
    reports.offset_commit_cb(step.err, offsets);
    EXPECT_EQ(log.Entries(), step.want);
    EXPECT_EQ(failures.Value() - before, step.failures);
  }
}

// Statistics of one partition, as librdkafka writes them, with the figures that matter here.
std::string Statistics(int64_t stored, int64_t committed) {
  // Lag is left out and so reads as -1; the waiting time does not depend on it.
  return R"({"topics": {"ids-host": {"partitions": {"0": {"partition": 0, "desired": true,
            "fetch_state": "active", "stored_offset": )" +
         std::to_string(stored) + R"(, "committed_offset": )" + std::to_string(committed) + "}}}}}";
}

TEST(CommitPending, SecondsSinceTheCommittedOffsetLastMovedWhileAStoredOneWaits) {
  struct Reading {
    int seconds;  // when the statistics came
    int64_t stored;
    int64_t committed;
    double want;
  };
  // The time runs from the last reading at which nothing waited or the committed offset had moved.
  // Catching up at 15 s makes the reading at 20 s give 5; the move at 25 s restarts it, so 300 s
  // gives 275 although the stored offset kept growing. From 310 s on, the stored offset 4 lies
  // behind 90 and still counts as waiting.
  const std::vector<Reading> readings = {
      {0, -1001, -1001, 0},  // nothing stored yet
      {5, 3, -1001, 5},      // stored since the last reading, never committed
      {10, 8, -1001, 10},    // commits do not get through
      {15, 8, 8, 0},         // caught up
      {20, 20, 8, 5},        // stored since, not committed yet
      {25, 30, 20, 0},       // the commit moved
      {30, 40, 20, 5},       // stuck from here on
      {35, 50, 20, 10},      // still
      {300, 90, 20, 275},    // ...
      {305, 90, 90, 0},      // committed again
      {310, 4, 90, 5},       // reset to an older offset, which is never committed backwards
      {315, 9, 90, 10},      // still
  };
  std::chrono::steady_clock::time_point now{};
  // The clock is captured by reference, so changing the variable takes effect at the next reading.
  CommitPending pending([&] { return now; });
  for (const Reading& r : readings) {
    SCOPED_TRACE(r.seconds);
    now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(r.seconds);
    auto partitions = AssignedPartitions(Statistics(r.stored, r.committed));
    ASSERT_TRUE(partitions.ok()) << partitions.error().message;
    ASSERT_EQ(partitions->size(), 1u);
    EXPECT_EQ(pending.Seconds(partitions->front()), r.want);
  }
}

// A partition that comes back after it went elsewhere starts afresh.
TEST(CommitPending, AForgottenPartitionStartsAfresh) {
  std::chrono::steady_clock::time_point now{};
  CommitPending pending([&] { return now; });
  // Committed is 100 and stored is 110, so an offset is waiting from the first reading on.
  const PartitionStatistics stuck{"ids-host", 0, 10, 100, 110};
  EXPECT_EQ(pending.Seconds(stuck), 0);
  now += 60s;
  EXPECT_EQ(pending.Seconds(stuck), 60);
  // Partition 1 is first seen at 60 s and starts at 0, whatever partition 0 has accumulated.
  EXPECT_EQ(pending.Seconds(PartitionStatistics{"ids-host", 1, 10, 100, 110}), 0);
  pending.Forget("ids-host", 0);
  now += 5s;
  // Without the call to forget it, partition 0 would give 65 here. Partition 1 keeps its start at
  // 60 s and gives 5, so dropping one partition leaves the other alone.
  EXPECT_EQ(pending.Seconds(stuck), 0);
  EXPECT_EQ(pending.Seconds(PartitionStatistics{"ids-host", 1, 10, 100, 110}), 5);
}

}  // namespace
}  // namespace ids::kafkautil
