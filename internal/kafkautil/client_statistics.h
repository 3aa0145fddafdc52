#pragma once

// The partition figures of librdkafka's statistics (the JSON document it emits every
// `statistics.interval.ms`), so that lag and committed offsets come from the client itself.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result/result.h"

namespace ids::kafkautil {

struct PartitionStatistics {
  std::string topic;
  int32_t partition = 0;
  // -1 where librdkafka does not know the figure (it says -1 or -1001).
  int64_t consumerLag = -1;
  int64_t committedOffset = -1;
  // The offset stored for the next commit.
  int64_t storedOffset = -1;

  bool operator==(const PartitionStatistics&) const = default;
};

// The partitions this client consumes (those it wants, or still fetches), with their figures.
Result<std::vector<PartitionStatistics>> AssignedPartitions(std::string_view statistics_json);

}  // namespace ids::kafkautil
