// Hit path and miss+put path of the address cache, one and two threads.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/app/ttlcache/ip_compute_ttl_cache.h"

namespace {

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

IpComputeTTLCache& SharedCache() {
  static IpComputeTTLCache cache(100000, 3600);
  return cache;
}

// A warm cache: every lookup hits and hands back the shared record.
void BM_CacheHit(benchmark::State& state) {
  static const auto keys = Addresses(4096);
  auto& cache = SharedCache();
  if (state.thread_index() == 0) {
    for (const auto& k : keys) cache.Put(k, ids::models::MakeComputeInfo("vm-" + k, "site", "VM"));
  }
  size_t i = static_cast<size_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    auto got = cache.Get(keys[i++ & 4095]);
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheHit)->Threads(1)->Threads(2)->UseRealTime();

// A cache smaller than the key set: every lookup misses, stores, and evicts the oldest entry.
void BM_CacheMissAndPut(benchmark::State& state) {
  static const auto keys = Addresses(65536);
  static IpComputeTTLCache cache(1024, 3600);
  const auto info = ids::models::MakeComputeInfo("vm", "site", "VM");
  size_t i = static_cast<size_t>(state.thread_index()) * 32768;
  for (auto _ : state) {
    const auto& key = keys[i++ & 65535];
    if (!cache.Get(key).ok()) cache.Put(key, info);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheMissAndPut)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
