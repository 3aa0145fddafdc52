// Hit path and miss+put path of the address cache, one and two threads, against a baseline
// measured in the same run: a plain hash map under a mutex, with neither recency nor lifetimes.
// The allocs_per_op counter counts heap allocations inside the timed loop.
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/app/ttlcache/ip_compute_ttl_cache.h"
#include "testsupport/allocation_counter.h"

namespace {

using ids::models::ComputeInfoRef;
using ids::ttlcache::IpComputeTTLCache;

std::vector<std::string> Addresses(size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back("10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) +
                  "." + std::to_string(i % 256));
  }
  return out;
}

const std::vector<std::string>& HitKeys() {
  static const auto keys = Addresses(4096);
  return keys;
}

IpComputeTTLCache& WarmCache() {
  static IpComputeTTLCache* cache = [] {
    auto* c = new IpComputeTTLCache(100000, 3600);
    for (const auto& k : HitKeys())
      c->Put(k, ids::models::MakeComputeInfo("vm-" + k, "site", "VM"));
    return c;
  }();
  return *cache;
}

class LockedMap {
 public:
  ComputeInfoRef Get(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second;
  }
  void Put(const std::string& key, ComputeInfoRef value) {
    std::lock_guard<std::mutex> lock(mu_);
    map_[key] = std::move(value);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, ComputeInfoRef> map_;
};

LockedMap& WarmMap() {
  static LockedMap* map = [] {
    auto* m = new LockedMap();
    for (const auto& k : HitKeys())
      m->Put(k, ids::models::MakeComputeInfo("vm-" + k, "site", "VM"));
    return m;
  }();
  return *map;
}

template <class Lookup>
void RunHits(benchmark::State& state, Lookup lookup) {
  const auto& keys = HitKeys();
  size_t i = static_cast<size_t>(state.thread_index()) * 7;
  const uint64_t before = ids::testsupport::Allocations();
  for (auto _ : state) {
    auto got = lookup(keys[i++ & 4095]);
    benchmark::DoNotOptimize(got);
  }
  if (state.thread_index() == 0) {
    state.counters["allocs_per_op"] =
        benchmark::Counter(static_cast<double>(ids::testsupport::Allocations() - before) /
                           static_cast<double>(state.iterations()));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CacheHit(benchmark::State& state) {
  auto& cache = WarmCache();
  RunHits(state, [&](const std::string& k) { return cache.Get(k); });
}
BENCHMARK(BM_CacheHit)->Threads(1)->Threads(2)->UseRealTime();

void BM_BaselineLockedMapHit(benchmark::State& state) {
  auto& map = WarmMap();
  RunHits(state, [&](const std::string& k) { return map.Get(k); });
}
BENCHMARK(BM_BaselineLockedMapHit)->Threads(1)->Threads(2)->UseRealTime();

// A cache smaller than the key set: every lookup misses, stores, and evicts the oldest entry.
void BM_CacheMissAndPut(benchmark::State& state) {
  static const auto keys = Addresses(65536);
  static IpComputeTTLCache* cache = new IpComputeTTLCache(1024, 3600);
  const auto info = ids::models::MakeComputeInfo("vm", "site", "VM");
  size_t i = static_cast<size_t>(state.thread_index()) * 32768;
  for (auto _ : state) {
    const auto& key = keys[i++ & 65535];
    if (!cache->Get(key).ok()) cache->Put(key, info);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheMissAndPut)->Threads(1)->Threads(2)->UseRealTime();

// The same with a bound in bytes only, of about 1024 entries: every store weighs its entry and
// evicts by weight.
void BM_CacheMissAndPutByBytes(benchmark::State& state) {
  static const auto keys = Addresses(65536);
  static const auto info = ids::models::MakeComputeInfo("vm", "site", "VM");
  static IpComputeTTLCache* cache =
      new IpComputeTTLCache(0, 1024 * ids::ttlcache::OwnerEntryBytes(keys[0], info), 3600, 0);
  size_t i = static_cast<size_t>(state.thread_index()) * 32768;
  for (auto _ : state) {
    const auto& key = keys[i++ & 65535];
    if (!cache->Get(key).ok()) cache->Put(key, info);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheMissAndPutByBytes)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
