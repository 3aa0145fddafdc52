/*
 * Keeps owner records by address in one expiring cache and, in a second one, marks for addresses
 * that were looked up without finding an owner. Reading a record through Get renews its lifetime,
 * while a mark lasts a fixed time however often it is checked. Neither cache consults the other,
 * so callers combine Get or Peek with KnownUnknown themselves. The process shares one instance,
 * made on first use.
 */
#include "internal/app/ttlcache/ip_compute_ttl_cache.h"

#include <algorithm>
#include <mutex>

#include "internal/metrics/service_metrics.h"
#include "internal/utils/logger.h"

namespace ids::ttlcache {
namespace {

// Runs on the cache's notifier thread, after the entry has already gone. The capacity and expiry
// cases also pass their eviction metric to the logger.
void LogEviction(const std::string& key, EvictionReason reason) {
  auto& log = utils::Log();
  switch (reason) {
    case EvictionReason::Deleted:
      log.Debug("Key %v evicted on deleted", key);
      break;
    case EvictionReason::CapacityReached:
      log.Debug(metrics::Service().cacheEvictions.capacity, "Key %v evicted on capacity reached",
                key);
      break;
    case EvictionReason::Expired:
      log.Debug(metrics::Service().cacheEvictions.expired, "Key %v evicted on expired", key);
      break;
  }
}

// What an entry costs beside its texts: the list node with the key and value in it, the index
// node and its bucket, and the allocator's headers.
constexpr size_t kEntryBytes = 160;
// The owner record and the control block it shares an allocation with.
constexpr size_t kOwnerBytes = sizeof(models::ComputeInfo) + 16;

}  // namespace

// A null record costs only the entry and its key: an 8-character key then weighs 160 + 8 = 168
// bytes.
size_t OwnerEntryBytes(std::string_view key, const models::ComputeInfoRef& value) {
  size_t bytes = kEntryBytes + key.size();
  if (value != nullptr) {
    bytes += kOwnerBytes + value->MpUuid.size() + value->SiteId.size() + value->ComputeType.size();
  }
  return bytes;
}

size_t UnknownEntryBytes(std::string_view key, const SteadyClock::time_point&) {
  return kEntryBytes + key.size();
}

IpComputeTTLCache::IpComputeTTLCache(uint64_t size, int64_t ttl_seconds, NowFn now)
    : IpComputeTTLCache(size, ttl_seconds, 0, std::move(now)) {}

IpComputeTTLCache::IpComputeTTLCache(uint64_t size, int64_t ttl_seconds,
                                     int64_t unknown_ttl_seconds, NowFn now)
    : IpComputeTTLCache(size, 0, ttl_seconds, unknown_ttl_seconds, std::move(now)) {}

// Both limits apply to each cache separately, so together they may hold twice as much. A negative
// lifetime for marks becomes 0, which turns them off.
IpComputeTTLCache::IpComputeTTLCache(uint64_t size, uint64_t max_bytes, int64_t ttl_seconds,
                                     int64_t unknown_ttl_seconds, NowFn now)
    : itemTtl(ttl_seconds),
      unknownTtl(std::max<int64_t>(unknown_ttl_seconds, 0)),
      now_(now),
      cache(size, max_bytes, &OwnerEntryBytes, itemTtl, &LogEviction, now),
      unknown(size, max_bytes, &UnknownEntryBytes, unknownTtl, nullptr, std::move(now)) {}

models::ComputeInfoRef IpComputeTTLCache::Peek(std::string_view key) const {
  auto value = cache.Peek(key);
  // Null stands for a missing key as well as for a stored null record.
  return value ? std::move(*value) : nullptr;
}

void IpComputeTTLCache::PutUnknown(std::string_view key) {
  // The guard matters because the cache takes a lifetime of 0 as "never expires". The deadline is
  // stored as the value, and a repeated call moves it on.
  if (unknownTtl.count() > 0) unknown.Put(key, now_() + unknownTtl);
}

bool IpComputeTTLCache::KnownUnknown(std::string_view key) const {
  if (unknownTtl.count() == 0) return false;
  auto until = unknown.Peek(key);
  // The deadline itself no longer counts: a 30 s mark set at second 100 holds before second 130,
  // not at it.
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
                                         int64_t unknown_ttl_seconds, uint64_t max_bytes) {
  // Lives until the process ends: record threads may use it up to the last moment.
  auto* cache = new IpComputeTTLCache(size, max_bytes, ttl_seconds, unknown_ttl_seconds);
  utils::Log().Info("cache created. size=%v, ttl=%vs", size, ttl_seconds);
  // The gauge counts owner records only, not the marks.
  metrics::Service().registry.AddCallback("ids_cache_entries", "Entries in the address cache.",
                                          metrics::Type::kGauge,
                                          [cache] { return static_cast<double>(cache->Len()); });
  return cache;
}

}  // namespace

// Only the first call's arguments take effect; later calls get the same instance whatever they
// pass.
IpComputeTTLCache& GetIpComputeTTLCache(uint64_t size, int64_t ttl_seconds,
                                        int64_t unknown_ttl_seconds, uint64_t max_bytes) {
  static std::once_flag once;
  static IpComputeTTLCache* instance = nullptr;
  std::call_once(once, [&] {
    instance = initIpComputeTTLCache(size, ttl_seconds, unknown_ttl_seconds, max_bytes);
  });
  return *instance;
}

}  // namespace ids::ttlcache
