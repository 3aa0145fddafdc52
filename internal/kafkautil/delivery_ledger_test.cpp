#include "internal/kafkautil/delivery_ledger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ids::kafkautil {
namespace {

using namespace std::chrono_literals;

// Records at offsets 100, 101, ... each with a number of outputs; steps release one hold each
// (an acknowledgement, or the handler finishing) in any order, and the committable offset is
// read after every step.
struct Step {
  int record;  // index of the record
  bool abandon = false;
};

struct Case {
  std::string name;
  std::vector<int> outputs;  // per record
  std::vector<Step> steps;
  std::vector<std::optional<int64_t>> want;  // after each step
};

TEST(PartitionLedgerTest, CommitsTheEndOfTheLongestFinishedRun) {
  const std::vector<Case> cases = {
      {"in order", {1, 1}, {{0}, {0}, {1}, {1}}, {std::nullopt, 101, std::nullopt, 102}},
      {"a later record first waits behind the earlier one",
       {1, 1, 1},
       {{2}, {2}, {1}, {1}, {0}, {0}},
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 103}},
      {"records without output finish at once but wait behind earlier ones",
       {1, 0, 0, 1},
       {{1}, {2}, {3}, {0}, {0}, {3}},
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 103, 104}},
      {"the handler done first, the acknowledgements after",
       {2},
       {{0}, {0}, {0}},
       {std::nullopt, std::nullopt, 101}},
      {"an abandoned record stops the run for good",
       {0, 0, 0},
       {{0}, {1, true}, {2}},
       {101, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartitionLedger ledger("ids-alerts", 3);
    std::vector<TrackedRecord*> records;
    for (size_t i = 0; i < c.outputs.size(); ++i) {
      TrackedRecord& r = ledger.Begin(100 + static_cast<int64_t>(i));
      for (int o = 0; o < c.outputs[i]; ++o) r.Hold();
      records.push_back(&r);
    }
    ASSERT_EQ(c.steps.size(), c.want.size());
    for (size_t s = 0; s < c.steps.size(); ++s) {
      SCOPED_TRACE("step " + std::to_string(s));
      TrackedRecord& r = *records[static_cast<size_t>(c.steps[s].record)];
      if (c.steps[s].abandon) r.Abandon();
      r.Release();
      EXPECT_EQ(ledger.TakeCommittable(), c.want[s]);
    }
    EXPECT_TRUE(ledger.Settled());
  }
}

TEST(PartitionLedgerTest, WaitSettledEndsWithTheLastReleaseOrTheDeadline) {
  PartitionLedger ledger("ids-alerts", 0);
  TrackedRecord& record = ledger.Begin(7);
  EXPECT_EQ(record.Topic(), "ids-alerts");
  EXPECT_EQ(record.Partition(), 0);
  EXPECT_FALSE(ledger.WaitSettled(PartitionLedger::Clock::now() + 20ms));

  record.Hold();
  record.Release();
  std::thread acknowledger([&] {
    std::this_thread::sleep_for(20ms);
    record.Release();
  });
  EXPECT_TRUE(ledger.WaitSettled(PartitionLedger::Clock::now() + 10s));
  acknowledger.join();
  EXPECT_EQ(ledger.TakeCommittable(), 8);

  EXPECT_FALSE(record.Cancelled());
  ledger.CancelAt(PartitionLedger::Clock::now());
  EXPECT_TRUE(record.Cancelled());
}

// Room counts every record not yet committable, finished ones behind an unfinished one too: it
// comes only when the oldest is done, and an abandoned record never makes any.
TEST(PartitionLedgerTest, RoomComesWhenTheOldestRecordIsDone) {
  PartitionLedger ledger("ids-alerts", 0);
  TrackedRecord& oldest = ledger.Begin(0);
  ledger.Begin(1).Release();
  ledger.Begin(2).Release();
  EXPECT_TRUE(ledger.WaitForRoom(4, PartitionLedger::Clock::now()));
  EXPECT_FALSE(ledger.WaitForRoom(3, PartitionLedger::Clock::now() + 20ms));
  std::thread acknowledger([&] {
    std::this_thread::sleep_for(20ms);
    oldest.Release();
  });
  EXPECT_TRUE(ledger.WaitForRoom(1, PartitionLedger::Clock::now() + 10s));
  acknowledger.join();

  TrackedRecord& cut = ledger.Begin(3);
  cut.Abandon();
  cut.Release();
  ledger.Begin(4).Release();
  EXPECT_FALSE(ledger.WaitForRoom(2, PartitionLedger::Clock::now() + 20ms));
}

// Acknowledgements of many threads at once, as librdkafka's and the handlers' threads give them.
TEST(PartitionLedgerTest, ConcurrentReleasesFinishEveryRecord) {
  PartitionLedger ledger("ids-alerts", 0);
  constexpr int kRecords = 2000;
  constexpr int kOutputs = 4;
  std::vector<TrackedRecord*> records;
  for (int i = 0; i < kRecords; ++i) {
    TrackedRecord& r = ledger.Begin(i);
    for (int o = 0; o < kOutputs; ++o) r.Hold();
    records.push_back(&r);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kOutputs; ++t) {
    threads.emplace_back([&records, t] {
      // Each thread walks the records in another order.
      for (int i = 0; i < kRecords; ++i) {
        records[static_cast<size_t>(t % 2 == 0 ? i : kRecords - 1 - i)]->Release();
      }
    });
  }
  for (TrackedRecord* r : records) r->Release();
  for (auto& t : threads) t.join();
  EXPECT_TRUE(ledger.Settled());
  EXPECT_EQ(ledger.TakeCommittable(), kRecords);
}

}  // namespace
}  // namespace ids::kafkautil
