#pragma once

// The worker's membership in the consumer group of the host topic, and the record handler through
// which every record reaches the worker's processing.
//
// Threads: one ConsumerGroup belongs to one worker. Consume, Close and the destructor run on the
// worker's thread, never at the same time; librdkafka calls the rebalance handling from inside
// them, on that thread. During a session one handler thread per assigned partition runs the
// record loop; they share only the process-wide message total and the consumer handle (for
// marking). RequestStop may come from any thread.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result/result.h"
#include "internal/kafkautil/consumed_record.h"

namespace RdKafka {
class KafkaConsumer;
class Queue;
class TopicPartition;
}  // namespace RdKafka

namespace ids::kafkautil {

// Records received by all handlers of the process since it started.
uint64_t MessageTotal();

// Counts, logs and processes the records of the claimed partitions.
struct IdsDataHandler {
  messageProcessor idsProcessor;

  // Steps of one record up to marking: the total, the record line, processing for
  // `druid_topic`. A processing failure is logged here and goes no further.
  void handleRecord(const ConsumedRecord& record, const std::string& druid_topic) const;
};

// How one call of Consume ended without error.
enum class SessionEnd {
  kRebalance,  // the assignment was revoked; the next call joins the next session
  kStopped,    // a stop request ended the session (or came before one); nothing more is read,
               // and Close then commits what was marked and leaves the group
  kClosed,     // the group was closed before this call; no session ran: the worker is done
};

class ConsumerGroup {
 public:
  ~ConsumerGroup();
  ConsumerGroup(const ConsumerGroup&) = delete;
  ConsumerGroup& operator=(const ConsumerGroup&) = delete;

  // Runs one session of the group on the calling thread: subscribes to `topics` (on the first
  // call, or again after a failed session), waits for an assignment, hands the records of each
  // assigned partition to the handler on a thread per partition, and on revocation or a stop
  // request lets every thread finish its record, commits what was marked and gives the
  // partitions back. An error of the client ends the session with that error; the next call
  // joins again.
  Result<SessionEnd> Consume(const std::vector<std::string>& topics);

  // The running session (or the next one) ends once the records in hand are done; Consume then
  // returns kStopped. Safe from any thread, including a signal-handling one.
  void RequestStop();

  // Leaves the group; librdkafka commits the marked offsets on the way. Later calls do nothing.
  Status Close();

 private:
  friend Result<std::unique_ptr<ConsumerGroup>> NewKafkaConsumerGroup(
      const std::vector<std::string>& brokers, int32_t timeout_ms, const std::string& group_id,
      messageProcessor processor);
  class Rebalancer;

  struct Claim {
    std::unique_ptr<RdKafka::Queue> queue;
    std::thread thread;
  };
  using ClaimMap = std::map<std::string, std::vector<int32_t>>;

  explicit ConsumerGroup(messageProcessor processor);

  // Fails when one of `topics` does not exist on the cluster.
  Status checkTopics(const std::vector<std::string>& topics);
  void onAssign(const std::vector<RdKafka::TopicPartition*>& partitions);
  void onRevoke();
  // Stops and joins the partition threads; each finishes the record in hand.
  void stopClaims();
  // Stops the partition threads, logs the claims, commits unless closing, and gives the
  // partitions back.
  void endSession();
  void claimLoop(Claim& claim);
  void mark(const std::string& topic, int32_t partition, int64_t next_offset);

  std::unique_ptr<Rebalancer> rebalancer_;  // outlives Cg, which calls it
  std::unique_ptr<RdKafka::KafkaConsumer> Cg;
  IdsDataHandler Handler;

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
};

// Builds the consumer settings (TLS, rack id), creates the group's client for the brokers,
// joined by ",", and checks that a broker answers within the read timeout. The group is joined by
// the first Consume.
Result<std::unique_ptr<ConsumerGroup>> NewKafkaConsumerGroup(
    const std::vector<std::string>& brokers, int32_t timeout_ms, const std::string& group_id,
    messageProcessor processor);

}  // namespace ids::kafkautil
