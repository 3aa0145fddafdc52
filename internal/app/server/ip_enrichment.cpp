#include <string_view>

#include "ids_event.pb.h"
#include "internal/app/server/ids_server.h"
#include "internal/utils/logger.h"
#include "internal/utils/render.h"

namespace ids::server {
namespace {

constexpr std::string_view kUnknown = "UNKNOWN";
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

ComputeInfoMap IdsServer::doLookupIPsInfo(const std::vector<std::string>& ips, TimePoint start,
                                          const std::string& siteId, TimePoint end) {
  const datautil::IpComputeSiteMap siteMap = druidAccess->GetAllComputesByIps(start, end, ips);
  ComputeInfoMap result;
  for (const auto& ip : ips) {
    auto info = computeIpMapping(siteMap, ip, siteId);
    result.Set(ip, info != nullptr ? std::move(info) : getDefaultComputeInfo(ip));
  }
  return result;
}

ComputeInfoMap IdsServer::lookupIPsInfo(const std::vector<std::string>& ips, TimePoint start,
                                        const std::string& siteId, TimePoint end) {
  if (!useCache) return doLookupIPsInfo(ips, start, siteId, end);

  ComputeInfoMap result;
  std::vector<std::string> misses;
  for (const auto& ip : ips) {
    auto cached = ipComputeCache->Get(ip);
    // An owner cached for another site's batch does not answer this one.
    if (cached.ok() && (*cached)->SiteId == siteId) {
      utils::Log().Debug("use cached item. ip=%v", ip);
      result.Set(ip, std::move(cached).value());
    } else {
      misses.push_back(ip);
    }
  }
  if (misses.empty()) return result;

  const ComputeInfoMap fresh = doLookupIPsInfo(misses, start, siteId, end);
  for (const auto& ip : misses) {
    const auto& info = fresh.Find(ip);
    result.Set(ip, info);
    ipComputeCache->Put(ip, info);
  }
  return result;
}

void IdsServer::enrichIpInfo(const EventInfo& event, const EventInfoMsg& msg, IdsJsonEvent& record,
                             TimePoint start, const std::string& siteId, TimePoint end) {
  const std::string source = utils::IpToStr(&event.source_ip_address());
  const std::string destination = utils::IpToStr(&event.destination_ip_address());

  if (needBothSrcAndDestInfo(msg)) {
    const ComputeInfoMap owners = lookupIPsInfo({source, destination}, start, siteId, end);
    setComputeInfo(record, Side::Source, owners.Find(source));
    setComputeInfo(record, Side::Destination, owners.Find(destination));
  } else {
    // The alert's own VM is one end of the flow; only the other end is looked up.
    const bool destination_is_local =
        event.flow_direction_inbound() == event.flow_dir_similar_to_attack();
    const Side local_side = destination_is_local ? Side::Destination : Side::Source;
    const Side remote_side = destination_is_local ? Side::Source : Side::Destination;
    const std::string& local_ip = destination_is_local ? destination : source;
    const std::string& remote_ip = destination_is_local ? source : destination;

    std::string local_id =
        !event.vm_uuid().empty() ? event.vm_uuid() : std::string(kIpPrefix) + local_ip;
    setComputeInfo(record, local_side,
                   models::MakeComputeInfo(std::move(local_id), siteId, std::string(kVm)));
    const ComputeInfoMap owners = lookupIPsInfo({remote_ip}, start, siteId, end);
    setComputeInfo(record, remote_side, owners.Find(remote_ip));
  }
  setIsPrivateFlag(event, record);
}

}  // namespace ids::server
