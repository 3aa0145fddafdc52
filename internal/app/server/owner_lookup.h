#pragma once

// Owners of the addresses of alerts: from the process-wide cache, from what the process learnt
// recently that nobody owns, or from the inventory. Two threads that miss the same address at
// once both ask the inventory, each with its own full list, and the later answer stored wins.
// Two opt-in ways ask less: with shared query flights, only one query per address and alert time
// is in flight in the process, and a thread that needs an address another thread is asking for
// waits for that answer; with batch lookups, the addresses of a whole batch that the cache cannot
// serve are asked for up front, one query per alert time.
//
// The owner of an address in an answer does not depend on the other addresses of the query, so
// neither waiting nor batching changes an owner: each alert still gets the answer for its own
// time, and the cache is read and filled alert by alert in the same order as without them.
//
// Threads: one OwnerLookup per worker, used by all its record threads at once; the query flights
// are shared by the whole process and guarded by one lock, never held during a query.

#include <array>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/app/models/compute_info.h"
#include "internal/app/ttlcache/ip_compute_ttl_cache.h"
#include "internal/datautil/db_access.h"

namespace ids::server {

using datautil::TimePoint;

// Owners by address text, one entry per distinct address asked for. An alert's lookup carries
// one or two addresses: those stay inline, so that a lookup allocates nothing here.
class ComputeInfoMap {
 public:
  void Set(const std::string& ip, models::ComputeInfoRef info);
  // The owner of `ip`; null when the address was not asked for.
  const models::ComputeInfoRef& Find(const std::string& ip) const;
  // The owner of `ip` moved out of the map, which then holds null for it: no reference count
  // changes hands. Null when the address was not asked for.
  models::ComputeInfoRef Take(const std::string& ip);
  size_t size() const { return size_; }

 private:
  using Entry = std::pair<std::string, models::ComputeInfoRef>;
  // The position of `ip`, or size_ when it is not there.
  size_t indexOf(const std::string& ip) const;
  Entry& at(size_t i) { return i < inline_.size() ? inline_[i] : more_[i - inline_.size()]; }
  const Entry& at(size_t i) const {
    return i < inline_.size() ? inline_[i] : more_[i - inline_.size()];
  }

  std::array<Entry, 2> inline_;
  std::vector<Entry> more_;
  size_t size_ = 0;
};

// The inventory's rows of one address: site -> its newest row.
using SiteRows = std::unordered_map<std::string, datautil::IpComputeEventResult>;

// The answers fetched up front for one batch, by address and alert time.
class BatchAnswers {
 public:
  void Add(std::string ip, TimePoint end, SiteRows rows);
  // Null when the address was not fetched for that time.
  const SiteRows* Find(const std::string& ip, TimePoint end) const;

 private:
  struct Entry {
    std::string ip;
    TimePoint end;
    SiteRows rows;
  };
  std::vector<Entry> entries_;
};

// The inventory queries in flight in the process, by address and interval, which other threads
// may wait for instead of asking themselves. Made once by the process entry when lookups are to
// be shared.
class QueryFlights {
 public:
  struct Flight;
  using Key = std::tuple<std::string, TimePoint, TimePoint>;

  // The flight of `key`, and whether the caller is the one to make it.
  std::pair<std::shared_ptr<Flight>, bool> Join(Key key);
  // Hands `rows` to every thread waiting for `flight`, and forgets it.
  void Land(const Key& key, Flight& flight, SiteRows rows);
  static SiteRows Await(Flight& flight);

 private:
  std::mutex mu_;
  std::map<Key, std::shared_ptr<Flight>> flights_;
};

class OwnerLookup {
 public:
  // `cache` is the process-wide cache, or null when caching is off; `flights` the process-wide
  // query flights, or null when every miss asks on its own.
  OwnerLookup(datautil::DBAccessInterface& inventory, ttlcache::IpComputeTTLCache* cache,
              QueryFlights* flights = nullptr)
      : inventory_(inventory), cache_(cache), flights_(flights) {}

  // The owners of `ips` for a batch of `siteId` from the inventory in [start, end): cached
  // owners of that site first, then `prefetched` answers, then the inventory. Fills the cache.
  // Texts that name no address get the fallback owner, neither asked for nor cached.
  ComputeInfoMap Lookup(std::span<const std::string> ips, TimePoint start,
                        const std::string& siteId, TimePoint end,
                        const BatchAnswers* prefetched = nullptr);

  // Fetches, one query per alert time, the (address, alert time) pairs of `wanted` that the cache
  // cannot serve for `siteId` now, leaving out texts that name no address. Reads the cache
  // without changing it.
  BatchAnswers Prefetch(const std::vector<std::pair<std::string, TimePoint>>& wanted,
                        TimePoint start, const std::string& siteId);

 private:
  // Whether the cache answers `ip` for `siteId`; the owner goes to `out` when it does.
  bool cached(const std::string& ip, const std::string& siteId, bool renew,
              models::ComputeInfoRef* out);
  // The rows of each of `ips`; with query flights, asking the inventory only for those that no
  // other thread of the process is asking for with the same interval.
  std::vector<SiteRows> fetch(const std::vector<std::string>& ips, TimePoint start, TimePoint end);

  datautil::DBAccessInterface& inventory_;
  ttlcache::IpComputeTTLCache* const cache_;
  QueryFlights* const flights_;
};

// The owner that `rows` give for a batch of `siteId`; null when there are none.
models::ComputeInfoRef ownerFromRows(const SiteRows* rows, const std::string& siteId);

// What an owner's compute id starts with when it names an address, not a compute.
inline constexpr std::string_view kFallbackPrefix = "IP-";

// The owner of an address nobody owns: "IP-<address>", site "UNKNOWN", type "VM".
models::ComputeInfoRef getDefaultComputeInfo(const std::string& ip);
// The alert's own VM at `ip` in `siteId`: its `vmUuid`, or "IP-<address>" without one; type "VM".
models::ComputeInfoRef localComputeInfo(std::string_view vmUuid, const std::string& ip,
                                        const std::string& siteId);

}  // namespace ids::server
