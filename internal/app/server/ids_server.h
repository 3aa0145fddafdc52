#pragma once

// One pipeline worker. The fields read by record threads are set before consumption starts and
// only read afterwards; the cache and the Druid access are safe for concurrent use.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/app/models/compute_info.h"
#include "internal/app/server/ids_json_event.h"
#include "internal/app/ttlcache/ip_compute_ttl_cache.h"
#include "internal/config/config.h"
#include "internal/datautil/db_access.h"

namespace ids {
class EventInfo;
class EventInfoMsg;
}  // namespace ids

namespace ids::server {

using datautil::TimePoint;

// Owners by address text, one entry per distinct address asked for. Lookups carry one or two
// addresses, so a flat list beats a hash map.
class ComputeInfoMap {
 public:
  void Set(const std::string& ip, models::ComputeInfoRef info);
  // The owner of `ip`; null when the address was not asked for.
  const models::ComputeInfoRef& Find(const std::string& ip) const;
  size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<std::string, models::ComputeInfoRef>> entries_;
};

class IdsServer {
 public:
  // `cache` is the process-wide cache, or null when caching is off.
  IdsServer(std::shared_ptr<const config::IdsConfig> config, ttlcache::IpComputeTTLCache* cache,
            bool use_cache);

  // Writes the owners of both addresses and the two private flags into `record`. Never fails:
  // unknown owners get a fallback.
  void enrichIpInfo(const EventInfo& event, const EventInfoMsg& msg, IdsJsonEvent& record,
                    TimePoint start, const std::string& siteId, TimePoint end);

 private:
  friend class IdsServerPeer;  // tests set the Druid access

  ComputeInfoMap lookupIPsInfo(const std::vector<std::string>& ips, TimePoint start,
                               const std::string& siteId, TimePoint end);
  ComputeInfoMap doLookupIPsInfo(const std::vector<std::string>& ips, TimePoint start,
                                 const std::string& siteId, TimePoint end);

  std::unique_ptr<datautil::DBAccessInterface> druidAccess;
  ttlcache::IpComputeTTLCache* ipComputeCache;
  bool useCache;
  std::shared_ptr<const config::IdsConfig> config;
};

// Free helpers of enrichment, visible for tests.
bool needBothSrcAndDestInfo(const EventInfoMsg& msg);
void setComputeInfo(IdsJsonEvent& record, Side side, models::ComputeInfoRef info);
void setIsPrivateFlag(const EventInfo& event, IdsJsonEvent& record);
models::ComputeInfoRef computeIpMapping(const datautil::IpComputeSiteMap& siteMap,
                                        const std::string& ip, const std::string& siteId);
models::ComputeInfoRef getDefaultComputeInfo(const std::string& ip);

}  // namespace ids::server
