#include "internal/app/ttlcache/expiring_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ids::ttlcache {
namespace {

using namespace std::chrono_literals;

class ManualClock {
 public:
  NowFn Fn() {
    return [this] { return SteadyClock::time_point(now_.load()); };
  }
  void Advance(SteadyClock::duration d) { now_ = now_.load() + d; }

 private:
  std::atomic<SteadyClock::duration> now_{SteadyClock::duration(1h)};
};

// Collects eviction notices, which arrive on the cache's notifier thread.
class Notices {
 public:
  ExpiringCache<int>::EvictionHandler Handler() {
    return [this](const std::string& key, EvictionReason reason) {
      std::lock_guard<std::mutex> lock(mu_);
      got_.emplace_back(key, reason);
      threads_.push_back(std::this_thread::get_id());
      cv_.notify_all();
    };
  }
  // Waits (bounded) until `n` notices have arrived and returns them all.
  std::vector<std::pair<std::string, EvictionReason>> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return got_.size() >= n; });
    return got_;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, EvictionReason>> got_;
  std::vector<std::thread::id> threads_;
};

using Notice = std::pair<std::string, EvictionReason>;

TEST(ExpiringCacheTest, LeastRecentlyUsedGoesFirstAndReadsCount) {
  Notices notices;
  ManualClock clock;
  ExpiringCache<int> cache(2, 60s, notices.Handler(), clock.Fn());
  cache.Put("A", 1);
  cache.Put("B", 2);
  ASSERT_EQ(cache.Get("A"), 1);
  cache.Put("C", 3);
  EXPECT_EQ(notices.WaitFor(1), (std::vector<Notice>{{"B", EvictionReason::CapacityReached}}));
  EXPECT_EQ(cache.Get("A"), 1);
  EXPECT_EQ(cache.Get("B"), std::nullopt);
  EXPECT_EQ(cache.Get("C"), 3);
  EXPECT_NE(notices.Threads().at(0), std::this_thread::get_id());
}

TEST(ExpiringCacheTest, ReplacingAValueEvictsNothing) {
  Notices notices;
  ManualClock clock;
  ExpiringCache<int> cache(1, 60s, notices.Handler(), clock.Fn());
  cache.Put("A", 1);
  cache.Put("A", 2);
  EXPECT_EQ(cache.Get("A"), 2);
  EXPECT_EQ(cache.Len(), 1u);
  cache.Put("B", 3);  // the only eviction: A for capacity
  EXPECT_EQ(notices.WaitFor(1), (std::vector<Notice>{{"A", EvictionReason::CapacityReached}}));
}

// Each entry weighs its key's length plus its value: the byte capacity is 10.
TEST(ExpiringCacheTest, ByteCapacityEvictsLeastRecentlyUsedByWeight) {
  Notices notices;
  ManualClock clock;
  ExpiringCache<int> cache(
      0, 10, [](std::string_view key, const int& v) { return key.size() + static_cast<size_t>(v); },
      60s, notices.Handler(), clock.Fn());
  cache.Put("A", 3);
  cache.Put("B", 3);
  ASSERT_EQ(cache.Get("A"), 3);
  cache.Put("C", 1);  // exactly at the bound: nothing goes
  EXPECT_EQ(cache.Bytes(), 10u);
  EXPECT_EQ(cache.Len(), 3u);
  cache.Put("D", 0);  // one byte over: B, the least recently used, goes
  EXPECT_EQ(cache.Bytes(), 7u);
  EXPECT_EQ(cache.Get("B"), std::nullopt);
  cache.Put("A", 8);  // a heavier value pushes out C, not D (read later) nor A itself
  EXPECT_EQ(cache.Bytes(), 10u);
  EXPECT_EQ(cache.Get("C"), std::nullopt);
  EXPECT_EQ(cache.Get("D"), 0);
  EXPECT_EQ(cache.Get("A"), 8);
  cache.Put("E", 10);  // heavier than the whole bound: not kept, nothing else goes
  EXPECT_EQ(cache.Get("E"), std::nullopt);
  EXPECT_EQ(cache.Bytes(), 10u);
  cache.Put("A", 10);  // such a value replaces nothing: the old one goes
  EXPECT_EQ(cache.Get("A"), std::nullopt);
  EXPECT_EQ(cache.Bytes(), 1u);
  clock.Advance(61s);
  cache.DeleteExpired();
  EXPECT_EQ(cache.Bytes(), 0u);
  EXPECT_EQ(notices.WaitFor(4), (std::vector<Notice>{{"B", EvictionReason::CapacityReached},
                                                     {"C", EvictionReason::CapacityReached},
                                                     {"A", EvictionReason::CapacityReached},
                                                     {"D", EvictionReason::Expired}}));
}

// Entries removed by expiry leave nothing behind: their keys can be stored and read again.
TEST(ExpiringCacheTest, ExpiredKeysCanBeStoredAgain) {
  Notices notices;
  ManualClock clock;
  ExpiringCache<int> cache(0, 60s, notices.Handler(), clock.Fn());
  cache.Put("idle", 1);
  clock.Advance(61s);
  cache.DeleteExpired();
  EXPECT_EQ(cache.Len(), 0u);
  cache.Put("idle", 2);
  EXPECT_EQ(cache.Get("idle"), 2);
  EXPECT_EQ(cache.Len(), 1u);
  EXPECT_EQ(notices.WaitFor(1), (std::vector<Notice>{{"idle", EvictionReason::Expired}}));
}

TEST(ExpiringCacheTest, LifetimeRenewedByReadsAndStores) {
  Notices notices;
  ManualClock clock;
  ExpiringCache<int> cache(0, 60s, notices.Handler(), clock.Fn());
  cache.Put("read", 1);
  cache.Put("stored", 2);
  cache.Put("idle", 3);
  for (int i = 0; i < 3; ++i) {
    clock.Advance(50s);
    ASSERT_EQ(cache.Get("read"), 1) << i;
    cache.Put("stored", 20 + i);
  }
  // 150 s since "idle" was stored: gone even though nothing removed it yet.
  EXPECT_EQ(cache.Get("idle"), std::nullopt);
  EXPECT_EQ(cache.Get("stored"), 22);
  clock.Advance(60s);
  EXPECT_EQ(cache.Get("read"), std::nullopt);  // exactly one lifetime after the last read
  cache.DeleteExpired();
  EXPECT_EQ(cache.Len(), 0u);
  auto got = notices.WaitFor(3);
  ASSERT_EQ(got.size(), 3u);
  for (const auto& [key, reason] : got) EXPECT_EQ(reason, EvictionReason::Expired) << key;
}

TEST(ExpiringCacheTest, NoLifetimeAndNoCapacity) {
  Notices notices;
  ManualClock clock;
  ExpiringCache<int> cache(0, 0s, notices.Handler(), clock.Fn());
  for (int i = 0; i < 1000; ++i) cache.Put("k" + std::to_string(i), i);
  clock.Advance(24h * 365);
  cache.DeleteExpired();
  EXPECT_EQ(cache.Len(), 1000u);
  EXPECT_EQ(cache.Get("k0"), 0);
  EXPECT_EQ(cache.Get("k999"), 999);
  ExpiringCache<int> negative(0, -5s, notices.Handler(), clock.Fn());
  negative.Put("k", 1);
  clock.Advance(1h);
  EXPECT_EQ(negative.Get("k"), 1);
  EXPECT_TRUE(notices.Threads().empty());
}

TEST(ExpiringCacheTest, BackgroundTaskRemovesExpiredEntries) {
  Notices notices;
  ExpiringCache<int> cache(0, 30ms, notices.Handler());
  cache.Put("A", 1);
  cache.Put("B", 2);
  auto got = notices.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Notice{"A", EvictionReason::Expired}));
  EXPECT_EQ(got[1], (Notice{"B", EvictionReason::Expired}));
  EXPECT_EQ(cache.Len(), 0u);
  cache.Put("C", 3);  // the task waits again once the cache was empty
  EXPECT_EQ(notices.WaitFor(3).size(), 3u);
}

TEST(ExpiringCacheTest, ConcurrentCallers) {
  Notices notices;
  ExpiringCache<int> cache(64, 50ms, notices.Handler());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 5000; ++i) {
        const std::string key = "10.0." + std::to_string(t) + "." + std::to_string(i % 100);
        if (auto v = cache.Get(key)) {
          ASSERT_EQ(*v, i % 100);
        } else {
          cache.Put(key, i % 100);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(cache.Len(), 64u);
}

}  // namespace
}  // namespace ids::ttlcache
