// Concurrent lookups of one address each ask on their own, or share one query when the process
// shares its query flights; unknown addresses are remembered for their lifetime only.
#include "internal/app/server/owner_lookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/server/server_test_fakes.h"
#include "internal/metrics/service_metrics.h"

namespace ids::server {
namespace {

using std::chrono::seconds;

constexpr int64_t kDay0 = 1714521600;  // 2024-05-01T00:00:00Z

// An inventory whose first query waits until the test lets it go.
class HeldInventory : public datautil::DBAccessInterface {
 public:
  datautil::IpComputeSiteMap GetAllComputesByIps(TimePoint, TimePoint,
                                                 const std::vector<std::string>& ips) override {
    std::unique_lock<std::mutex> lock(mu_);
    queries_.push_back(ips);
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
    datautil::IpComputeSiteMap out;
    for (const auto& ip : ips) {
      if (ip == "10.0.0.1") out[ip]["site-a"] = {"VM", ip, 5, "vm-1", "site-a"};
    }
    return out;
  }
  datautil::ComputeTimestamps GetLatestTimestampsForCompute(const std::vector<std::string>&,
                                                            TimePoint, TimePoint) override {
    return {};
  }
  // Returns once n queries have arrived, answered or not. It waits on the same condition variable
  // as the held queries, so both sides wake with notify_all: waking one thread could pick one
  // whose condition has not changed.
  void AwaitQueries(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return queries_.size() >= n; });
  }
  // The flag stays set, so lookups made after this no longer block.
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::vector<std::string>> Queries() {
    std::lock_guard<std::mutex> lock(mu_);
    return queries_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::vector<std::string>> queries_;
};

TEST(CoalescedLookupsTest, ByDefaultConcurrentMissesEachSendTheirFullQuery) {
  HeldInventory inventory;
  ttlcache::IpComputeTTLCache cache(100, 3600);
  OwnerLookup first(inventory, &cache);
  OwnerLookup second(inventory, &cache);  // another worker of the process
  const TimePoint end{seconds(kDay0)};
  auto& coalesced = metrics::Service().druidCoalesced;
  // The counter is shared beyond this test and may already have moved, so the test compares with
  // this reading instead of zero.
  const uint64_t before = coalesced.Value();

  ComputeInfoMap a, b;
  std::thread asking([&] {
    a = first.Lookup(std::vector<std::string>{"10.0.0.1", "10.0.0.2"}, TimePoint{}, "site-a", end);
  });
  inventory.AwaitQueries(1);
  std::thread also_asking(
      [&] { b = second.Lookup(std::vector<std::string>{"10.0.0.1"}, TimePoint{}, "site-a", end); });
  // The second query arrives while the first is still held, so neither the cache nor the first
  // answer can have served it. Starting the second thread after the first query also fixes the
  // order of the recorded queries.
  inventory.AwaitQueries(2);
  inventory.Release();
  asking.join();
  also_asking.join();

  EXPECT_EQ(inventory.Queries(),
            (std::vector<std::vector<std::string>>{{"10.0.0.1", "10.0.0.2"}, {"10.0.0.1"}}));
  EXPECT_EQ(*a.Find("10.0.0.1"), (models::ComputeInfo{"vm-1", "site-a", "VM"}));
  EXPECT_EQ(*b.Find("10.0.0.1"), (models::ComputeInfo{"vm-1", "site-a", "VM"}));
  EXPECT_EQ(coalesced.Value(), before);
}

TEST(CoalescedLookupsTest, SharedFlightsLetConcurrentMissesOfOneAddressShareOneQuery) {
  HeldInventory inventory;
  ttlcache::IpComputeTTLCache cache(100, 3600);
  QueryFlights flights;
  OwnerLookup first(inventory, &cache, &flights);
  // Without a cache, this lookup can be spared a query just by the flight it joins, and no cached
  // owner can hide the queries that its later lookups send.
  OwnerLookup second(inventory, nullptr, &flights);  // another worker, without the cache
  const TimePoint end{seconds(kDay0)};
  auto& coalesced = metrics::Service().druidCoalesced;
  const uint64_t before = coalesced.Value();

  ComputeInfoMap a, b;
  std::thread asking([&] {
    a = first.Lookup(std::vector<std::string>{"10.0.0.1", "10.0.0.2"}, TimePoint{}, "site-a", end);
  });
  inventory.AwaitQueries(1);
  std::thread waiting(
      [&] { b = second.Lookup(std::vector<std::string>{"10.0.0.1"}, TimePoint{}, "site-a", end); });
  while (coalesced.Value() == before) std::this_thread::yield();
  // The query is let go once the counter shows that the second lookup has joined. Released
  // earlier, it could finish before that lookup began, which would then send a query of its own.
  inventory.Release();
  asking.join();
  waiting.join();

  EXPECT_EQ(inventory.Queries(), (std::vector<std::vector<std::string>>{{"10.0.0.1", "10.0.0.2"}}));
  EXPECT_EQ(*a.Find("10.0.0.1"), (models::ComputeInfo{"vm-1", "site-a", "VM"}));
  EXPECT_EQ(*b.Find("10.0.0.1"), (models::ComputeInfo{"vm-1", "site-a", "VM"}));
  EXPECT_EQ(*a.Find("10.0.0.2"), (models::ComputeInfo{"IP-10.0.0.2", "UNKNOWN", "VM"}));

  // Another alert time is another question.
  (void)second.Lookup(std::vector<std::string>{"10.0.0.1"}, TimePoint{}, "site-a",
                      end + seconds(1));
  EXPECT_EQ(inventory.Queries().size(), 2u);
  // The same address twice in one lookup is asked as it comes, twice.
  (void)second.Lookup(std::vector<std::string>{"10.0.0.3", "10.0.0.3"}, TimePoint{}, "site-a", end);
  EXPECT_EQ(inventory.Queries().back(), (std::vector<std::string>{"10.0.0.3", "10.0.0.3"}));
}

TEST(UnknownAddressesTest, AreAnsweredFromTheCacheForTheirLifetimeOnly) {
  FakeInventory inventory({{"10.0.0.1", "vm-1", "site-a", "VM"}});
  // Seconds on the cache's clock, moved by hand. The cache reads it by reference, so it is
  // declared before the cache.
  std::atomic<int64_t> now{0};
  ttlcache::IpComputeTTLCache cache(
      100, 3600, 60, [&] { return ttlcache::SteadyClock::time_point(seconds(now)); });
  OwnerLookup lookup(inventory, &cache);
  const auto ask = [&] {
    return *lookup
                .Lookup(std::vector<std::string>{"10.0.0.1", "203.0.113.7"}, TimePoint{}, "site-a",
                        TimePoint{})
                .Find("203.0.113.7");
  };
  const models::ComputeInfo fallback{"IP-203.0.113.7", "UNKNOWN", "VM"};

  EXPECT_EQ(ask(), fallback);
  EXPECT_EQ(inventory.Queries().size(), 1u);
  now = 59;  // reads do not extend the lifetime
  EXPECT_EQ(ask(), fallback);
  EXPECT_EQ(inventory.Queries().size(), 1u);
  // An unknown address stored at 0 with a lifetime of 60 is still answered at 59 and gone at 60.
  // Had the read at 59 renewed it, it would have lasted until 119.
  now = 60;
  EXPECT_EQ(ask(), fallback);
  ASSERT_EQ(inventory.Queries().size(), 2u);
  EXPECT_EQ(inventory.Queries().back(), (std::vector<std::string>{"203.0.113.7"}));

  // Off by default: asked every time.
  ttlcache::IpComputeTTLCache plain(100, 3600);
  OwnerLookup every_time(inventory, &plain);
  for (int i = 0; i < 2; ++i) {
    (void)every_time.Lookup(std::vector<std::string>{"203.0.113.7"}, TimePoint{}, "site-a",
                            TimePoint{});
  }
  // Two queries from before plus one for each of the two rounds: this cache was given no lifetime
  // for unknown addresses.
  EXPECT_EQ(inventory.Queries().size(), 4u);
}

}  // namespace
}  // namespace ids::server
