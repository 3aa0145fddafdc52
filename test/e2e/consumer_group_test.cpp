// Several workers of one group: two workers in each of two processes split a four-partition host
// topic, and every alert comes out once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "test/e2e/e2e_support.h"

namespace ids::e2e {
namespace {

using testing::ElementsAreArray;
using testing::IsEmpty;
using testing::SizeIs;

constexpr std::chrono::seconds kWait{30};

// Sessions running now: each worker logs Setup when its session starts and Cleanup when it ends.
std::size_t RunningSessions(ServiceProcess& process) {
  return process.Count("Setup consuming session claim") -
         process.Count("Cleanup consuming session claim");
}

// Partitions of the `sessions` newest sessions of `process`, each of which must hold one.
std::set<int32_t> CurrentPartitions(ServiceProcess& process, const std::string& topic,
                                    std::size_t sessions) {
  const auto claims = SetupClaims(process, topic);
  std::set<int32_t> out;
  for (std::size_t i = claims.size() - std::min(sessions, claims.size()); i < claims.size(); ++i) {
    EXPECT_THAT(claims[i], SizeIs(1)) << "session " << i << " of " << process.OutputPath();
    out.insert(claims[i].begin(), claims[i].end());
  }
  return out;
}

TEST_F(ServiceTest, WorkersOfTwoProcessesSplitThePartitions) {
  constexpr int kPartitions = 4;
  constexpr uint32_t kBatchesPerPartition = 5;
  auto config = NewConfig(kPartitions, 1);
  ASSERT_TRUE(config.ok()) << config.error().message;
  config->num_thread = 2;
  ServiceProcess* first = Start(*config, "first");
  ASSERT_NE(first, nullptr);
  ServiceProcess* second = Start(*config, "second");
  ASSERT_NE(second, nullptr);
  // With all four members in one generation, each holds one partition. With the eager protocol
  // no member's session runs while a rebalance is pending, so four running sessions mean that the
  // last rebalance is done.
  ASSERT_TRUE(
      WaitUntil([&] { return RunningSessions(*first) == 2 && RunningSessions(*second) == 2; },
                std::chrono::seconds(45)));
  const auto first_partitions = CurrentPartitions(*first, config->host_topic, 2);
  const auto second_partitions = CurrentPartitions(*second, config->host_topic, 2);
  std::set<int32_t> all = first_partitions;
  all.insert(second_partitions.begin(), second_partitions.end());
  EXPECT_EQ(all, (std::set<int32_t>{0, 1, 2, 3}));

  std::vector<std::pair<int32_t, std::string>> batches;
  for (uint32_t b = 0; b < kPartitions * kBatchesPerPartition; ++b) {
    batches.emplace_back(static_cast<int32_t>(b % kPartitions),
                         NumberedBatch(1 + 2 * b, 2).SerializeAsString());
  }
  ASSERT_TRUE(ProduceToPartitions(Broker().Plaintext(), config->host_topic, batches, kWait).ok());
  ASSERT_TRUE(WaitUntil(
      [&] {
        return first->Count("Processed 2 events") + second->Count("Processed 2 events") ==
               batches.size();
      },
      kWait));
  EXPECT_EQ(first->Stop(kStopTimeout), ExitStatus::Exited(0));
  EXPECT_EQ(second->Stop(kStopTimeout), ExitStatus::Exited(0));

  for (auto [process, partitions] :
       {std::pair{first, first_partitions}, std::pair{second, second_partitions}}) {
    const auto received = Received(*process);
    std::set<int32_t> seen;
    uint64_t max_total = 0;
    for (const auto& line : received) {
      seen.insert(line.partition);
      max_total = std::max(max_total, line.total);
    }
    // Both workers of the process handled their own partition; the total counts both.
    EXPECT_EQ(seen, partitions) << process->OutputPath();
    EXPECT_THAT(received, SizeIs(2 * kBatchesPerPartition)) << process->OutputPath();
    EXPECT_EQ(max_total, received.size()) << process->OutputPath();
    EXPECT_THAT(process->Lines("Error "), IsEmpty());
  }
  auto out = ReadTopic(Broker().Plaintext(), config->druid_topic, kWait);
  ASSERT_TRUE(out.ok()) << out.error().message;
  auto ids = SignatureIds(Values(*out));
  ASSERT_TRUE(ids.ok()) << ids.error().message;
  std::sort(ids->begin(), ids->end());
  EXPECT_THAT(*ids, ElementsAreArray(IdRange(1, 2 * kPartitions * kBatchesPerPartition)));
}

}  // namespace
}  // namespace ids::e2e
