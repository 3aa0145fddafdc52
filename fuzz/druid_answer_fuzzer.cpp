// Druid's answers to both inventory queries: the address-to-compute answer turned into the
// address -> site -> row map, checked against the latest-timestamps answer that the second query
// gives. Bodies are arbitrary bytes; the map must keep only rows that pass the validation.
//
// Input: the address-to-compute body, then optionally a NUL byte and the latest-timestamps body.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "internal/datautil/druid_helper.h"

namespace {

using namespace ids::datautil;

// Answers the latest-timestamps query with the input's second body.
class TimestampsFromInput final : public DBAccessInterface {
 public:
  explicit TimestampsFromInput(std::string_view body) : body_(body) {}

  IpComputeSiteMap GetAllComputesByIps(TimePoint, TimePoint,
                                       const std::vector<std::string>&) override {
    return {};
  }
  ComputeTimestamps GetLatestTimestampsForCompute(const std::vector<std::string>& mpUuids,
                                                  TimePoint, TimePoint) override {
    FUZZ_CHECK(!asked_, "the latest timestamps asked for twice");
    asked_ = true;
    FUZZ_CHECK(!mpUuids.empty(), "the latest timestamps asked for no compute");
    answer = processLatestTimestampsForComputeQueryJsonResult(body_);
    return answer;
  }

  ComputeTimestamps answer;

 private:
  std::string_view body_;
  bool asked_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ids::fuzz::QuietLogger();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string_view computes = input.substr(0, split);
  const std::string_view timestamps =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  TimestampsFromInput db(timestamps);
  const IpComputeSiteMap siteMap =
      processComputesByIpsQueryJsonResult(db, computes, TimePoint{}, TimePoint{});
  for (const auto& [ip, sites] : siteMap) {
    for (const auto& [site, row] : sites) {
      FUZZ_CHECK(row.IpAddress == ip, ip + " holds a row of " + row.IpAddress);
      FUZZ_CHECK(row.SiteId == site, site + " holds a row of " + row.SiteId);
      const auto newest = db.answer.find(row.MpUuid);
      FUZZ_CHECK(newest == db.answer.end() || row.LatestLastModifiedTime >= newest->second,
                 "a row older than its compute's latest time was kept: " + row.MpUuid);
    }
  }

  // Each body as the other query's answer too.
  static_cast<void>(processLatestTimestampsForComputeQueryJsonResult(computes));
  TimestampsFromInput none(std::string_view{});
  static_cast<void>(
      processComputesByIpsQueryJsonResult(none, timestamps, TimePoint{}, TimePoint{}));
  return 0;
}
