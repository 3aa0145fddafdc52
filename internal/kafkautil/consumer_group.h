#pragma once

// The worker's membership in the consumer group of the host topic, and the record handler through
// which every record reaches the worker's processing.
//
// Offsets follow delivery: each partition has a ledger of the records taken from it, and only the
// end of the longest run of records whose output the broker has acknowledged is stored for the
// once-a-second commit. A revocation or a stop waits (bounded) for the output in flight and
// commits before the partitions go.
//
// Threads: one ConsumerGroup belongs to one worker. Consume, Close and the destructor run on the
// worker's thread, never at the same time; librdkafka calls the rebalance handling from inside
// them, on that thread. During a session one handler thread per assigned partition runs the
// record loop; they share only the process-wide message total and the consumer handle (for
// storing offsets). The producer's delivery reports release records of the ledgers, so the
// group, which keeps its ledgers, must outlive the producer's Close. RequestStop may come from
// any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result/result.h"
#include "internal/kafkautil/consumed_record.h"
#include "internal/kafkautil/delivery_ledger.h"
#include "internal/kafkautil/kafka_tls.h"
#include "internal/kafkautil/producer_utils.h"
#include "internal/kafkautil/record_source.h"
#include "internal/kafkautil/transactions.h"

namespace ids::health {
class WorkerHealth;
}  // namespace ids::health

namespace ids::metrics {
class Counter;
}  // namespace ids::metrics

namespace RdKafka {
class KafkaConsumer;
class Queue;
class TopicPartition;
}  // namespace RdKafka

namespace ids::kafkautil {

class ClientEvents;
class CommitReports;

// Records received by the handlers that share it: the process entry makes one for all workers.
class MessageTotal {
 public:
  // Counts one record; the total after it.
  uint64_t Add() { return total_.fetch_add(1) + 1; }
  uint64_t Read() const { return total_.load(); }

 private:
  std::atomic<uint64_t> total_{0};
};

// Counts, logs and processes the records of the claimed partitions.
struct IdsDataHandler {
  messageProcessor idsProcessor;
  // Where a record that cannot be handled is copied; null: it is only logged.
  ProducerUtils* deadLetters = nullptr;
  // The total the record lines show.
  MessageTotal* total = nullptr;

  // Steps of one record up to its release: the total, the record line, processing for
  // `druid_topic`. A processing failure is logged here and, unless the record's output was cut
  // short, the record is copied to the dead-letter topic.
  void handleRecord(const ConsumedRecord& record, const std::string& druid_topic) const;
};

struct GroupOptions {
  KafkaTls tls{};
  // Asked once, after the TLS material is read, for the rack id; empty or none: no rack id.
  std::function<std::string()> rackId{};
  // The topic that processing writes to, handed to every call of the processor.
  std::string druidTopic{};
  // Where records that cannot be handled are copied; null: they are only logged.
  ProducerUtils* deadLetters = nullptr;
  // How long a revocation or a stop waits for the output in flight of the partitions it ends.
  std::chrono::milliseconds handOverWait{30000};
  // How long Close waits for the group to take the last commit and the leaving, after the
  // hand-over; past it the client goes without them.
  std::chrono::milliseconds closeWait{5000};
  // Records a partition may hold begun and not yet committable; the partition takes no more
  // until the oldest of them is delivered. It bounds what a crash makes the next owner read
  // again. 0: no bound.
  size_t maxUncommitted = 0;
  // Where the worker's loop shows its turns and sessions; null: nowhere.
  health::WorkerHealth* health = nullptr;
  // The records received by all workers of the process; null: this group's alone.
  MessageTotal* messageTotal = nullptr;
  // How often librdkafka reports the partitions' lag and committed offsets to the metrics.
  std::chrono::milliseconds statisticsEvery{5000};
  // Non-null: the records are handled in the producer's transactions, which commit their input
  // offsets with their output; the group commits no offsets of its own.
  TransactionControl* transactions = nullptr;
  // How long a transaction stays open.
  std::chrono::milliseconds commitInterval{1000};
  // Non-empty: the member's group.instance.id (static membership).
  std::string groupInstanceId{};
};

class ConsumerGroup final : public RecordSource {
 public:
  ~ConsumerGroup() override;
  ConsumerGroup(const ConsumerGroup&) = delete;
  ConsumerGroup& operator=(const ConsumerGroup&) = delete;

  // Runs one session of the group on the calling thread: subscribes to `topics` (on the first
  // call, or again after a failed session), waits for an assignment, hands the records of each
  // assigned partition to the handler on a thread per partition, and on revocation lets every
  // thread finish its record, waits for their output, commits what was delivered and gives the
  // partitions back. An error of the client ends the session with that error; the next call
  // joins again.
  Result<SessionEnd> Consume(const std::vector<std::string>& topics) override;

  // The running session (or the next one) ends once the records in hand are done; Consume then
  // returns kStopped. Safe from any thread, including a signal-handling one.
  void RequestStop() override;

  // Waits for the output in flight (up to the hand-over deadline of a stop), then commits what
  // was delivered and leaves the group within the close wait. Past that the client is dropped
  // without its commit, and an error says so: the next owner reads the uncommitted records
  // again. Later calls do nothing.
  Status Close() override;

 private:
  friend Result<std::unique_ptr<ConsumerGroup>> NewKafkaConsumerGroup(
      const std::vector<std::string>& brokers, int32_t timeout_ms, const std::string& group_id,
      messageProcessor processor, const GroupOptions& options);
  class Rebalancer;
  class Statistics;

  struct Claim {
    std::unique_ptr<RdKafka::Queue> queue;
    // Replaced, while the gate is shut, when the partition is read again after an abort.
    std::atomic<PartitionLedger*> ledger = nullptr;
    metrics::Counter* consumed = nullptr;
    TransactionSpan* span = nullptr;  // in transactions only
    std::thread thread;
  };
  using ClaimMap = std::map<std::string, std::vector<int32_t>>;

  ConsumerGroup(messageProcessor processor, const GroupOptions& options);

  // Fails when one of `topics` does not exist on the cluster.
  Status checkTopics(const std::vector<std::string>& topics);
  void onAssign(const std::vector<RdKafka::TopicPartition*>& partitions);
  void onRevoke();
  // Stops and joins the partition threads; each finishes the record in hand, unless its output
  // waits for room past the hand-over deadline.
  void stopClaims();
  // Stops the partition threads, waits for their output, logs the claims, commits unless
  // closing, and gives the partitions back.
  void endSession();
  void claimLoop(Claim& claim);
  // Stores the end of the partition's delivered run for the next commit, when it moved.
  void storeDelivered(PartitionLedger& ledger);
  // Commits the open transaction once it is due, and begins the next.
  void tickTransaction();
  // Ends the open transaction by `deadline`; after an abort, the partitions still claimed are
  // read again from the first record it held.
  void endTransaction(PartitionLedger::Clock::time_point deadline);

  ClientEvents& events_;
  std::unique_ptr<Rebalancer> rebalancer_;  // outlive Cg, which calls them
  std::unique_ptr<Statistics> statistics_;
  std::unique_ptr<CommitReports> commits_;
  std::unique_ptr<RdKafka::KafkaConsumer> Cg;
  MessageTotal own_total_;  // counts when the process shares none
  IdsDataHandler Handler;
  const std::string druid_topic_;
  const std::chrono::milliseconds hand_over_wait_;
  const std::chrono::milliseconds close_wait_;
  const size_t max_uncommitted_;
  health::WorkerHealth* const health_;
  std::unique_ptr<TransactionCommitter> txn_;  // null: at-least-once

  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> stop_claims_{false};
  int metadata_timeout_ms_ = 0;  // the read timeout
  bool subscribed_ = false;
  bool closing_ = false;
  bool closed_ = false;
  bool in_session_ = false;
  std::optional<SessionEnd> session_end_;
  std::optional<Error> session_error_;
  ClaimMap claim_map_;
  std::vector<std::unique_ptr<Claim>> claims_;
  // Ledgers of this session's partitions and of earlier ones whose output is still on its way.
  std::vector<std::unique_ptr<PartitionLedger>> ledgers_;
  std::optional<PartitionLedger::Clock::time_point> hand_over_deadline_;
};

// Builds the consumer settings (TLS, rack id), creates the group's client for the brokers,
// joined by ",", and checks that a broker answers within the read timeout. The group is joined by
// the first Consume.
Result<std::unique_ptr<ConsumerGroup>> NewKafkaConsumerGroup(
    const std::vector<std::string>& brokers, int32_t timeout_ms, const std::string& group_id,
    messageProcessor processor, const GroupOptions& options = {});

}  // namespace ids::kafkautil
