#pragma once

// Fakes at the worker's seams: the inventory, the producer, and the consumer group with the
// producer's life around it.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/app/server/record_converter.h"
#include "internal/kafkautil/record_source.h"

namespace ids::server {

// An inventory in memory: address -> rows. Records every address list it is asked for.
class FakeInventory : public datautil::DBAccessInterface {
 public:
  struct Row {
    std::string ip, mp_uuid, site_id, config_type;
  };
  explicit FakeInventory(std::vector<Row> rows, bool down = false)
      : rows_(std::move(rows)), down_(down) {}

  datautil::IpComputeSiteMap GetAllComputesByIps(TimePoint, TimePoint,
                                                 const std::vector<std::string>& ips) override {
    std::lock_guard<std::mutex> lock(mu_);
    queries_.push_back(ips);
    datautil::IpComputeSiteMap out;
    if (down_) return out;
    for (const auto& ip : ips) {
      for (const auto& r : rows_) {
        if (r.ip == ip) out[ip][r.site_id] = {r.config_type, r.ip, 1, r.mp_uuid, r.site_id};
      }
    }
    return out;
  }
  datautil::ComputeTimestamps GetLatestTimestampsForCompute(const std::vector<std::string>&,
                                                            TimePoint, TimePoint) override {
    return {};
  }
  std::vector<std::vector<std::string>> Queries() {
    std::lock_guard<std::mutex> lock(mu_);
    return queries_;
  }

 private:
  std::vector<Row> rows_;
  bool down_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> queries_;
};

// Captures written records; fails the write numbered `fail_at` (0-based) when set.
class FakeProducer : public kafkautil::ProducerUtils {
 public:
  struct Written {
    std::string topic, value;
  };
  Status WriteIdsEventMessage(std::string_view topic, std::string_view value,
                              kafkautil::TrackedRecord*) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (fail_at_ >= 0 && writes_++ == fail_at_) return Error{"kafka: queue closed"};
    written_.push_back({std::string(topic), std::string(value)});
    return {};
  }
  // The worker never writes dead letters itself; its record handler does.
  void WriteDeadLetter(std::string_view, const Error&, kafkautil::TrackedRecord&) override {}
  void FailAt(int n) { fail_at_ = n; }
  std::vector<Written> Records() {
    std::lock_guard<std::mutex> lock(mu_);
    return written_;
  }

 private:
  std::mutex mu_;
  int fail_at_ = -1;
  int writes_ = 0;
  std::vector<Written> written_;
};

// What the worker did to its clients, in order, across all of them.
class Journal {
 public:
  void Add(std::string event) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

// A producer that takes every write and can be made to fail fatally.
class FakeSink : public kafkautil::RecordSink {
 public:
  FakeSink(Journal& journal, std::string name) : journal_(journal), name_(std::move(name)) {}
  Status WriteIdsEventMessage(std::string_view, std::string_view,
                              kafkautil::TrackedRecord*) override {
    return {};
  }
  void WriteDeadLetter(std::string_view, const Error&, kafkautil::TrackedRecord&) override {}
  Status Close() override {
    journal_.Add("close " + name_);
    return close_;
  }
  void OnFatal(std::function<void(const Error&)> handler) override {
    on_fatal_ = std::move(handler);
  }
  std::optional<Error> Fatal() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return fatal_;
  }
  kafkautil::TransactionControl* Transactions() override { return nullptr; }

  void FailFatally(const Error& cause) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      fatal_ = cause;
    }
    on_fatal_(cause);
  }
  void CloseWith(Status close) { close_ = std::move(close); }

 private:
  Journal& journal_;
  const std::string name_;
  std::function<void(const Error&)> on_fatal_;
  Status close_;
  mutable std::mutex mu_;
  std::optional<Error> fatal_;
};

// A consumer group whose sessions end as scripted; once the script is done, each session runs
// until a stop is requested.
class FakeSource : public kafkautil::RecordSource {
 public:
  enum class Session { kFails, kRebalanced };

  FakeSource(Journal& journal, std::string name, std::vector<Session> script = {})
      : journal_(journal), name_(std::move(name)), script_(std::move(script)) {}

  Result<kafkautil::SessionEnd> Consume(const std::vector<std::string>&) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (next_ < script_.size()) {
      const Session s = script_[next_++];
      if (s == Session::kFails) return Error{"kafka: brokers down"};
      return kafkautil::SessionEnd::kRebalance;
    }
    running_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return stop_; });
    running_ = false;
    return kafkautil::SessionEnd::kStopped;
  }
  void RequestStop() override {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  Status Close() override {
    journal_.Add("close " + name_);
    return close_;
  }

  // Waits until a session runs past the script.
  void AwaitRunning() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return running_; });
  }
  void CloseWith(Status close) { close_ = std::move(close); }

 private:
  Journal& journal_;
  const std::string name_;
  const std::vector<Session> script_;
  Status close_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t next_ = 0;
  bool running_ = false;
  bool stop_ = false;
};

}  // namespace ids::server
