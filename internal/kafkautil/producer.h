#pragma once

// The worker's producer for the druid topic. Writes only queue records; librdkafka delivers them
// on its own threads, and failed deliveries come back on an error queue that later writes and
// Close read.
//
// Threads: writes may come from every partition thread of the worker at once. A background thread
// owned by the producer keeps serving librdkafka's delivery reports, which fill the error queue.
// Flush may run beside writes; Close runs once writes have ended (the worker's clean-up).

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result/result.h"
#include "internal/kafkautil/producer_utils.h"

namespace RdKafka {
class Producer;
}  // namespace RdKafka

namespace ids::kafkautil {

// The service always uses the defaults; tests of unreachable brokers shorten the waits.
struct ProducerOptions {
  // How long librdkafka keeps trying to deliver a record; its retries (3, 100 ms apart, 10 s per
  // request) fit well within it.
  std::chrono::milliseconds message_timeout{30000};
  // Records that may wait in the input queue; a write waits while it is full.
  int queue_limit = 100000;
  // How long Close waits for queued records before it drops them.
  std::chrono::milliseconds close_wait{30000};
};

class Producer final : public ProducerUtils {
 public:
  ~Producer() override;
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Queues the record (waiting while the input queue is full), then reports one earlier delivery
  // failure, if one is waiting, in the log. Fails only when this record cannot be queued, such
  // as when it is too large.
  Status WriteIdsEventMessage(std::string_view topic, std::string_view value) override;

  // Waits until every queued record is delivered or has failed, at most `limit`.
  Status Flush(std::chrono::milliseconds limit);

  // Delivers or fails what is still queued (within the options' close_wait, then drops the
  // rest), stops the background thread and reports every delivery failure that no write took,
  // dropped records included, as one error. Later calls do nothing.
  Status Close();

 private:
  friend Result<std::unique_ptr<Producer>> NewKafkaProducer(const std::vector<std::string>& brokers,
                                                            const ProducerOptions& options);
  class DeliveryErrors;

  explicit Producer(std::chrono::milliseconds close_wait);
  void pollLoop();

  std::unique_ptr<DeliveryErrors> errors_;  // outlives AsyncProducer, which calls it
  std::unique_ptr<RdKafka::Producer> AsyncProducer;
  const std::chrono::milliseconds close_wait_;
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
