#pragma once

// Fakes at the record converter's seams: the inventory and the producer.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/app/server/record_converter.h"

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

}  // namespace ids::server
