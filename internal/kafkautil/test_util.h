#pragma once

// Helpers shared by the tests of this directory: settings-store values for the life of a scope,
// and a message processor that records what it is given.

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

#include "internal/config/config.h"
#include "internal/config/settings.h"
#include "internal/kafkautil/consumed_record.h"

namespace ids::kafkautil::testing {

// Sets store keys (as defaults, the layer tests own) and empties them again when it goes.
class ScopedSettings {
 public:
  ScopedSettings(std::initializer_list<std::pair<std::string, std::string>> values) {
    for (const auto& [key, value] : values) {
      config::Store().SetDefault(key, value);
      keys_.push_back(key);
    }
  }
  ~ScopedSettings() {
    for (const std::string& key : keys_) config::Store().SetDefault(key, "");
  }
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

 private:
  std::vector<std::string> keys_;
};

// TLS towards Kafka with the given files.
inline ScopedSettings KafkaTls(const std::string& key, const std::string& cert,
                               const std::string& ca) {
  return ScopedSettings{{"kafka.sslEnabled", "true"},
                        {"kafka.sslKeyFile", key},
                        {"kafka.sslCertificateFile", cert},
                        {"kafka.sslTruststoreFile", ca}};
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

// Makes `topic` the output topic of the current configuration.
inline void SetDruidTopic(const std::string& topic) {
  config::Store().SetDefault("kafka.topics.druidTopic", topic);
  config::LoadConfig();
}

}  // namespace ids::kafkautil::testing
