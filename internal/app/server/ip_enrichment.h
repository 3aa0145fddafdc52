#pragma once

// The two address keys and the eight owner keys of the output record: the addresses' texts, which
// ends of the flow are looked up (both, for edge and standalone sensors; otherwise the alert's
// own VM is one end and only the other is looked up), their owners from the lookup, and whether
// each end is private.

#include <string>
#include <utility>
#include <vector>

#include "internal/app/models/compute_info.h"
#include "internal/app/server/alert_wire.h"
#include "internal/app/server/ids_json_event.h"
#include "internal/app/server/owner_lookup.h"

namespace ids::server {

class IpEnrichment {
 public:
  // `cache` is the process-wide cache, or null when caching is off; `flights` the process-wide
  // query flights, or null.
  IpEnrichment(datautil::DBAccessInterface& inventory, ttlcache::IpComputeTTLCache* cache,
               QueryFlights* flights)
      : owners_(inventory, cache, flights) {}

  // Writes both addresses, their owners and the two private flags into `record`. Never fails:
  // unknown owners get the fallback. `prefetched` holds the batch's answers fetched up front.
  void enrichIpInfo(const wire::Event& event, const wire::Batch& msg, IdsJsonEvent& record,
                    TimePoint start, const std::string& siteId, TimePoint end,
                    const BatchAnswers* prefetched = nullptr);

  // Fetches the owners of the (address, alert time) pairs of `wanted` that the cache cannot
  // serve for `siteId`, one query per alert time.
  BatchAnswers Prefetch(const std::vector<std::pair<std::string, TimePoint>>& wanted,
                        TimePoint start, const std::string& siteId) {
    return owners_.Prefetch(wanted, start, siteId);
  }

 private:
  OwnerLookup owners_;
};

bool needBothSrcAndDestInfo(const wire::Batch& msg);
// Whether the alert's own VM is the destination (when only one end is looked up).
bool destinationIsLocal(const wire::Event& event);
// The addresses of `event` that enrichment looks up: both ends, or only the remote one.
std::vector<std::string> lookedUpAddresses(const wire::Event& event, const wire::Batch& msg);
void setComputeInfo(IdsJsonEvent& record, Side side, models::ComputeInfoRef info);
// An end is private unless its owner is the fallback, or its mask says so.
void setIsPrivateFlag(const wire::Event& event, IdsJsonEvent& record);
models::ComputeInfoRef computeIpMapping(const datautil::IpComputeSiteMap& siteMap,
                                        const std::string& ip, const std::string& siteId);

}  // namespace ids::server
