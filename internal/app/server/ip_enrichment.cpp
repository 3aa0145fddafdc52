/*
 * Finds an owner for each end of an alert's flow and derives the private flags from those owners
 * and the address masks. The batch's data source decides whether both ends go through OwnerLookup
 * or one is built from the alert's own VM id. Owners must be in the record before setIsPrivateFlag
 * runs, and the address texts are moved in last because the lookups read them.
 */
#include "internal/app/server/ip_enrichment.h"

#include <array>
#include <span>
#include <string_view>
#include <utility>

#include "ids_event.pb.h"
#include "internal/utils/render.h"

namespace ids::server {
namespace {

std::string AddressText(const wire::Opt<wire::IpAddress>& ip) {
  const wire::IpAddress& a = ip.value;
  return utils::IpText(a.ipv4.has ? std::optional<uint32_t>(a.ipv4.value) : std::nullopt,
                       a.ipv6.has ? std::optional<std::string_view>(a.ipv6.value) : std::nullopt);
}

bool IsPrivate(const models::ComputeInfoRef& owner, int32_t mask) {
  return !std::string_view(owner->MpUuid).starts_with(kFallbackPrefix) ||
         mask == EventInfo::IP_MASK_PRIVATE;
}

}  // namespace

void IpEnrichment::enrichIpInfo(const wire::Event& event, const wire::Batch& msg,
                                IdsJsonEvent& record, TimePoint start, const std::string& siteId,
                                TimePoint end, const BatchAnswers* prefetched) {
  // Kept side by side in one array so that both can be passed to Lookup as a single list.
  std::array<std::string, 2> ends{AddressText(event.source_ip_address),
                                  AddressText(event.destination_ip_address)};
  const std::string& source = ends[0];
  const std::string& destination = ends[1];

  if (needBothSrcAndDestInfo(msg)) {
    ComputeInfoMap owners = owners_.Lookup(ends, start, siteId, end, prefetched);
    // Moved out of the answer, which is dropped here; both ends may be the same address.
    models::ComputeInfoRef source_owner = owners.Take(source);
    // For equal ends the reference is copied, so this has to happen before source_owner is moved
    // into the record.
    models::ComputeInfoRef destination_owner =
        destination == source ? source_owner : owners.Take(destination);
    setComputeInfo(record, Side::Source, std::move(source_owner));
    setComputeInfo(record, Side::Destination, std::move(destination_owner));
  } else {
    const bool destination_is_local = destinationIsLocal(event);
    const Side local_side = destination_is_local ? Side::Destination : Side::Source;
    const Side remote_side = destination_is_local ? Side::Source : Side::Destination;
    const std::string& local_ip = destination_is_local ? destination : source;
    const std::string& remote_ip = destination_is_local ? source : destination;

    // The local end is never looked up; it gets the batch's site.
    setComputeInfo(record, local_side, localComputeInfo(event.vm_uuid.value, local_ip, siteId));
    ComputeInfoMap owners =
        owners_.Lookup(std::span(&remote_ip, 1), start, siteId, end, prefetched);
    setComputeInfo(record, remote_side, owners.Take(remote_ip));
  }
  // Reads both owners through their references, so it must follow both setComputeInfo calls.
  setIsPrivateFlag(event, record);
  // The texts go to the record once nothing else reads them.
  record.sourceIpAddress = std::move(ends[0]);
  record.destinationIpAddress = std::move(ends[1]);
}

bool needBothSrcAndDestInfo(const wire::Batch& msg) {
  const int32_t source = msg.ids_data_source.value;
  return source == EventInfoMsg::IDS_DATA_SOURCE_EDGE_IDS ||
         source == EventInfoMsg::IDS_DATA_SOURCE_STANDALONE_SENSOR;
}

bool destinationIsLocal(const wire::Event& event) {
  // Inbound and similar both true, or both false, make the destination local; if they differ, the
  // source is.
  return event.flow_direction_inbound.value == event.flow_dir_similar_to_attack.value;
}

// Has to choose the same ends as enrichIpInfo, or answers prefetched for these addresses would not
// be the ones it needs. Equal ends are returned twice.
std::vector<std::string> lookedUpAddresses(const wire::Event& event, const wire::Batch& msg) {
  std::string source = AddressText(event.source_ip_address);
  std::string destination = AddressText(event.destination_ip_address);
  if (needBothSrcAndDestInfo(msg)) return {std::move(source), std::move(destination)};
  return {destinationIsLocal(event) ? std::move(source) : std::move(destination)};
}

void setComputeInfo(IdsJsonEvent& record, Side side, models::ComputeInfoRef info) {
  (side == Side::Source ? record.sourceOwner : record.destinationOwner) = std::move(info);
}

void setIsPrivateFlag(const wire::Event& event, IdsJsonEvent& record) {
  record.sourceIsPrivate = IsPrivate(record.sourceOwner, event.source_ip_mask.value);
  record.destinationIsPrivate = IsPrivate(record.destinationOwner, event.dest_ip_mask.value);
}

models::ComputeInfoRef computeIpMapping(const datautil::IpComputeSiteMap& siteMap,
                                        const std::string& ip, const std::string& siteId) {
  // An address without an entry is passed on as null rows, not treated as an error here.
  const auto sites = siteMap.find(ip);
  return ownerFromRows(sites == siteMap.end() ? nullptr : &sites->second, siteId);
}

}  // namespace ids::server
