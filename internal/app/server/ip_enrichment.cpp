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

bool IsPrivate(const models::ComputeInfoRef& owner, int32_t mask) {
  return !std::string_view(owner->MpUuid).starts_with(kIpPrefix) ||
         mask == EventInfo::IP_MASK_PRIVATE;
}

}  // namespace

bool needBothSrcAndDestInfo(const EventInfoMsg& msg) {
  const int32_t source = msg.ids_data_source();
  return source == EventInfoMsg::IDS_DATA_SOURCE_EDGE_IDS ||
         source == EventInfoMsg::IDS_DATA_SOURCE_STANDALONE_SENSOR;
}

bool destinationIsLocal(const EventInfo& event) {
  return event.flow_direction_inbound() == event.flow_dir_similar_to_attack();
}

std::vector<std::string> lookedUpAddresses(const EventInfo& event, const EventInfoMsg& msg) {
  std::string source = utils::IpToStr(&event.source_ip_address());
  std::string destination = utils::IpToStr(&event.destination_ip_address());
  if (needBothSrcAndDestInfo(msg)) return {std::move(source), std::move(destination)};
  return {destinationIsLocal(event) ? std::move(source) : std::move(destination)};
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
  return ownerFromRows(sites == siteMap.end() ? nullptr : &sites->second, siteId);
}

models::ComputeInfoRef getDefaultComputeInfo(const std::string& ip) {
  return models::MakeComputeInfo(std::string(kIpPrefix) + ip, std::string(kUnknown),
                                 std::string(kVm));
}

}  // namespace ids::server
