/*
 * Feeds sample statistics documents to the parser and checks which partitions come out and with
 * which figures, then checks how it treats documents of an unexpected shape.
 */
#include "internal/kafkautil/client_statistics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ids::kafkautil {
namespace {

using ::testing::UnorderedElementsAre;

// The shape of librdkafka's statistics, cut down to what matters here.
constexpr char kStatistics[] = R"({
  "name": "ids-server#consumer-1", "type": "consumer", "ts": 1,
  "brokers": {"127.0.0.1:19092/1": {"name": "127.0.0.1:19092/1"}},
  "topics": {
    "ids-host": {"topic": "ids-host", "partitions": {
      "0": {"partition": 0, "desired": true, "fetch_state": "active",
            "committed_offset": 120, "stored_offset": 125, "consumer_lag": 7},
      "1": {"partition": 1, "desired": true, "fetch_state": "offset-query",
            "committed_offset": -1001, "stored_offset": -1001, "consumer_lag": -1},
      "2": {"partition": 2, "desired": false, "fetch_state": "none",
            "committed_offset": 55, "consumer_lag": 0},
      "3": {"partition": 3, "desired": false, "fetch_state": "stopping",
            "committed_offset": 9, "stored_offset": 10, "consumer_lag": 1},
      "-1": {"partition": -1, "desired": false, "fetch_state": "none",
             "committed_offset": -1001, "consumer_lag": -1}}},
    "other": {"topic": "other", "partitions": {
      "0": {"partition": 0, "desired": "yes", "fetch_state": 3, "consumer_lag": 1}}}
  }
})";

TEST(ClientStatistics, TakesThePartitionsThisClientConsumes) {
  auto partitions = AssignedPartitions(kStatistics);
  ASSERT_TRUE(partitions.ok()) << partitions.error().message;
  // The figures stand in the order lag, committed, stored. Partition 1 is kept with its -1001
  // offsets turned into -1, and partition 3 is kept because it is still stopping. Partition 2 is
  // neither desired nor fetched, -1 is not a real partition, and the one under "other" has a
  // string and a number where a boolean and a string are needed.
  EXPECT_THAT(*partitions, UnorderedElementsAre(PartitionStatistics{"ids-host", 0, 7, 120, 125},
                                                PartitionStatistics{"ids-host", 1, -1, -1, -1},
                                                PartitionStatistics{"ids-host", 3, 1, 9, 10}));
}

TEST(ClientStatistics, OddDocuments) {
  // Text that does not parse and valid JSON that is not an object both count as errors.
  EXPECT_FALSE(AssignedPartitions("").ok());
  EXPECT_FALSE(AssignedPartitions("[1]").ok());
  // Here the outer object is valid and a level below it is absent or of the wrong type, which
  // gives a successful, empty result.
  for (const char* empty : {R"({})", R"({"topics": 3})", R"({"topics": {"t": {"partitions": []}}})",
                            R"({"topics": {"t": {"partitions": {"0": 5}}}})"}) {
    auto partitions = AssignedPartitions(empty);
    ASSERT_TRUE(partitions.ok()) << empty;
    EXPECT_TRUE(partitions->empty()) << empty;
  }
}

}  // namespace
}  // namespace ids::kafkautil
