#pragma once

// The worker's producer for the druid topic. A write queues the record and counts it in flight
// until the broker acknowledges it; only then is the consumed record it came from released, so
// the consumer commits nothing whose output could still be lost.
//
// Failures come in four kinds, and only one of them lets a record go without its delivery:
// - passing (time-out, no broker, leader change): the record is queued again at once, however
//   long the outage lasts;
// - the destination refuses everything (authorization, topic policy, a compacted topic, required
//   acks, record format): the record is held and sent again with a growing back-off, never
//   dead-lettered. A held record refused again after other records reached the same topic is
//   refused for what it is, and takes the next path;
// - the record's own (too large, invalid timestamp, corrupt): reported with its source offset,
//   copied to the dead-letter topic when one is set, and released;
// - fatal (the idempotent producer lost its guarantee): records in flight are abandoned, later
//   writes fail, and the owner is told so that it can start again with a fresh producer.
// Each outage writes one error line, a summary every few seconds and a line when delivery
// recovers.
//
// Threads: writes may come from every partition thread of the worker at once. A background
// thread owned by the producer serves librdkafka's delivery reports and queues failed records
// again. Flush may run beside writes; Close runs once writes have ended (the worker's clean-up).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/result/result.h"
#include "internal/kafkautil/kafka_settings.h"
#include "internal/kafkautil/kafka_tls.h"
#include "internal/kafkautil/producer_utils.h"
#include "internal/kafkautil/transactions.h"

struct rd_kafka_s;

namespace RdKafka {
class Error;
class Producer;
class Headers;
class Message;
}  // namespace RdKafka

namespace ids::kafkautil {

// How long Close serves the reports of the records it drops; they are made at once, so this only
// bounds it.
inline constexpr std::chrono::milliseconds kProducerPurgeWait{2000};

class ProducerRoster;

struct ProducerOptions {
  KafkaTls tls{};
  // How long librdkafka tries one record before it hands it back as failed; a passing failure is
  // queued again, so this bounds one attempt, not the record's life.
  std::chrono::milliseconds message_timeout{30000};
  // Records the producer may hold unacknowledged; writes wait while it holds that many. It bounds
  // the worker's memory and what is produced twice after a crash.
  int64_t max_in_flight = 30000;
  // Bytes of records the client may hold queued and unacknowledged; writes wait beyond it.
  int64_t max_in_flight_bytes = 64 << 20;
  // Where records the broker will never take, and consumed records that cannot be handled, are
  // copied; empty: nowhere.
  std::string dead_letter_topic{};
  // How often an outage is summed up in the log.
  std::chrono::milliseconds outage_summary_every{10000};
  // The topic the worker writes to, through one handle made at start. Its settings and the
  // dead-letter topic's are read then (within settings_wait): batches stay below the smaller
  // max.message.bytes, so that a size refusal always means one record too large; a single-copy
  // acknowledgement is warned about. Empty: nothing is read, and records of up to 1,000,000 bytes
  // are sent.
  std::string druid_topic{};
  std::chrono::milliseconds settings_wait{10000};
  // First and longest wait before records a destination refuses are sent again.
  std::chrono::milliseconds refusal_backoff{250};
  std::chrono::milliseconds refusal_backoff_max{10000};
  // Where the producer counts itself among the live producers of the process; null: nowhere.
  ProducerRoster* roster = nullptr;
  // Non-empty: the producer is transactional under this id. Made, it fences every earlier
  // producer with the id and aborts what they left open. Records are then written only inside a
  // transaction; one that fails is not sent again (its transaction aborts and its input is read
  // again), and one larger than its topic takes is handled as failed for good before it is sent,
  // so that it cannot fail the transaction.
  std::string transactional_id{};
  // Codec, linger and batch size of produce requests.
  ProduceBatching batching{};
};

// How long a transaction may stay open on the broker before the broker aborts it: it bounds how
// long a stalled producer holds up read_committed readers of its topics.
inline constexpr std::chrono::milliseconds kTransactionTimeout{60000};

// The log of delivery outages: the first passing failure of an outage at error level, then at
// most one summary per period with the records waiting, and one line when delivery recovers.
// Safe from any thread; the clock is the caller's.
class OutageLog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit OutageLog(Clock::duration summary_every) : summary_every_(summary_every) {}

  void Failed(Clock::time_point now, const Error& cause);
  void Waiting(Clock::time_point now, int64_t waiting);
  void Delivered(int64_t waiting);

 private:
  const Clock::duration summary_every_;
  std::atomic<bool> in_outage_{false};
  std::mutex mu_;
  Clock::time_point last_line_;
};

// How often a record's whole destination has refused it, and since when.
struct Refusals {
  int count = 0;
  std::chrono::steady_clock::time_point first{};
};

class Producer final : public RecordSink, public TransactionControl {
 public:
  ~Producer() override;
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  Status WriteIdsEventMessage(std::string_view topic, std::string_view value,
                              TrackedRecord* source) override;
  void WriteDeadLetter(std::string_view value, const Error& cause, TrackedRecord& source) override;

  // Waits until every record in flight is acknowledged or handled, at most `limit`.
  Status Flush(std::chrono::milliseconds limit);

  // Drops the records still in flight at once, abandoning their sources (whoever commits has
  // waited for them already: what is delivered after the commit is only produced twice), stops
  // the background thread and reports the dropped records as one error. Later calls do nothing.
  Status Close() override;

  // Records written and not yet acknowledged or handled.
  int64_t InFlight() const { return in_flight_.load(); }

  void OnFatal(std::function<void(const Error&)> handler) override {
    on_fatal_ = std::move(handler);
  }
  std::optional<Error> Fatal() const override;
  TransactionControl* Transactions() override {
    return options_.transactional_id.empty() ? nullptr : this;
  }

  TransactionStatus Begin() override;
  TransactionStatus Commit(const std::vector<TransactionSpan>& spans,
                           const RdKafka::ConsumerGroupMetadata* group,
                           Clock::time_point deadline) override;
  TransactionStatus Abort(Clock::time_point deadline) override;
  // When the first record of the open transaction was written; empty while it holds none.
  std::optional<Clock::time_point> OpenSince() const;

  // librdkafka's handle, for what librdkafka offers beyond this class (its test hooks).
  rd_kafka_s* Handle() const;

 private:
  friend Result<std::unique_ptr<Producer>> NewKafkaProducer(const std::vector<std::string>& brokers,
                                                            const ProducerOptions& options);
  class DeliveryReports;
  struct Retry {
    std::string topic;
    std::string value;
    std::vector<std::pair<std::string, std::string>> headers;
    TrackedRecord* source;
    Refusals refusals{};
  };
  // A topic that refuses every record, under retry_mu_.
  struct Destination {
    Clock::duration backoff{};  // zero: not refusing
    Clock::time_point next_try{};
    Clock::time_point last_delivered{};  // the end of its last refusal
  };

  explicit Producer(const ProducerOptions& options);

  // Hands one counted record to librdkafka, or to the retry list, or reports it as failed for
  // good; `headers` are taken. Only a writer's thread may wait for room in librdkafka's queue.
  void send(const std::string& topic, std::string_view value,
            std::unique_ptr<RdKafka::Headers> headers, TrackedRecord* source, bool may_wait,
            Refusals refusals = {});
  void onDelivery(RdKafka::Message& message);
  // A record that failed with `err`, on the path of its kind of failure.
  void failed(int err, const Error& failure, Retry record);
  // A delivery report's failure inside a transaction, which the transaction's commit then fails
  // on: the record is not sent again.
  void failedInTransaction(int err, const Error& failure, TrackedRecord* source);
  // Whether the record is larger than `topic` takes; such a record would fail its transaction.
  bool tooLargeFor(const std::string& topic, std::string_view value) const;
  // What a transaction call's error means; a fatal one is reported as the producer's end.
  TransactionStatus transactionFailure(const RdKafka::Error& error);
  void refused(const Error& failure, Retry record);
  void failedFatally(const Error& failure, TrackedRecord* source);
  // The producer cannot go on: later writes fail, and the owner is told once.
  void endFatally(const Error& failure);
  // A topic that refused records has taken one.
  void destinationRecovered(std::string_view topic);
  void failedForGood(const std::string& topic, std::string_view value, const Error& failure,
                     TrackedRecord* source);
  void deadLetter(std::string_view value, const std::string& cause, TrackedRecord* source);
  // One record acknowledged or handled: it leaves the count and releases its source.
  void finish(TrackedRecord* source);
  bool waitForRoom(const TrackedRecord* source);
  // The count of records in flight at which writers held at the bound go on.
  int64_t resumeMark() const;
  void sendRetries();
  void pollLoop();

  const ProducerOptions options_;
  // max.message.bytes of the druid and dead-letter topics, as read at start.
  int64_t druid_max_bytes_ = 0;
  int64_t dead_letter_max_bytes_ = 0;
  std::unique_ptr<DeliveryReports> reports_;  // outlives AsyncProducer, which calls it
  std::unique_ptr<RdKafka::Producer> AsyncProducer;
  // The druid topic's handle, made once: a write by name looks the topic up under a lock.
  std::unique_ptr<RdKafka::Topic> druid_topic_;
  OutageLog outage_;

  std::atomic<int64_t> in_flight_{0};
  std::mutex room_mu_;
  std::condition_variable room_cv_;

  std::mutex retry_mu_;
  std::vector<Retry> retries_;  // sent again at once
  std::vector<Retry> held_;     // sent again when their destination's back-off is over
  std::map<std::string, Destination, std::less<>> destinations_;
  std::atomic<int> refusing_{0};  // destinations with a back-off
  std::atomic<bool> retrying_{true};

  std::function<void(const Error&)> on_fatal_;
  mutable std::mutex fatal_mu_;
  std::optional<Error> fatal_;
  std::atomic<int64_t> dropped_{0};

  std::mutex doom_mu_;
  std::optional<Error> doomed_;  // a record of the open transaction failed
  // The first write of the open transaction, in steady-clock ticks; 0: none yet.
  std::atomic<Clock::rep> open_since_{0};
  std::atomic<bool> begun_{false};

  std::thread poller_;
  std::atomic<bool> stop_polling_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> failed_fatally_{false};
  std::mutex close_mu_;
};

// The live producers of the process, so that one gauge can sum their records in flight. Made once
// by the process entry and handed to every producer; producers join when made and leave when
// destroyed. Safe from any thread.
class ProducerRoster {
 public:
  void Join(const Producer* producer);
  void Leave(const Producer* producer);
  // Records in flight of every live producer.
  int64_t InFlight() const;
  // Seconds since the oldest open transaction holding records began taking them; 0: none.
  double OldestTransactionSeconds() const;

 private:
  mutable std::mutex mu_;
  std::set<const Producer*> live_;
};

// Builds the producer settings (TLS), reads the settings of the druid and dead-letter topics when
// a druid topic is named, and creates the producer for the brokers, joined by ",". Topic settings
// that cannot be read are warned about and the defaults kept; otherwise librdkafka connects in the
// background, so an unreachable broker shows only in delivery failures.
Result<std::unique_ptr<Producer>> NewKafkaProducer(const std::vector<std::string>& brokers,
                                                   const ProducerOptions& options = {});

}  // namespace ids::kafkautil
