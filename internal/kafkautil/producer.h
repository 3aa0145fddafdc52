#pragma once

// The worker's producer for the druid topic. A write queues the record and counts it in flight
// until the broker acknowledges it; only then is the consumed record it came from released, so
// the consumer commits nothing whose output could still be lost.
//
// Failures: a record that failed for a passing reason (time-out, no broker, leader change) is
// queued again until the broker takes it; one outage writes one error line, a summary every few
// seconds and a line when delivery recovers. A record the broker will never take (too large,
// refused) is reported with its source offset, copied to the dead-letter topic when one is set,
// and released.
//
// Threads: writes may come from every partition thread of the worker at once. A background
// thread owned by the producer serves librdkafka's delivery reports and queues failed records
// again. Flush may run beside writes; Close runs once writes have ended (the worker's clean-up).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/result/result.h"
#include "internal/kafkautil/kafka_tls.h"
#include "internal/kafkautil/producer_utils.h"

namespace RdKafka {
class Producer;
class Headers;
class Message;
}  // namespace RdKafka

namespace ids::kafkautil {

struct ProducerOptions {
  KafkaTls tls{};
  // How long librdkafka tries one record before it hands it back as failed; a passing failure is
  // queued again, so this bounds one attempt, not the record's life.
  std::chrono::milliseconds message_timeout{30000};
  // Records the producer may hold unacknowledged; writes wait while it holds that many. It bounds
  // the worker's memory and what is produced twice after a crash.
  int64_t max_in_flight = 30000;
  // Where records the broker will never take, and consumed records that cannot be handled, are
  // copied; empty: nowhere.
  std::string dead_letter_topic{};
  // How long Close waits for records in flight before it drops them.
  std::chrono::milliseconds close_wait{30000};
  // How often an outage is summed up in the log.
  std::chrono::milliseconds outage_summary_every{10000};
};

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

class Producer final : public ProducerUtils {
 public:
  ~Producer() override;
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  Status WriteIdsEventMessage(std::string_view topic, std::string_view value,
                              TrackedRecord* source) override;
  void WriteDeadLetter(std::string_view value, const Error& cause, TrackedRecord& source) override;

  // Waits until every record in flight is acknowledged or handled, at most `limit`.
  Status Flush(std::chrono::milliseconds limit);

  // Waits for the records in flight (within the options' close_wait), then drops the rest,
  // abandoning their sources, stops the background thread and reports the dropped records as
  // one error. Later calls do nothing.
  Status Close();

  // Records written and not yet acknowledged or handled.
  int64_t InFlight() const { return in_flight_.load(); }

 private:
  friend Result<std::unique_ptr<Producer>> NewKafkaProducer(const std::vector<std::string>& brokers,
                                                            const ProducerOptions& options);
  class DeliveryReports;
  struct Retry {
    std::string topic;
    std::string value;
    std::vector<std::pair<std::string, std::string>> headers;
    TrackedRecord* source;
  };

  explicit Producer(const ProducerOptions& options);

  // Hands one counted record to librdkafka, or to the retry list, or reports it as failed for
  // good; `headers` are taken. Only a writer's thread may wait for room in librdkafka's queue.
  void send(const std::string& topic, std::string_view value,
            std::unique_ptr<RdKafka::Headers> headers, TrackedRecord* source, bool may_wait);
  void onDelivery(RdKafka::Message& message);
  // A record that failed with `err`: reported and passed when that fails for good, else kept to
  // be sent again.
  void failed(int err, const Error& failure, Retry record);
  void failedForGood(const std::string& topic, std::string_view value, const Error& failure,
                     TrackedRecord* source);
  void deadLetter(std::string_view value, const std::string& cause, TrackedRecord* source);
  // One record acknowledged or handled: it leaves the count and releases its source.
  void finish(TrackedRecord* source);
  bool waitForRoom(const TrackedRecord* source);
  void sendRetries();
  void pollLoop();

  const ProducerOptions options_;
  std::unique_ptr<DeliveryReports> reports_;  // outlives AsyncProducer, which calls it
  std::unique_ptr<RdKafka::Producer> AsyncProducer;
  OutageLog outage_;

  std::atomic<int64_t> in_flight_{0};
  std::mutex room_mu_;
  std::condition_variable room_cv_;

  std::mutex retry_mu_;
  std::vector<Retry> retries_;
  std::atomic<bool> retrying_{true};
  std::atomic<int64_t> dropped_{0};

  std::thread poller_;
  std::atomic<bool> stop_polling_{false};
  std::atomic<bool> closed_{false};
  std::mutex close_mu_;
};

// Builds the producer settings (TLS) and creates the producer for the brokers, joined by ",".
// librdkafka connects in the background, so an unreachable broker shows only in delivery
// failures.
Result<std::unique_ptr<Producer>> NewKafkaProducer(const std::vector<std::string>& brokers,
                                                   const ProducerOptions& options = {});

}  // namespace ids::kafkautil
