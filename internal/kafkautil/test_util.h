#pragma once

// Helpers shared by the tests of this directory: TLS files, and a message processor that records
// what it is given.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/kafkautil/consumed_record.h"
#include "internal/kafkautil/kafka_tls.h"

namespace ids::kafkautil::testing {

// TLS towards Kafka with the given files.
inline kafkautil::KafkaTls KafkaTls(const std::string& key, const std::string& cert,
                                    const std::string& ca) {
  return {.enabled = true, .keyFile = key, .certificateFile = cert, .truststoreFile = ca};
}

struct SeenRecord {
  std::string topic;
  int32_t partition;
  int64_t offset;
  std::string value;
  std::string output_topic;
};

// A processor that keeps a copy of every record it is given, and can answer with an error or
// wait inside a record.
class Recorder {
 public:
  explicit Recorder(Status answer = Status::Ok()) : answer_(std::move(answer)) {}

  messageProcessor Processor() {
    return [this](const ConsumedRecord& record, const std::string& topic) {
      if (before_) before_(record);
      std::lock_guard lock(mu_);
      seen_.push_back(SeenRecord{std::string(record.topic), record.partition, record.offset,
                                 std::string(record.value.begin(), record.value.end()), topic});
      cv_.notify_all();
      return answer_;
    };
  }

  // Runs on the record's thread before the record is kept.
  void SetBefore(std::function<void(const ConsumedRecord&)> before) { before_ = std::move(before); }

  // True once at least `count` records were seen, false after `limit`.
  bool WaitFor(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return seen_.size() >= count; });
  }

  std::vector<SeenRecord> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  Status answer_;
  std::function<void(const ConsumedRecord&)> before_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SeenRecord> seen_;
};

}  // namespace ids::kafkautil::testing
