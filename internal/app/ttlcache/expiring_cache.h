#pragma once

// A concurrent in-memory cache with a capacity in entries and one in bytes (least recently used
// entry evicted first, 0 = no limit) and one lifetime for all entries, renewed by every store and
// every read (0 or less = entries never expire). Because every entry has the same lifetime and each
// touch renews it, the recency order is also the expiry order: the least recently used entry is
// always the next to expire, so one list serves both and a hit moves a node without allocating.
// Entries are weighed when stored, so a hit never weighs anything.
//
// Threads: any number of callers; one background thread removes expired entries; one notifier
// thread delivers eviction notices, never on a caller's thread and never under the cache's lock.
// The destructor stops and joins both threads.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/clock/clock.h"

namespace ids::ttlcache {

enum class EvictionReason { Deleted, CapacityReached, Expired };

using SteadyClock = std::chrono::steady_clock;
// Source of the current time; tests hand in a manual clock.
using NowFn = clock::SteadyNow;

template <class V>
class ExpiringCache {
 public:
  using EvictionHandler = std::function<void(const std::string& key, EvictionReason reason)>;
  // The bytes an entry counts for against the byte capacity.
  using Weigher = std::function<size_t(std::string_view key, const V& value)>;

  ExpiringCache(uint64_t capacity, std::chrono::nanoseconds ttl, EvictionHandler on_eviction,
                NowFn now = &SteadyClock::now)
      : ExpiringCache(capacity, 0, nullptr, ttl, std::move(on_eviction), std::move(now)) {}

  // `weigh` is needed only with a byte capacity.
  ExpiringCache(uint64_t capacity, uint64_t max_bytes, Weigher weigh, std::chrono::nanoseconds ttl,
                EvictionHandler on_eviction, NowFn now = &SteadyClock::now)
      : capacity_(capacity),
        max_bytes_(max_bytes),
        weigh_(std::move(weigh)),
        ttl_(ttl),
        now_(std::move(now)),
        on_eviction_(std::move(on_eviction)),
        expirer_([this] { ExpireLoop(); }),
        notifier_([this] { NotifyLoop(); }) {}

  ~ExpiringCache() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    expiry_cv_.notify_all();
    {
      std::lock_guard<std::mutex> lock(notice_mu_);
      notices_stopping_ = true;
    }
    notice_cv_.notify_all();
    expirer_.join();
    notifier_.join();
  }

  ExpiringCache(const ExpiringCache&) = delete;
  ExpiringCache& operator=(const ExpiringCache&) = delete;

  // The value of a live entry, which becomes the most recently used and gets a new lifetime.
  std::optional<V> Get(std::string_view key) {
    std::vector<Notice> evicted;
    std::optional<V> value;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = index_.find(key);
      if (it == index_.end()) return std::nullopt;
      const auto now = now_();
      auto node = it->second;
      if (Expired(*node, now)) {
        evicted.push_back({node->key, EvictionReason::Expired});
        index_.erase(it);
        bytes_ -= node->bytes;
        lru_.erase(node);
      } else {
        node->expires_at = now + ttl_;
        lru_.splice(lru_.begin(), lru_, node);
        value = node->value;
      }
    }
    Notify(std::move(evicted));
    return value;
  }

  // The value of a live entry, leaving its place and lifetime as they are.
  std::optional<V> Peek(std::string_view key) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end() || Expired(*it->second, now_())) return std::nullopt;
    return it->second->value;
  }

  // Adds the entry, or replaces the value of the present one; either way it is renewed. An entry
  // heavier than the whole byte capacity is not kept: storing it would empty the cache for it.
  void Put(std::string_view key, V value) {
    std::vector<Notice> evicted;
    bool was_empty = false;
    const size_t bytes = max_bytes_ > 0 ? weigh_(key, value) : 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      const auto now = now_();
      auto it = index_.find(key);
      if (bytes > max_bytes_) {
        if (it != index_.end()) {
          auto node = it->second;
          index_.erase(it);
          evicted.push_back({std::move(node->key), EvictionReason::CapacityReached});
          bytes_ -= node->bytes;
          lru_.erase(node);
        }
      } else if (it != index_.end()) {
        auto node = it->second;
        node->value = std::move(value);
        node->expires_at = now + ttl_;
        bytes_ = bytes_ - node->bytes + bytes;
        node->bytes = bytes;
        lru_.splice(lru_.begin(), lru_, node);
        // A heavier value may push older entries out; this one is first in line and fits alone.
        EvictOver(0, 0, evicted);
      } else {
        EvictOver(1, bytes, evicted);
        was_empty = lru_.empty();
        lru_.push_front(Entry{std::string(key), std::move(value), now + ttl_, bytes});
        index_.emplace(std::string_view(lru_.front().key), lru_.begin());
        bytes_ += bytes;
      }
    }
    // Later entries expire after earlier ones, so only a first entry changes the next deadline.
    if (was_empty && ttl_.count() > 0) expiry_cv_.notify_all();
    Notify(std::move(evicted));
  }

  // Removes every expired entry now; the background thread does this at each earliest expiry.
  void DeleteExpired() {
    std::vector<Notice> evicted;
    {
      std::lock_guard<std::mutex> lock(mu_);
      CollectExpired(now_(), evicted);
    }
    Notify(std::move(evicted));
  }

  size_t Len() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lru_.size();
  }

  // The weight of every entry, as the byte capacity counts it (0 without one).
  uint64_t Bytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return bytes_;
  }

 private:
  struct Entry {
    std::string key;
    V value;
    SteadyClock::time_point expires_at;
    size_t bytes;
  };
  struct Notice {
    std::string key;
    EvictionReason reason;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Node = typename std::list<Entry>::iterator;

  bool Expired(const Entry& e, SteadyClock::time_point now) const {
    return ttl_.count() > 0 && e.expires_at <= now;
  }

  // Removes the least recently used entries until `entries` and `bytes` more fit.
  void EvictOver(size_t entries, size_t bytes, std::vector<Notice>& evicted) {
    while (!lru_.empty() && ((capacity_ > 0 && lru_.size() + entries > capacity_) ||
                             (max_bytes_ > 0 && bytes_ + bytes > max_bytes_))) {
      PopBack(EvictionReason::CapacityReached, evicted);
    }
  }

  void PopBack(EvictionReason reason, std::vector<Notice>& evicted) {
    // The index is keyed by views of the entry's key: it goes before the key is moved out.
    index_.erase(std::string_view(lru_.back().key));
    bytes_ -= lru_.back().bytes;
    evicted.push_back({std::move(lru_.back().key), reason});
    lru_.pop_back();
  }

  void CollectExpired(SteadyClock::time_point now, std::vector<Notice>& evicted) {
    while (!lru_.empty() && Expired(lru_.back(), now)) PopBack(EvictionReason::Expired, evicted);
  }

  void ExpireLoop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
      if (ttl_.count() <= 0 || lru_.empty()) {
        expiry_cv_.wait(lock);
        continue;
      }
      const auto wait = lru_.back().expires_at - now_();
      if (wait > SteadyClock::duration::zero()) {
        expiry_cv_.wait_for(lock, wait);
        continue;
      }
      std::vector<Notice> evicted;
      CollectExpired(now_(), evicted);
      lock.unlock();
      Notify(std::move(evicted));
      lock.lock();
    }
  }

  void Notify(std::vector<Notice> evicted) {
    if (evicted.empty() || !on_eviction_) return;
    {
      std::lock_guard<std::mutex> lock(notice_mu_);
      for (auto& n : evicted) notices_.push_back(std::move(n));
    }
    notice_cv_.notify_one();
  }

  void NotifyLoop() {
    std::unique_lock<std::mutex> lock(notice_mu_);
    for (;;) {
      notice_cv_.wait(lock, [this] { return notices_stopping_ || !notices_.empty(); });
      if (notices_.empty()) return;  // stopping, everything delivered
      Notice n = std::move(notices_.front());
      notices_.pop_front();
      lock.unlock();
      on_eviction_(n.key, n.reason);
      lock.lock();
    }
  }

  const uint64_t capacity_;
  const uint64_t max_bytes_;
  const Weigher weigh_;
  const std::chrono::nanoseconds ttl_;
  const NowFn now_;
  const EvictionHandler on_eviction_;

  mutable std::mutex mu_;
  std::condition_variable expiry_cv_;
  bool stopping_ = false;
  std::list<Entry> lru_;  // most recently used first
  uint64_t bytes_ = 0;    // the weights of lru_'s entries
  std::unordered_map<std::string_view, Node, KeyHash, std::equal_to<>> index_;  // views lru_ keys

  std::mutex notice_mu_;
  std::condition_variable notice_cv_;
  std::deque<Notice> notices_;
  bool notices_stopping_ = false;

  std::thread expirer_;
  std::thread notifier_;
};

}  // namespace ids::ttlcache
