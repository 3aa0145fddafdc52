#pragma once

// What librdkafka reports besides the answers to our own calls: its log and error events, and the
// errors it puts on the queue of a claimed partition. They reach the process log, at most one line
// per kind of report every 10 s (the next line of that kind says how many were held back), and the
// consumer's errors are counted by kind. librdkafka's notice, info and debug lines stay out.
//
// Threads: librdkafka calls the event callback from its own threads (log events) and from inside
// poll and consume (error events), and the partition threads report the errors of their queues.
// Everything here may be called from any thread.

#include <librdkafka/rdkafkacpp.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock/clock.h"

namespace ids::kafkautil {

// A text of librdkafka fit for one log line: trailing line breaks dropped, every other control
// byte written as \xHH.
std::string ClientText(std::string_view text);

// At most one line per key in each window.
class LineLimiter {
 public:
  LineLimiter(std::chrono::steady_clock::duration window, clock::SteadyNow now);

  // Nullopt when a line of `key` is to be held back now; otherwise how many lines of `key` were
  // held back since its last line.
  std::optional<uint64_t> Admit(const std::string& key);

 private:
  struct Key {
    std::chrono::steady_clock::time_point last;
    uint64_t held = 0;
  };

  const std::chrono::steady_clock::duration window_;
  const clock::SteadyNow now_;
  std::mutex mu_;
  // Keys are error codes, librdkafka's facility names and partitions: a bounded set.
  std::map<std::string, Key> keys_;
};

class ClientEvents final : public RdKafka::EventCb {
 public:
  explicit ClientEvents(clock::SteadyNow now = std::chrono::steady_clock::now);

  // Log events of warning severity or worse become WARN and ERROR lines, error events WARN lines
  // (ERROR when fatal). An offset that librdkafka resets after the broker refused it is counted.
  void event_cb(RdKafka::Event& event) override;

  // An error that librdkafka put on the queue of a claimed partition: a WARN line, counted by
  // kind. `offset` is where it happened, when librdkafka knows.
  void PartitionError(RdKafka::ErrorCode err, std::string_view topic, int32_t partition,
                      int64_t offset, std::string_view text);

 private:
  LineLimiter limiter_;
};

// The instance of the process, which every client is given; never destroyed, since clients call
// it until they end.
ClientEvents& ProcessClientEvents();

}  // namespace ids::kafkautil
