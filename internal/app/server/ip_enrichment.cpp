#include <string_view>

#include "ids_event.pb.h"
#include "internal/app/constants/constants.h"
#include "internal/app/server/record_converter.h"
#include "internal/utils/render.h"

namespace ids::server {
namespace {

using constants::kUnknown;
constexpr std::string_view kVm = "VM";
constexpr std::string_view kIpPrefix = "IP-";

const models::ComputeInfoRef kNoInfo;

bool IsPrivate(const models::ComputeInfoRef& owner, int32_t mask) {
  return !std::string_view(owner->MpUuid).starts_with(kIpPrefix) ||
         mask == EventInfo::IP_MASK_PRIVATE;
}

}  // namespace

void ComputeInfoMap::Set(const std::string& ip, models::ComputeInfoRef info) {
  for (auto& [key, value] : entries_) {
    if (key == ip) {
      value = std::move(info);
      return;
    }
  }
  entries_.emplace_back(ip, std::move(info));
}

const models::ComputeInfoRef& ComputeInfoMap::Find(const std::string& ip) const {
  for (const auto& [key, value] : entries_) {
    if (key == ip) return value;
  }
  return kNoInfo;
}

bool needBothSrcAndDestInfo(const EventInfoMsg& msg) {
  const int32_t source = msg.ids_data_source();
  return source == EventInfoMsg::IDS_DATA_SOURCE_EDGE_IDS ||
         source == EventInfoMsg::IDS_DATA_SOURCE_STANDALONE_SENSOR;
}

void setComputeInfo(IdsJsonEvent& record, Side side, models::ComputeInfoRef info) {
  (side == Side::Source ? record.sourceOwner : record.destinationOwner) = std::move(info);
}

void setIsPrivateFlag(const EventInfo& event, IdsJsonEvent& record) {
  record.sourceIsPrivate = IsPrivate(record.sourceOwner, event.source_ip_mask());
  record.destinationIsPrivate = IsPrivate(record.destinationOwner, event.dest_ip_mask());
}

models::ComputeInfoRef computeIpMapping(const datautil::IpComputeSiteMap& siteMap,
                                        const std::string& ip, const std::string& siteId) {
  const auto sites = siteMap.find(ip);
  if (sites == siteMap.end() || sites->second.empty()) return nullptr;
  auto row = sites->second.find(siteId);
  // No row of the batch's site: an owner of another site is better than none.
  if (row == sites->second.end()) row = sites->second.begin();
  const auto& r = row->second;
  return models::MakeComputeInfo(r.MpUuid, r.SiteId, r.ConfigType);
}

models::ComputeInfoRef getDefaultComputeInfo(const std::string& ip) {
  return models::MakeComputeInfo(std::string(kIpPrefix) + ip, std::string(kUnknown),
                                 std::string(kVm));
}

}  // namespace ids::server
