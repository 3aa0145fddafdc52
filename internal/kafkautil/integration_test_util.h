#pragma once

// Helpers of the tests against the local Kafka broker (scripts/kafka/kafka.sh): the broker, and
// the consume loop of a worker on a thread of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/kafkautil/consumer_group.h"
#include "internal/kafkautil/test_util.h"
#include "testsupport/kafka_broker.h"

namespace ids::kafkautil::testing {

// The broker, started on first use; without it no test here can run.
inline const testsupport::KafkaBroker& Broker() {
  const auto& broker = testsupport::KafkaBroker::Ensure();
  if (!broker.ok()) {
    ADD_FAILURE() << broker.error().message;
    std::abort();
  }
  return broker.value();
}

// How one call of Consume ended, as text for assertions.
inline std::string Describe(const Result<SessionEnd>& end) {
  if (!end.ok()) return "error: " + end.error().message;
  switch (*end) {
    case SessionEnd::kRebalance:
      return "rebalance";
    case SessionEnd::kStopped:
      return "stopped";
    case SessionEnd::kClosed:
      return "closed";
  }
  return "?";
}

// The consume loop of a worker on a thread of its own: sessions one after another until the
// group is stopped, then Close; failed sessions are retried after a short pause.
class ConsumeLoop {
 public:
  ConsumeLoop(ConsumerGroup& group, std::vector<std::string> topics)
      : group_(group), done_(finished_.get_future()) {
    thread_ = std::thread([this, topics] {
      for (;;) {
        std::string end = Describe(group_.Consume(topics));
        {
          std::lock_guard lock(mu_);
          ends_.push_back(end);
        }
        if (end == "closed") break;
        if (end == "stopped") {
          // As the worker does once its output is delivered: commit and leave.
          EXPECT_TRUE(group_.Close().ok());
          break;
        }
        if (end.starts_with("error")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      finished_.set_value();
    });
  }
  ~ConsumeLoop() {
    group_.RequestStop();
    if (thread_.joinable()) thread_.join();
  }

  // True when the loop ended within `limit`.
  bool WaitDone(std::chrono::milliseconds limit) {
    return done_.wait_for(limit) == std::future_status::ready;
  }
  // Requests the stop and gives back how every call of Consume ended.
  std::vector<std::string> Stop() {
    group_.RequestStop();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    return ends_;
  }

 private:
  ConsumerGroup& group_;
  std::promise<void> finished_;
  std::future<void> done_;
  std::mutex mu_;
  std::vector<std::string> ends_;
  std::thread thread_;
};

// The total the members made by NewGroup share, as the workers of one process do.
inline MessageTotal& SharedTotal() {
  static MessageTotal total;
  return total;
}

// A member of `group_id` whose records go to `recorder`.
inline std::unique_ptr<ConsumerGroup> NewGroup(const std::string& group_id, Recorder& recorder,
                                               const std::string& brokers = Broker().bootstrap,
                                               const kafkautil::KafkaTls& tls = {}) {
  auto group = NewKafkaConsumerGroup(
      {brokers}, 10000, group_id, recorder.Processor(),
      GroupOptions{.tls = tls, .druidTopic = "ids-druid-out", .messageTotal = &SharedTotal()});
  EXPECT_TRUE(group.ok()) << group.error().message;
  return std::move(group).value();
}

}  // namespace ids::kafkautil::testing
