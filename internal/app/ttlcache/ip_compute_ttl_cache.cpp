#include "internal/app/ttlcache/ip_compute_ttl_cache.h"

#include <algorithm>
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
    : IpComputeTTLCache(size, ttl_seconds, 0, std::move(now)) {}

IpComputeTTLCache::IpComputeTTLCache(uint64_t size, int64_t ttl_seconds,
                                     int64_t unknown_ttl_seconds, NowFn now)
    : itemTtl(ttl_seconds),
      unknownTtl(std::max<int64_t>(unknown_ttl_seconds, 0)),
      now_(now),
      cache(size, itemTtl, &LogEviction, now),
      unknown(size, unknownTtl, nullptr, std::move(now)) {}

models::ComputeInfoRef IpComputeTTLCache::Peek(std::string_view key) const {
  auto value = cache.Peek(key);
  return value ? std::move(*value) : nullptr;
}

void IpComputeTTLCache::PutUnknown(std::string_view key) {
  if (unknownTtl.count() > 0) unknown.Put(key, now_() + unknownTtl);
}

bool IpComputeTTLCache::KnownUnknown(std::string_view key) const {
  if (unknownTtl.count() == 0) return false;
  auto until = unknown.Peek(key);
  return until && now_() < *until;
}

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

IpComputeTTLCache* initIpComputeTTLCache(uint64_t size, int64_t ttl_seconds,
                                         int64_t unknown_ttl_seconds) {
  // Lives until the process ends: record threads may use it up to the last moment.
  auto* cache = new IpComputeTTLCache(size, ttl_seconds, unknown_ttl_seconds);
  utils::Log().Info("cache created. size=%v, ttl=%vs", size, ttl_seconds);
  metrics::Service().registry.AddCallback("ids_cache_entries", "Entries in the address cache.",
                                          metrics::Type::kGauge,
                                          [cache] { return static_cast<double>(cache->Len()); });
  return cache;
}

}  // namespace

IpComputeTTLCache& GetIpComputeTTLCache(uint64_t size, int64_t ttl_seconds,
                                        int64_t unknown_ttl_seconds) {
  static std::once_flag once;
  static IpComputeTTLCache* instance = nullptr;
  std::call_once(once,
                 [&] { instance = initIpComputeTTLCache(size, ttl_seconds, unknown_ttl_seconds); });
  return *instance;
}

}  // namespace ids::ttlcache
