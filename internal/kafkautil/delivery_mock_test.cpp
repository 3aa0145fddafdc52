// Delivery of a worker against librdkafka's mock cluster. At-least-once: the leader of the druid
// topic goes down, answers late, or the group changes while output is held. No committed offset
// may pass a record whose output the broker has not acknowledged, and once the output leader is
// back every record's output arrives. Exactly-once: the broker fails a transaction, which is
// aborted and read again, or fences the producer, which then commits nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/kafkautil/consumer_group.h"
#include "internal/kafkautil/integration_test_util.h"
#include "internal/kafkautil/mock_cluster.h"
#include "internal/kafkautil/producer.h"
#include "internal/metrics/service_metrics.h"
#include "testsupport/eventually.h"

namespace ids::kafkautil {
namespace {

using testing::ConsumeLoop;
using ::testing::Each;
using testing::kNoOffset;
using testing::MockCluster;
using ::testing::UnorderedElementsAreArray;
using testsupport::Eventually;
using namespace std::chrono_literals;

// The host topic's partitions and the group's coordinator live on one broker, the druid topic's
// partition on another, so that the output can fail alone.
constexpr int kBrokers = 3;
constexpr int32_t kHostBroker = 1;
constexpr int32_t kOutputLeader = 3;
constexpr char kHostTopic[] = "ids-host";
constexpr char kDruidTopic[] = "ids-druid";
constexpr char kGroupId[] = "ids-workers";
constexpr int32_t kHostPartitions = 4;
constexpr int kPerPartition = 5;
constexpr size_t kRecords = kHostPartitions * kPerPartition;

// One attempt of an output record before the producer sends it again.
constexpr auto kAttempt = 2s;
// Short hand-overs and closes, so that held output does not keep a test waiting for long.
constexpr auto kHandOverWait = 2s;
constexpr auto kCloseWait = 5s;
// Bounds a wait for what the cluster does within seconds; it catches a hang, not a slow run (the
// mock's group waits out a departed member's session, and the sanitizers slow everything).
constexpr auto kPatience = 60s;

// One worker as ids-server runs it: the processor of its group member writes the value of every
// record to the druid topic through its producer, tracked by the record, so the record stays
// unfinished until the broker acknowledges the output.
class Worker {
 public:
  // A non-empty `transactional_id` makes the worker's output transactional.
  static std::unique_ptr<Worker> Start(const MockCluster& cluster,
                                       std::chrono::milliseconds attempt = kAttempt,
                                       const std::string& transactional_id = "") {
    std::unique_ptr<Worker> worker(new Worker());
    auto producer = NewKafkaProducer(
        {cluster.Bootstrap()},
        ProducerOptions{.message_timeout = attempt, .transactional_id = transactional_id});
    EXPECT_TRUE(producer.ok()) << producer.error().message;
    if (!producer.ok()) return nullptr;
    worker->producer_ = std::move(producer).value();
    worker->producer_->OnFatal([w = worker.get()](const Error&) { w->fatal_.store(true); });
    Worker* w = worker.get();
    auto group = NewKafkaConsumerGroup(
        {cluster.Bootstrap()}, 10000, kGroupId,
        [w](const ConsumedRecord& record, const std::string& topic) {
          return w->process(record, topic);
        },
        GroupOptions{.druidTopic = kDruidTopic,
                     .handOverWait = kHandOverWait,
                     .closeWait = kCloseWait,
                     .transactions = worker->producer_->Transactions(),
                     .commitInterval = 200ms});
    EXPECT_TRUE(group.ok()) << group.error().message;
    if (!group.ok()) return nullptr;
    worker->group_ = std::move(group).value();
    worker->loop_ =
        std::make_unique<ConsumeLoop>(*worker->group_, std::vector<std::string>{kHostTopic});
    return worker;
  }

  // Stops as on SIGTERM: the member finishes its records, hands over, commits and leaves the
  // group, then the producer closes. Gives back how the producer's close ended.
  Status Stop() {
    const std::vector<std::string> ends = loop_->Stop();
    EXPECT_FALSE(ends.empty());
    if (!ends.empty()) {
      EXPECT_EQ(ends.back(), "stopped");
    }
    return producer_->Close();
  }

  // Records handed to the processor, counting those read again.
  size_t Handled() const {
    std::lock_guard lock(mu_);
    return handled_;
  }
  // Partition and offset of every record handled at least once.
  std::set<std::pair<int32_t, int64_t>> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int64_t InFlight() const { return producer_->InFlight(); }
  // The producer reported a fatal error.
  bool FailedFatally() const { return fatal_.load(); }

 private:
  Worker() = default;

  Status process(const ConsumedRecord& record, const std::string& topic) {
    const std::string_view value(reinterpret_cast<const char*>(record.value.data()),
                                 record.value.size());
    Status written = producer_->WriteIdsEventMessage(topic, value, record.source);
    std::lock_guard lock(mu_);
    ++handled_;
    seen_.emplace(record.partition, record.offset);
    return written;
  }

  // The group outlives the producer's close, which releases records of the group's ledgers; the
  // loop goes first, closing the group.
  std::unique_ptr<ConsumerGroup> group_;
  std::unique_ptr<Producer> producer_;
  std::unique_ptr<ConsumeLoop> loop_;

  std::atomic<bool> fatal_{false};
  mutable std::mutex mu_;
  size_t handled_ = 0;
  std::set<std::pair<int32_t, int64_t>> seen_;
};

class DeliveryMockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = MockCluster::Start(kBrokers);
    ASSERT_TRUE(started.ok()) << started.error().message;
    cluster_ = std::move(started).value();
    Status host = cluster_->CreateTopic(kHostTopic, kHostPartitions, kHostBroker);
    ASSERT_TRUE(host.ok()) << host.error().message;
    Status druid = cluster_->CreateTopic(kDruidTopic, 1, kOutputLeader);
    ASSERT_TRUE(druid.ok()) << druid.error().message;
    Status coordinator = cluster_->SetGroupCoordinator(kGroupId, kHostBroker);
    ASSERT_TRUE(coordinator.ok()) << coordinator.error().message;
    for (int32_t p = 0; p < kHostPartitions; ++p) {
      std::vector<std::string> values;
      for (int i = 0; i < kPerPartition; ++i) {
        values.push_back("p" + std::to_string(p) + "-" + std::to_string(i));
      }
      Status written = cluster_->ProduceTo(kHostTopic, p, values, 10s);
      ASSERT_TRUE(written.ok()) << written.error().message;
      inputs_.insert(inputs_.end(), values.begin(), values.end());
    }
  }

  // The group's committed offsets of the host topic; a failed request fails the test.
  std::vector<int64_t> Committed() {
    auto committed = cluster_->Committed(kGroupId, kHostTopic, kHostPartitions);
    EXPECT_TRUE(committed.ok()) << committed.error().message;
    return committed.ok() ? *committed : std::vector<int64_t>{};
  }

  // Asks for the committed offsets every 100 ms for `period`; none may have been committed.
  void ExpectNothingCommittedFor(std::chrono::milliseconds period) {
    const auto until = std::chrono::steady_clock::now() + period;
    while (std::chrono::steady_clock::now() < until) {
      const std::vector<int64_t> committed = Committed();
      ASSERT_EQ(committed.size(), static_cast<size_t>(kHostPartitions));
      ASSERT_THAT(committed, Each(kNoOffset));
      std::this_thread::sleep_for(100ms);
    }
  }

  // True once every host record is committed.
  bool WaitAllCommitted(std::chrono::milliseconds limit) {
    return Eventually(
        [&] {
          const std::vector<int64_t> committed = Committed();
          return committed.size() == static_cast<size_t>(kHostPartitions) &&
                 std::all_of(committed.begin(), committed.end(),
                             [](int64_t offset) { return offset == kPerPartition; });
        },
        limit);
  }

  std::vector<std::string> Outputs() {
    auto outputs = cluster_->ReadAll(kDruidTopic, 1, 10s);
    EXPECT_TRUE(outputs.ok()) << outputs.error().message;
    return outputs.ok() ? *outputs : std::vector<std::string>{};
  }

  std::unique_ptr<MockCluster> cluster_;
  std::vector<std::string> inputs_;
};

// The output leader is down for the whole life of the first worker: no offset is committed
// through the once-a-second commits nor by the close, and the successor delivers every record.
TEST_F(DeliveryMockTest, NothingIsCommittedWhileTheOutputLeaderIsDown) {
  ASSERT_TRUE(cluster_->SetDown(kOutputLeader).ok());
  {
    auto worker = Worker::Start(*cluster_);
    ASSERT_TRUE(worker);
    ASSERT_TRUE(Eventually([&] { return worker->Handled() == kRecords; }, kPatience))
        << worker->Handled() << " of " << kRecords << " records handled";
    // Two and a half rounds of the commit with every record handled and no output acknowledged.
    ExpectNothingCommittedFor(2500ms);
    EXPECT_EQ(worker->InFlight(), static_cast<int64_t>(kRecords));

    const Status closed = worker->Stop();
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().message,
              "kafka: Failed to deliver " + std::to_string(kRecords) + " messages.");
    // The close commits synchronously: whatever it committed is visible now.
    EXPECT_THAT(Committed(), Each(kNoOffset));
  }

  ASSERT_TRUE(cluster_->SetUp(kOutputLeader).ok());
  auto successor = Worker::Start(*cluster_);
  ASSERT_TRUE(successor);
  EXPECT_TRUE(WaitAllCommitted(kPatience)) << ::testing::PrintToString(Committed());
  EXPECT_TRUE(successor->Stop().ok());
  // The first worker's output never reached the broker: each record is there once.
  EXPECT_THAT(Outputs(), UnorderedElementsAreArray(inputs_));
}

// Every answer of the output leader comes 3 s late. While the acknowledgements are on their way
// the committed offsets stay behind them; afterwards each record's output is there once.
TEST_F(DeliveryMockTest, CommittedOffsetsWaitForLateAcknowledgements) {
  ASSERT_TRUE(cluster_->SetRtt(kOutputLeader, 3s).ok());
  const uint64_t acked_before = metrics::Service().alertsProduced.Value();
  // An attempt outlasts the late answers (connection set-up and produce), so nothing is sent
  // twice.
  auto worker = Worker::Start(*cluster_, 20s);
  ASSERT_TRUE(worker);

  bool sampled_while_late = false;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    // The offsets first: every record they cover was acknowledged before they were committed.
    const std::vector<int64_t> committed = Committed();
    const uint64_t acked = metrics::Service().alertsProduced.Value() - acked_before;
    ASSERT_EQ(committed.size(), static_cast<size_t>(kHostPartitions));
    uint64_t covered = 0;
    for (int64_t offset : committed)
      covered += offset == kNoOffset ? 0 : static_cast<uint64_t>(offset);
    // Each host record has one output record.
    ASSERT_LE(covered, acked) << ::testing::PrintToString(committed);
    if (worker->Handled() == kRecords && acked < kRecords) sampled_while_late = true;
    if (covered == kRecords) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "committed " << ::testing::PrintToString(committed) << ", " << acked << " acknowledged";
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(sampled_while_late);

  EXPECT_TRUE(worker->Stop().ok());
  // The reader's own requests need not wait.
  ASSERT_TRUE(cluster_->SetRtt(kOutputLeader, 0ms).ok());
  EXPECT_THAT(Outputs(), UnorderedElementsAreArray(inputs_));
}

// How the group changes while the output leader is down.
enum class Change {
  kSecondJoins,  // a second worker joins the first
  kFirstLeaves,  // of two workers, the first stops and its partitions go to the second
};

void PrintTo(Change change, std::ostream* os) {
  *os << (change == Change::kSecondJoins ? "a second worker joins" : "the first worker leaves");
}

class RebalanceWhileHeldTest : public DeliveryMockTest,
                               public ::testing::WithParamInterface<Change> {};

// The rebalance cannot wait for the held output: the records are read again by their next owner,
// nothing is committed meanwhile, and once the output leader is back every record's output is
// there. Records produced twice are reported, not refused.
TEST_P(RebalanceWhileHeldTest, NoRecordIsLostOnceTheOutputLeaderIsBack) {
  ASSERT_TRUE(cluster_->SetDown(kOutputLeader).ok());
  auto first = Worker::Start(*cluster_);
  ASSERT_TRUE(first);
  std::unique_ptr<Worker> second;
  if (GetParam() == Change::kSecondJoins) {
    ASSERT_TRUE(Eventually([&] { return first->Handled() == kRecords; }, kPatience));
    second = Worker::Start(*cluster_);
    ASSERT_TRUE(second);
    // The range strategy gives each half of the partitions, read again from the start.
    constexpr size_t kHalf = kRecords / 2;
    ASSERT_TRUE(Eventually(
        [&] { return second->Handled() >= kHalf && first->Handled() >= kRecords + kHalf; },
        kPatience))
        << first->Handled() << " and " << second->Handled() << " records handled, committed "
        << ::testing::PrintToString(Committed());
  } else {
    second = Worker::Start(*cluster_);
    ASSERT_TRUE(second);
    ASSERT_TRUE(Eventually(
        [&] {
          std::set<std::pair<int32_t, int64_t>> seen = first->Seen();
          seen.merge(second->Seen());
          return first->Handled() > 0 && second->Handled() > 0 && seen.size() == kRecords;
        },
        kPatience));
    const size_t held_by_second = second->Handled();
    const Status closed = first->Stop();
    ASSERT_FALSE(closed.ok());
    // Every output the leaving worker wrote is dropped uncommitted.
    EXPECT_EQ(closed.error().message,
              "kafka: Failed to deliver " + std::to_string(first->Handled()) + " messages.");
    // The survivor takes every partition and reads it again from the start.
    ASSERT_TRUE(
        Eventually([&] { return second->Handled() >= held_by_second + kRecords; }, kPatience))
        << second->Handled() << " records handled by the survivor, committed "
        << ::testing::PrintToString(Committed());
  }
  EXPECT_THAT(Committed(), Each(kNoOffset));

  ASSERT_TRUE(cluster_->SetUp(kOutputLeader).ok());
  EXPECT_TRUE(WaitAllCommitted(kPatience)) << ::testing::PrintToString(Committed());
  if (GetParam() == Change::kSecondJoins) {
    EXPECT_TRUE(first->Stop().ok());
  }
  EXPECT_TRUE(second->Stop().ok());

  const std::vector<std::string> outputs = Outputs();
  std::map<std::string, int> copies;
  for (const std::string& value : outputs) ++copies[value];
  const std::set<std::string> distinct(inputs_.begin(), inputs_.end());
  std::set<std::string> delivered;
  for (const auto& [value, n] : copies) delivered.insert(value);
  EXPECT_EQ(delivered, distinct);
  const size_t duplicates = outputs.size() - delivered.size();
  RecordProperty("duplicates", static_cast<int>(duplicates));
  std::cout << "Output records produced twice: " << duplicates << " of " << outputs.size() << "\n";
}

INSTANTIATE_TEST_SUITE_P(Membership, RebalanceWhileHeldTest,
                         ::testing::Values(Change::kSecondJoins, Change::kFirstLeaves),
                         [](const ::testing::TestParamInfo<Change>& param) {
                           return param.param == Change::kSecondJoins ? "SecondJoins"
                                                                      : "FirstLeaves";
                         });

// A stop right after the group's coordinator comes back from seconds away: the member reaches it
// again at once, commits and leaves within the close's wait, and its successor reads nothing twice.
TEST_F(DeliveryMockTest, AStopRightAfterTheCoordinatorReturnsCommitsAndLeaves) {
  {
    auto worker = Worker::Start(*cluster_);
    ASSERT_TRUE(worker);
    ASSERT_TRUE(WaitAllCommitted(kPatience)) << ::testing::PrintToString(Committed());
    ASSERT_TRUE(cluster_->SetDown(kHostBroker).ok());
    // Long enough for the client's reconnection back-off to grow past the close's wait, short of
    // the session time-out.
    std::this_thread::sleep_for(7s);
    ASSERT_TRUE(cluster_->SetUp(kHostBroker).ok());
    EXPECT_TRUE(worker->Stop().ok());  // the group's close is checked by the loop
  }
  auto successor = Worker::Start(*cluster_);
  ASSERT_TRUE(successor);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(successor->Handled(), 0u);
  EXPECT_TRUE(successor->Stop().ok());
}

// A produce request refused for good fails the open transaction: it is aborted, its records are
// read again from the first one it held, and a later transaction commits them. (The mock's
// coordinator does not show offsets committed in transactions to other clients.)
TEST_F(DeliveryMockTest, AFailedTransactionIsAbortedAndItsRecordsReadAgain) {
  const uint64_t aborted = metrics::Service().transactions.aborted.Value();
  const uint64_t committed = metrics::Service().transactions.committed.Value();
  cluster_->AnswerProduce({RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED});
  auto worker = Worker::Start(*cluster_, kAttempt, "ids-workers-mock-0");
  ASSERT_TRUE(worker);
  EXPECT_TRUE(Eventually(
      [&] { return metrics::Service().transactions.committed.Value() > committed; }, kPatience));
  EXPECT_GT(metrics::Service().transactions.aborted.Value(), aborted);
  EXPECT_GT(worker->Handled(), kRecords);  // the aborted ones twice
  EXPECT_EQ(worker->Seen().size(), kRecords);
  EXPECT_FALSE(worker->FailedFatally());
  EXPECT_TRUE(worker->Stop().ok());
}

// A fenced producer is told at its commit: the worker hears of it as a fatal error, and its
// transaction is not counted as committed.
TEST_F(DeliveryMockTest, AFencedProducerEndsItsTransactionsAndReportsIt) {
  const uint64_t committed = metrics::Service().transactions.committed.Value();
  cluster_->Answer(26 /* EndTxn */, {RD_KAFKA_RESP_ERR_PRODUCER_FENCED});
  auto worker = Worker::Start(*cluster_, kAttempt, "ids-workers-mock-1");
  ASSERT_TRUE(worker);
  EXPECT_TRUE(Eventually([&] { return worker->FailedFatally(); }, kPatience));
  EXPECT_EQ(metrics::Service().transactions.committed.Value(), committed);
  (void)worker->Stop();
}

}  // namespace
}  // namespace ids::kafkautil
