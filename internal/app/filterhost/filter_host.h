#pragma once

// Decides from a batch's transport-node identifier whether the batch is handled. Read once per
// worker at its start and then only read, so record threads share it without a lock.

#include <string>
#include <string_view>
#include <vector>

#include "common/result/result.h"

namespace ids::filterhost {

class FilterHost {
 public:
  FilterHost() = default;
  explicit FilterHost(std::vector<std::string> hosts) : hostList(std::move(hosts)) {}

  // True when records of this transport node are to be handled: always with an empty list,
  // otherwise only for an exact listed identifier.
  bool Filter(std::string_view tn_uuid) const;

  const std::vector<std::string>& Hosts() const { return hostList; }

 private:
  std::vector<std::string> hostList;
};

// Reads one JSON array of identifiers (or null) from `path`.
Result<FilterHost> NewFilterHostFromFile(const std::string& path);

}  // namespace ids::filterhost
