#pragma once

// The owner of one address. Immutable once made and shared by reference between the address cache,
// lookup results and records in flight, so any thread may read it without a lock.

#include <memory>
#include <string>

namespace ids::models {

struct ComputeInfo {
  std::string MpUuid;
  std::string SiteId;
  std::string ComputeType;

  bool operator==(const ComputeInfo&) const = default;
};

using ComputeInfoRef = std::shared_ptr<const ComputeInfo>;

inline ComputeInfoRef MakeComputeInfo(std::string mp_uuid, std::string site_id,
                                      std::string compute_type) {
  return std::make_shared<const ComputeInfo>(
      ComputeInfo{std::move(mp_uuid), std::move(site_id), std::move(compute_type)});
}

}  // namespace ids::models
