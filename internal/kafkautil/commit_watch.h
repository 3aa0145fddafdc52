#pragma once

// How the consumer's offset commits fare: the results librdkafka reports for each commit, and how
// long the committed offset of each partition has stood behind what was stored for it.

#include <librdkafka/rdkafkacpp.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/clock/clock.h"
#include "internal/kafkautil/client_statistics.h"

namespace ids::kafkautil {

// librdkafka hands it the result of every commit, the once-a-second ones included, from inside
// consume() and close() on the worker's thread. A run of failed commits writes one ERROR line at
// its first failure and one INFO line at the first success after it; every failure is counted.
class CommitReports final : public RdKafka::OffsetCommitCb {
 public:
  void offset_commit_cb(RdKafka::ErrorCode err,
                        std::vector<RdKafka::TopicPartition*>& offsets) override;

 private:
  uint64_t failures_ = 0;  // failed commits since the last success
};

// From successive readings of librdkafka's statistics: for each partition, the seconds since its
// committed offset last moved or caught up with the stored offset, while a stored offset waits to
// be committed; 0 while none waits. Commits run once a second, so anything beyond a few seconds
// means they fail, or that librdkafka holds back a stored offset behind the committed one: its
// periodic commits go only forwards, so after a committed offset past the end was reset to the
// oldest, the partition is committed only when it is given up.
class CommitPending {
 public:
  explicit CommitPending(clock::SteadyNow now = std::chrono::steady_clock::now);

  // The seconds of `partition` at this reading.
  double Seconds(const PartitionStatistics& partition);
  // Drops a partition that went elsewhere.
  void Forget(const std::string& topic, int32_t partition);

 private:
  struct Progress {
    int64_t committed = -1;
    std::chrono::steady_clock::time_point since;
  };

  const clock::SteadyNow now_;
  std::map<std::pair<std::string, int32_t>, Progress> partitions_;
};

}  // namespace ids::kafkautil
