#pragma once

// The process-wide cache from address text to the owner of the address. It knows nothing of
// sites; callers decide whether a cached owner fits. Shared by every worker's record threads.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/result/result.h"
#include "internal/app/models/compute_info.h"
#include "internal/app/ttlcache/expiring_cache.h"

namespace ids::ttlcache {

// The bytes an owner entry counts for: its address text and its owner's texts, and what its list
// node, index node and owner record take beside them (about 370 bytes for an IPv4 address owned
// by a compute, as measured in a running process).
size_t OwnerEntryBytes(std::string_view key, const models::ComputeInfoRef& value);
// The same for an entry of the addresses known as unknown.
size_t UnknownEntryBytes(std::string_view key, const SteadyClock::time_point& until);

class IpComputeTTLCache {
 public:
  // ttl_seconds of 0 or less: entries never expire. size 0: no capacity limit.
  IpComputeTTLCache(uint64_t size, int64_t ttl_seconds, NowFn now = &clock::CoarseSteadyNow);
  // Also remembers, for unknown_ttl_seconds after each query (0 or less: not at all), the
  // addresses that no compute owned.
  IpComputeTTLCache(uint64_t size, int64_t ttl_seconds, int64_t unknown_ttl_seconds,
                    NowFn now = &clock::CoarseSteadyNow);
  // Also bounds the bytes of each of its two tables (owners, unknown addresses) by max_bytes (0:
  // no bound), as the functions above weigh them.
  IpComputeTTLCache(uint64_t size, uint64_t max_bytes, int64_t ttl_seconds,
                    int64_t unknown_ttl_seconds, NowFn now = &clock::CoarseSteadyNow);

  void Put(std::string_view key, models::ComputeInfoRef value);
  // The shared owner record (never a copy), or the error "key not found".
  Result<models::ComputeInfoRef> Get(std::string_view key);
  // The owner of a live entry without renewing it or changing its place.
  models::ComputeInfoRef Peek(std::string_view key) const;

  // An address that no compute owned at its last query, remembered from now on for the unknown
  // lifetime; reads do not extend it.
  void PutUnknown(std::string_view key);
  bool KnownUnknown(std::string_view key) const;

  size_t Len() const { return cache.Len(); }
  // The weight of the owner entries.
  uint64_t Bytes() const { return cache.Bytes(); }

  // Removes expired entries at once (the background task also does it at each expiry).
  void DeleteExpired() { cache.DeleteExpired(); }

 private:
  std::chrono::seconds itemTtl;
  std::chrono::seconds unknownTtl;
  NowFn now_;
  ExpiringCache<models::ComputeInfoRef> cache;
  // Address -> when it stops being known as unknown.
  ExpiringCache<SteadyClock::time_point> unknown;
};

// The process's cache, made by the first call; later calls ignore their arguments.
IpComputeTTLCache& GetIpComputeTTLCache(uint64_t size, int64_t ttl_seconds,
                                        int64_t unknown_ttl_seconds = 0, uint64_t max_bytes = 0);

}  // namespace ids::ttlcache
