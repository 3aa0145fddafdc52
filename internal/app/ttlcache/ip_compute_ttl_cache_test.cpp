/*
 * Checks the address cache through its public calls and through the lines it logs, since the
 * reason for an eviction shows only there. The fixture points a DEBUG log at a fresh temporary
 * file, which the helpers read back while the cache is still writing. Lifetimes are tested with a
 * hand-moved clock, byte bounds with the cache's own weight functions, and the process-wide
 * instance with threads racing for the first call.
 */
#include "internal/app/ttlcache/ip_compute_ttl_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/utils/logger.h"

namespace ids::ttlcache {
namespace {

using namespace std::chrono_literals;

class IpComputeTTLCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/ttlcache-log-XXXXXX";
    // mkstemp fills in the X's in place, hence the writable array. The unlinked file lives until
    // fd_ is closed, so nothing is left behind.
    fd_ = ::mkstemp(name);
    ::unlink(name);
    utils::InitLogger("DEBUG", fd_);
  }
  void TearDown() override { ::close(fd_); }

  std::string LogText() const {
    std::string out(1 << 16, '\0');
    // pread leaves the file offset alone, so reading does not move where the logger writes next.
    // At most the first 64 KiB come back.
    const ssize_t n = ::pread(fd_, out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
  // Eviction lines come from the notifier thread: wait for them, bounded.
  bool WaitForLog(const std::string& text) const {
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
      if (LogText().find(text) != std::string::npos) return true;
    }
    return false;
  }

  int fd_ = -1;
};

TEST_F(IpComputeTTLCacheTest, SharesTheRecordAndLogsEachStep) {
  std::atomic<SteadyClock::duration> now{SteadyClock::duration(1h)};
  IpComputeTTLCache cache(2, 60, [&] { return SteadyClock::time_point(now.load()); });
  auto a = models::MakeComputeInfo("vm-a", "site-1", "VM");
  cache.Put("10.0.0.1", a);
  cache.Put("10.0.0.2", models::MakeComputeInfo("vm-b", "site-1", "VM"));

  auto got = cache.Get("10.0.0.1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->get(), a.get());  // the same record, not a copy

  auto miss = cache.Get("10.0.0.9");
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error().message, "key not found");

  cache.Put("10.0.0.3", models::MakeComputeInfo("vm-c", "site-1", "VM"));
  ASSERT_TRUE(WaitForLog("\tKey 10.0.0.2 evicted on capacity reached\n"));

  now = now.load() + 61s;
  EXPECT_FALSE(cache.Get("10.0.0.3").ok());
  cache.DeleteExpired();
  ASSERT_TRUE(WaitForLog("\tKey 10.0.0.1 evicted on expired\n"));

  const std::string log = LogText();
  EXPECT_THAT(log, testing::HasSubstr("\tKey: 10.0.0.1 added to cache.\n"));
  EXPECT_THAT(log, testing::HasSubstr("\tKey: 10.0.0.1 retrieved from cache.\n"));
  EXPECT_THAT(log, testing::HasSubstr("\tKey: 10.0.0.9 not found.\n"));
}

TEST_F(IpComputeTTLCacheTest, BothTablesHoldTheirByteBound) {
  const auto owner = models::MakeComputeInfo("550e8400-e29b-41d4-a716-446655440000",
                                             "650e8400-e29b-41d4-a716-446655440000", "VM");
  const size_t entry = OwnerEntryBytes("10.0.0.1", owner);
  // An IPv4 address owned by a compute counts for about what it costs in a running process.
  EXPECT_GT(entry, 300u);
  EXPECT_LT(entry, 450u);
  const size_t unknown_entry = UnknownEntryBytes("10.0.0.1", {});
  ASSERT_LT(unknown_entry, entry);
  // Size 0 lifts the count limit, so only the bound of two owner entries can evict.
  IpComputeTTLCache cache(0, 2 * entry, 60, 60);
  cache.Put("10.0.0.1", owner);
  cache.Put("10.0.0.2", owner);
  EXPECT_EQ(cache.Bytes(), 2 * entry);
  EXPECT_EQ(cache.Len(), 2u);
  cache.Put("10.0.0.3", owner);
  ASSERT_TRUE(WaitForLog("\tKey 10.0.0.1 evicted on capacity reached\n"));
  EXPECT_EQ(cache.Len(), 2u);
  EXPECT_TRUE(cache.Get("10.0.0.2").ok());

  const size_t fitting = 2 * entry / unknown_entry;
  for (size_t i = 0; i <= fitting; ++i) cache.PutUnknown("10.0.1." + std::to_string(i));
  EXPECT_FALSE(cache.KnownUnknown("10.0.1.0"));
  EXPECT_TRUE(cache.KnownUnknown("10.0.1.1"));
  EXPECT_TRUE(cache.KnownUnknown("10.0.1." + std::to_string(fitting)));
}

TEST_F(IpComputeTTLCacheTest, OneInstancePerProcess) {
  std::vector<std::thread> threads;
  std::vector<IpComputeTTLCache*> seen(4);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &GetIpComputeTTLCache(10, 60); });
  }
  for (auto& t : threads) t.join();
  IpComputeTTLCache& later = GetIpComputeTTLCache(1, 1);
  for (auto* p : seen) EXPECT_EQ(p, &later);
  later.Put("a", models::MakeComputeInfo("x", "s", "VM"));
  later.Put("b", models::MakeComputeInfo("y", "s", "VM"));
  EXPECT_TRUE(later.Get("a").ok());  // capacity 10 from the first call, not 1
  // The line is in this test's log only if the instance was made here, so no earlier test may call
  // GetIpComputeTTLCache.
  EXPECT_THAT(LogText(), testing::HasSubstr("\tcache created. size=10, ttl=60s\n"));
}

}  // namespace
}  // namespace ids::ttlcache
