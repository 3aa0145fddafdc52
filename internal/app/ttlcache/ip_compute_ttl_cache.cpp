#include "internal/app/ttlcache/ip_compute_ttl_cache.h"

#include <mutex>

#include "internal/metrics/service_metrics.h"
#include "internal/utils/logger.h"

namespace ids::ttlcache {
namespace {

void LogEviction(const std::string& key, EvictionReason reason) {
  auto& log = utils::Log();
  switch (reason) {
    case EvictionReason::Deleted:
      log.Debug("Key %v evicted on deleted", key);
      break;
    case EvictionReason::CapacityReached:
      log.Debug("Key %v evicted on capacity reached", key);
      metrics::Service().cacheEvictions.capacity.Inc();
      break;
    case EvictionReason::Expired:
      log.Debug("Key %v evicted on expired", key);
      metrics::Service().cacheEvictions.expired.Inc();
      break;
  }
}

}  // namespace

IpComputeTTLCache::IpComputeTTLCache(uint64_t size, int64_t ttl_seconds, NowFn now)
    : itemTtl(ttl_seconds), cache(size, itemTtl, &LogEviction, std::move(now)) {}

void IpComputeTTLCache::Put(std::string_view key, models::ComputeInfoRef value) {
  cache.Put(key, std::move(value));
  utils::Log().Debug("Key: %v added to cache.", key);
}

Result<models::ComputeInfoRef> IpComputeTTLCache::Get(std::string_view key) {
  if (auto value = cache.Get(key)) {
    utils::Log().Debug("Key: %v retrieved from cache.", key);
    return std::move(*value);
  }
  utils::Log().Debug("Key: %v not found.", key);
  return Error{"key not found"};
}

namespace {

IpComputeTTLCache* initIpComputeTTLCache(uint64_t size, int64_t ttl_seconds) {
  // Lives until the process ends: record threads may use it up to the last moment.
  auto* cache = new IpComputeTTLCache(size, ttl_seconds);
  utils::Log().Info("cache created. size=%v, ttl=%vs", size, ttl_seconds);
  metrics::Service().registry.AddCallback("ids_cache_entries", "Entries in the address cache.",
                                          metrics::Type::kGauge,
                                          [cache] { return static_cast<double>(cache->Len()); });
  return cache;
}

}  // namespace

IpComputeTTLCache& GetIpComputeTTLCache(uint64_t size, int64_t ttl_seconds) {
  static std::once_flag once;
  static IpComputeTTLCache* instance = nullptr;
  std::call_once(once, [&] { instance = initIpComputeTTLCache(size, ttl_seconds); });
  return *instance;
}

}  // namespace ids::ttlcache
