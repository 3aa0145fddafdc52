#pragma once

// The worker's handle on the compute inventory. One implementation talks to Druid; tests hand in
// fakes. Implementations are called by all record threads of a worker at once.

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace ids::datautil {

// Instants of the lookup interval, in UTC.
using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// One row of the address-to-compute answer.
struct IpComputeEventResult {
  std::string ConfigType;
  std::string IpAddress;
  uint64_t LatestLastModifiedTime = 0;
  std::string MpUuid;
  std::string SiteId;

  bool operator==(const IpComputeEventResult&) const = default;
};

// Address text -> site id -> the newest row of that address and site. An address may map to an
// empty inner map once validation removed all its rows.
using IpComputeSiteMap =
    std::unordered_map<std::string, std::unordered_map<std::string, IpComputeEventResult>>;

// Compute id (mp_uuid) -> its newest modification time in the interval.
using ComputeTimestamps = std::unordered_map<std::string, uint64_t>;

class DBAccessInterface {
 public:
  virtual ~DBAccessInterface() = default;

  // Owners of `ips` in [start, end]; empty on failure.
  virtual IpComputeSiteMap GetAllComputesByIps(TimePoint start, TimePoint end,
                                               const std::vector<std::string>& ips) = 0;
  // Newest modification time of each of `mp_uuids` in [start, end]; empty on failure.
  virtual ComputeTimestamps GetLatestTimestampsForCompute(const std::vector<std::string>& mp_uuids,
                                                          TimePoint start, TimePoint end) = 0;
};

}  // namespace ids::datautil
