// Progress across restarts: the group's committed offsets are the only state that survives, so a
// stopped and restarted service neither loses nor repeats records, including a malformed one and
// records in flight when the stop came.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "test/e2e/e2e_support.h"

namespace ids::e2e {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using testing::SizeIs;

// A ceiling, not a sleep: WaitForLines returns as soon as the lines are there, or early when the
// process ends.
constexpr std::chrono::seconds kWait{30};

// Keeps the lines in the order they were logged and does not sort or drop repeats, so an
// ElementsAre check on the result also fails on a record taken twice or out of order.
std::vector<int64_t> Offsets(const std::vector<ReceivedLine>& lines, int32_t partition) {
  std::vector<int64_t> out;
  for (const auto& line : lines) {
    if (line.partition == partition) out.push_back(line.offset);
  }
  return out;
}

// Half-open, like a committed offset: (0, 3) gives 0, 1, 2. When `from` equals `to` the result is
// empty, which fits a partition with nothing handled or nothing left.
std::vector<int64_t> OffsetRange(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t o = from; o < to; ++o) out.push_back(o);
  return out;
}

// The bad record sits at offset 0 and a good one at offset 1. The first run has to get past both,
// and the second must start at offset 2 without meeting the bad one again.
TEST_F(ServiceTest, MalformedRecordIsLoggedSkippedAndNotReadAgain) {
  auto config = NewConfig(1, 1);
  ASSERT_TRUE(config.ok()) << config.error().message;
  // Field 1 announces 255 bytes that never come.
  ASSERT_TRUE(Produce(config->host_topic,
                      {std::string("\x0a\xff\x01", 3), NumberedBatch(501, 1).SerializeAsString()})
                  .ok());
  ServiceProcess* first = Start(*config, "first");
  ASSERT_NE(first, nullptr);
  // The good record comes after the malformed one in the single partition, so its line shows that
  // the service went on after the parse error.
  ASSERT_TRUE(first->WaitForLines("Processed 1 events", 1, kWait));
  // Stop falls back to SIGKILL after the timeout, and that would show here as a signal. Exit
  // status 0 therefore also proves that SIGTERM alone ended the process in time.
  EXPECT_EQ(first->Stop(kStopTimeout), ExitStatus::Exited(0));
  EXPECT_THAT(first->Lines("Proto parsing ids-data message error"), SizeIs(1));
  EXPECT_THAT(first->Lines("Error handling ids-data."), SizeIs(1));

  ASSERT_TRUE(Produce(config->host_topic, {NumberedBatch(502, 1).SerializeAsString()}).ok());
  ServiceProcess* second = Start(*config, "second");
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(second->WaitForLines("Processed 1 events", 1, kWait));
  EXPECT_EQ(second->Stop(kStopTimeout), ExitStatus::Exited(0));
  EXPECT_THAT(second->Lines("Error handling ids-data."), IsEmpty());
  auto received = Received(*second);
  ASSERT_THAT(received, SizeIs(1));
  // Offsets 0 and 1 belong to the first run's records, so batch 502 is at 2. Had the skipped
  // record not been committed, the second run would have received more than this one line.
  EXPECT_EQ(received[0].offset, 2);
  // The output topic spans both runs, so a batch handled twice would show up here as a repeated
  // id.
  EXPECT_THAT(OutputIds(Broker(), config->druid_topic), ElementsAre(501u, 502u));
}

// Here both stops come when the service has handled all it was given, so every offset and id can
// be stated exactly.
TEST_F(ServiceTest, CommittedOffsetsSurviveARestart) {
  auto config = NewConfig(1, 1);
  ASSERT_TRUE(config.ok()) << config.error().message;
  ASSERT_TRUE(Produce(config->host_topic, {NumberedBatch(1, 2).SerializeAsString(),
                                           NumberedBatch(3, 2).SerializeAsString(),
                                           NumberedBatch(5, 2).SerializeAsString()})
                  .ok());
  ServiceProcess* first = Start(*config, "first");
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->WaitForLines("Processed 2 events", 3, kWait));
  EXPECT_EQ(first->Stop(kStopTimeout), ExitStatus::Exited(0));
  EXPECT_THAT(first->Lines("Closed consumer."), SizeIs(1));
  EXPECT_THAT(first->Lines("Closed producer."), SizeIs(1));
  EXPECT_THAT(first->Lines("Done server!"), SizeIs(1));
  auto committed = CommittedOffsets(Broker().Plaintext(), config->group_id, config->host_topic, 1,
                                    std::chrono::seconds(10));
  ASSERT_TRUE(committed.ok()) << committed.error().message;
  // A committed offset names the next record to read, not the last one handled: after records 0, 1
  // and 2 of partition 0 it is 3.
  EXPECT_EQ(*committed, (std::map<int32_t, int64_t>{{0, 3}}));

  ASSERT_TRUE(Produce(config->host_topic, {NumberedBatch(7, 2).SerializeAsString(),
                                           NumberedBatch(9, 2).SerializeAsString()})
                  .ok());
  ServiceProcess* second = Start(*config, "second");
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(second->WaitForLines("Processed 2 events", 2, kWait));
  EXPECT_EQ(second->Stop(kStopTimeout), ExitStatus::Exited(0));
  EXPECT_THAT(second->Lines("Done server!"), SizeIs(1));
  EXPECT_THAT(Offsets(Received(*second), 0), ElementsAre(3, 4));
  // Five batches of two alerts carry the ids 1 to 10. The match is exact, so it fails on a lost id
  // as well as on a repeated one.
  EXPECT_THAT(OutputIds(Broker(), config->druid_topic), ElementsAreArray(IdRange(1, 10)));
}

// Where the stop lands is not known in advance, so the expectations are computed from the
// committed offsets. The received lines, the output topic and the second run must then all agree
// with them.
TEST_F(ServiceTest, StopWhileRecordsFlowDrainsAndLosesNothing) {
  constexpr int kPartitions = 2;
  constexpr uint32_t kBatches = 200;
  constexpr uint32_t kAlerts = 4;
  auto config = NewConfig(kPartitions, 1);
  ASSERT_TRUE(config.ok()) << config.error().message;
  config->cache_enabled = false;  // every alert asks Druid: records take a while
  std::vector<std::pair<int32_t, std::string>> batches;
  for (uint32_t b = 0; b < kBatches; ++b) {
    // Even batches go to partition 0 and odd ones to partition 1, 100 each. Batch b holds the ids
    // 1 + 4b to 4 + 4b, so batch 0 has 1 to 4, batch 199 has 797 to 800, and no id is shared.
    batches.emplace_back(static_cast<int32_t>(b % kPartitions),
                         NumberedBatch(1 + b * kAlerts, kAlerts).SerializeAsString());
  }
  ASSERT_TRUE(ProduceToPartitions(Broker().Plaintext(), config->host_topic, batches, kWait).ok());

  ServiceProcess* first = Start(*config, "first");
  ASSERT_NE(first, nullptr);
  // Forty of the 200 records are enough to have work under way while leaving plenty for the second
  // run.
  ASSERT_TRUE(first->WaitForLines("Message topic:", 40, kWait));
  EXPECT_EQ(first->Stop(kStopTimeout), ExitStatus::Exited(0));
  EXPECT_THAT(first->Lines("Done server!"), SizeIs(1));
  // Every record taken was finished.
  const auto received = Received(*first);
  EXPECT_EQ(first->Count("Processed 4 events"), received.size());
  EXPECT_THAT(first->Lines("Error "), IsEmpty());

  auto committed = CommittedOffsets(Broker().Plaintext(), config->group_id, config->host_topic,
                                    kPartitions, std::chrono::seconds(10));
  ASSERT_TRUE(committed.ok()) << committed.error().message;
  auto host = ReadTopic(Broker().Plaintext(), config->host_topic, kWait);
  ASSERT_TRUE(host.ok()) << host.error().message;
  // A clean stop commits exactly what was handled: the output is that of the committed records.
  std::vector<uint32_t> expected;
  int64_t handled = 0;
  for (const TopicRecord& record : *host) {
    // The committed offset is the first record not handled, so it is excluded too. For a partition
    // without an entry, operator[] yields 0 and none of its records count as handled.
    if (record.offset >= (*committed)[record.partition]) continue;
    ++handled;
    EventInfoMsg batch;
    ASSERT_TRUE(batch.ParseFromString(record.value));
    for (const auto& e : batch.event_info()) expected.push_back(e.signature_id());
  }
  // Records of two partitions come back in no overall id order, while ElementsAreArray compares
  // position by position.
  std::sort(expected.begin(), expected.end());
  EXPECT_THAT(OutputIds(Broker(), config->druid_topic), ElementsAreArray(expected));
  EXPECT_EQ(static_cast<size_t>(handled), received.size());
  // If all 200 batches were already done, the stop would have interrupted nothing and the second
  // run would have nothing to prove.
  ASSERT_LT(handled, static_cast<int64_t>(kBatches)) << "the stop came after the last record";
  for (int32_t p = 0; p < kPartitions; ++p) {
    // The offsets must run from 0 up to the commit without a gap: a commit of 30 requires exactly
    // 0 to 29.
    EXPECT_THAT(Offsets(received, p), ElementsAreArray(OffsetRange(0, (*committed)[p])))
        << "partition " << p;
  }

  ServiceProcess* second = Start(*config, "second");
  ASSERT_NE(second, nullptr);
  // Waits for just the remainder: with 60 batches handled before the stop, 140 lines are due.
  ASSERT_TRUE(second->WaitForLines("Processed 4 events", kBatches - static_cast<size_t>(handled),
                                   std::chrono::seconds(60)));
  EXPECT_EQ(second->Stop(kStopTimeout), ExitStatus::Exited(0));
  const auto rest = Received(*second);
  for (int32_t p = 0; p < kPartitions; ++p) {
    // Each partition holds kBatches / 2 = 100 records, so after a commit of 30 the second run must
    // receive 30 to 99, each once.
    EXPECT_THAT(Offsets(rest, p), ElementsAreArray(OffsetRange((*committed)[p], kBatches / 2)))
        << "partition " << p;
  }
  EXPECT_THAT(OutputIds(Broker(), config->druid_topic),
              ElementsAreArray(IdRange(1, kBatches * kAlerts)));
}

TEST_F(ServiceTest, StopDuringARecordFinishesItFirst) {
  auto config = NewConfig(1, 1);
  ASSERT_TRUE(config.ok()) << config.error().message;
  ASSERT_TRUE(Produce(config->host_topic, {NumberedBatch(601, 2).SerializeAsString(),
                                           NumberedBatch(603, 2).SerializeAsString()})
                  .ok());
  // The first owner lookup hangs for a while, so the stop finds the first record in hand.
  druid_->Script({testsupport::ScriptedReply::Delayed(std::chrono::seconds(3))});
  ServiceProcess* first = Start(*config, "first");
  ASSERT_NE(first, nullptr);
  // Waits only until a record has been taken, not until it is processed, so that SIGTERM can
  // arrive during the delayed lookup.
  ASSERT_TRUE(first->WaitForLines("Message topic:", 1, kWait));
  EXPECT_EQ(first->Stop(kStopTimeout), ExitStatus::Exited(0));
  // The second record was already waiting in the topic, but must not be taken once the stop has
  // been asked for.
  EXPECT_THAT(Offsets(Received(*first), 0), ElementsAre(0));
  EXPECT_THAT(first->Lines("Processed 2 events in current msg. Total 2"), SizeIs(1));
  auto committed = CommittedOffsets(Broker().Plaintext(), config->group_id, config->host_topic, 1,
                                    std::chrono::seconds(10));
  ASSERT_TRUE(committed.ok()) << committed.error().message;
  // Record 0 was finished and committed although the stop came during its lookup. Record 1 is the
  // next to read and is left to the second run.
  EXPECT_EQ(*committed, (std::map<int32_t, int64_t>{{0, 1}}));
  EXPECT_THAT(OutputIds(Broker(), config->druid_topic), ElementsAre(601u, 602u));

  ServiceProcess* second = Start(*config, "second");
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(second->WaitForLines("Processed 2 events", 1, kWait));
  EXPECT_EQ(second->Stop(kStopTimeout), ExitStatus::Exited(0));
  EXPECT_THAT(Offsets(Received(*second), 0), ElementsAre(1));
  EXPECT_THAT(OutputIds(Broker(), config->druid_topic), ElementsAreArray(IdRange(601, 4)));
}

}  // namespace
}  // namespace ids::e2e
