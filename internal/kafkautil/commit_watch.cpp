#include "internal/kafkautil/commit_watch.h"

#include "internal/metrics/service_metrics.h"
#include "internal/utils/logger.h"

namespace ids::kafkautil {

void CommitReports::offset_commit_cb(RdKafka::ErrorCode err,
                                     std::vector<RdKafka::TopicPartition*>& offsets) {
  // Nothing was stored since the last commit, so nothing was sent.
  if (err == RdKafka::ERR__NO_OFFSET) return;
  // librdkafka may refuse single partitions of a commit that went through as a whole.
  RdKafka::ErrorCode cause = err;
  std::string refused;
  for (const RdKafka::TopicPartition* p : offsets) {
    if (p->err() == RdKafka::ERR_NO_ERROR) continue;
    if (cause == RdKafka::ERR_NO_ERROR) cause = p->err();
    if (!refused.empty()) refused += ", ";
    refused +=
        p->topic() + " [" + std::to_string(p->partition()) + "] at " + std::to_string(p->offset());
  }
  if (cause == RdKafka::ERR_NO_ERROR) {
    if (failures_ > 0) {
      utils::Log().Info("Committing offsets recovered after %d failed commits", failures_);
      failures_ = 0;
    }
    return;
  }
  metrics::Service().commitFailures.Inc();
  if (failures_++ > 0) return;
  std::string text = RdKafka::err2str(cause);
  if (!refused.empty()) text += " (" + refused + ")";
  utils::Log().Error("Error committing offsets: %v", Error{std::move(text)});
}

CommitPending::CommitPending(clock::SteadyNow now) : now_(std::move(now)) {}

double CommitPending::Seconds(const PartitionStatistics& partition) {
  const auto now = now_();
  auto [it, first] = partitions_.try_emplace({partition.topic, partition.partition},
                                             Progress{partition.committedOffset, now});
  Progress& progress = it->second;
  // A stored offset behind the committed one waits, too: after the committed offset was reset
  // to an older one, librdkafka's periodic commits skip the partition until the stored offset
  // passes it again.
  const bool waiting =
      partition.storedOffset >= 0 && partition.storedOffset != partition.committedOffset;
  if (!waiting || partition.committedOffset != progress.committed) {
    progress = Progress{partition.committedOffset, now};
  }
  if (!waiting) return 0;
  return std::chrono::duration<double>(now - progress.since).count();
}

void CommitPending::Forget(const std::string& topic, int32_t partition) {
  partitions_.erase({topic, partition});
}

}  // namespace ids::kafkautil
