/*
 * Finds the owner of an address for a site and an alert time. Lookup settles what it can from the
 * cache, then from answers that Prefetch gathered earlier, and passes the rest to fetch in one
 * call; the rows become an owner, or a fallback, which goes into the cache. fetch may share
 * queries between threads through QueryFlights, where the thread that opens a flight by Join has
 * to Land it before an Await on it can return.
 */
#include "internal/app/server/owner_lookup.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "internal/app/constants/constants.h"
#include "internal/metrics/service_metrics.h"
#include "internal/utils/logger.h"
#include "internal/utils/render.h"

namespace ids::server {
namespace {

const models::ComputeInfoRef kNoInfo;
constexpr std::string_view kVm = "VM";

}  // namespace

// mu guards done and rows. Threads hold the flight by shared pointer, so it outlives its entry in
// flights_ while one still waits.
struct QueryFlights::Flight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  SiteRows rows;
};

std::pair<std::shared_ptr<QueryFlights::Flight>, bool> QueryFlights::Join(Key key) {
  std::lock_guard<std::mutex> lock(mu_);
  // A new key gets a null entry, so null marks the first caller. That caller gets true and owes a
  // Land; later ones get the same flight.
  auto& flight = flights_[std::move(key)];
  if (flight) return {flight, false};
  flight = std::make_shared<Flight>();
  return {flight, true};
}

void QueryFlights::Land(const Key& key, Flight& flight, SiteRows rows) {
  {
    std::lock_guard<std::mutex> lock(flight.mu);
    flight.rows = std::move(rows);
    flight.done = true;
  }
  flight.cv.notify_all();
  // Erased last: a thread that joins before this still finds the finished answer, where an earlier
  // erase would make it ask again. After it, a Join on the key starts a new query.
  std::lock_guard<std::mutex> lock(mu_);
  flights_.erase(key);
}

SiteRows QueryFlights::Await(Flight& flight) {
  std::unique_lock<std::mutex> lock(flight.mu);
  // The predicate lets a thread through at once when the rows landed before it came. They are
  // copied out, since several waiters, or one call with a repeated address, read the same flight.
  flight.cv.wait(lock, [&] { return flight.done; });
  return flight.rows;
}

size_t ComputeInfoMap::indexOf(const std::string& ip) const {
  size_t i = 0;
  while (i < size_ && at(i).first != ip) ++i;
  return i;
}

// Entries fill inline_ first, then more_: a third address gets index 2, which at() maps to
// more_[0]. A known address keeps its position and gets the new owner.
void ComputeInfoMap::Set(const std::string& ip, models::ComputeInfoRef info) {
  if (const size_t i = indexOf(ip); i < size_) {
    at(i).second = std::move(info);
    return;
  }
  if (size_ < inline_.size()) {
    // In place: the entry's text keeps its storage.
    inline_[size_].first = ip;
    inline_[size_].second = std::move(info);
  } else {
    more_.emplace_back(ip, std::move(info));
  }
  ++size_;
}

const models::ComputeInfoRef& ComputeInfoMap::Find(const std::string& ip) const {
  const size_t i = indexOf(ip);
  return i < size_ ? at(i).second : kNoInfo;
}

models::ComputeInfoRef ComputeInfoMap::Take(const std::string& ip) {
  const size_t i = indexOf(ip);
  return i < size_ ? std::move(at(i).second) : nullptr;
}

void BatchAnswers::Add(std::string ip, TimePoint end, SiteRows rows) {
  entries_.push_back({std::move(ip), end, std::move(rows)});
}

// The pointer refers into entries_, so a later Add can invalidate it.
const SiteRows* BatchAnswers::Find(const std::string& ip, TimePoint end) const {
  for (const Entry& e : entries_) {
    if (e.end == end && e.ip == ip) return &e.rows;
  }
  return nullptr;
}

models::ComputeInfoRef ownerFromRows(const SiteRows* rows, const std::string& siteId) {
  if (rows == nullptr || rows->empty()) return nullptr;
  auto row = rows->find(siteId);
  // No row of the batch's site: an owner of another site is better than none.
  if (row == rows->end()) row = rows->begin();
  const auto& r = row->second;
  // The row's own SiteId is kept, so cached() does not serve an owner borrowed from another site
  // to this one.
  return models::MakeComputeInfo(r.MpUuid, r.SiteId, r.ConfigType);
}

models::ComputeInfoRef getDefaultComputeInfo(const std::string& ip) {
  return models::MakeComputeInfo(std::string(kFallbackPrefix) + ip,
                                 std::string(constants::kUnknown), std::string(kVm));
}

models::ComputeInfoRef localComputeInfo(std::string_view vmUuid, const std::string& ip,
                                        const std::string& siteId) {
  std::string id = vmUuid.empty() ? std::string(kFallbackPrefix) + ip : std::string(vmUuid);
  return models::MakeComputeInfo(std::move(id), siteId, std::string(kVm));
}

bool OwnerLookup::cached(const std::string& ip, const std::string& siteId, bool renew,
                         models::ComputeInfoRef* out) {
  if (cache_ == nullptr) return false;
  models::ComputeInfoRef owner;
  if (renew) {
    auto got = cache_->Get(ip);
    if (got.ok()) owner = std::move(got).value();
  } else {
    owner = cache_->Peek(ip);
  }
  // An owner cached for another site's batch does not answer this one.
  if (owner != nullptr && owner->SiteId == siteId) {
    if (renew) utils::Log().Debug("use cached item. ip=%v", ip);
    *out = std::move(owner);
    return true;
  }
  // Reached also when the cached owner belongs to another site. An address recorded by PutUnknown
  // gets its fallback here without a query.
  if (cache_->KnownUnknown(ip)) {
    *out = getDefaultComputeInfo(ip);
    return true;
  }
  return false;
}

// Returns one element per address in the order of ips, empty where the inventory gave nothing;
// callers pair the two by position.
std::vector<SiteRows> OwnerLookup::fetch(const std::vector<std::string>& ips, TimePoint start,
                                         TimePoint end) {
  if (flights_ == nullptr) {
    datautil::IpComputeSiteMap answer = inventory_.GetAllComputesByIps(start, end, ips);
    std::vector<SiteRows> out;
    out.reserve(ips.size());
    for (const std::string& ip : ips) {
      auto rows = answer.find(ip);
      // Copied, not moved, because a repeated address reads the same rows again.
      out.push_back(rows == answer.end() ? SiteRows{} : rows->second);
    }
    return out;
  }
  QueryFlights& flights = *flights_;
  std::vector<std::shared_ptr<QueryFlights::Flight>> joined(ips.size());
  std::vector<size_t> mine;        // positions of the flights this call makes
  std::vector<std::string> query;  // what it asks, repeated addresses kept as they came
  for (size_t i = 0; i < ips.size(); ++i) {
    auto [flight, first] = flights.Join({ips[i], start, end});
    // Tells a flight this call opened for an earlier duplicate from one of another thread. For {A,
    // B, A} with B in flight elsewhere, mine is {0}, query is {A, A} and druidCoalesced rises by
    // one.
    const bool repeated = std::any_of(mine.begin(), mine.end(),
                                      [&, &f = flight](size_t at) { return joined[at] == f; });
    if (first) mine.push_back(i);
    if (!first && !repeated) metrics::Service().druidCoalesced.Inc();
    if (first || repeated) query.push_back(ips[i]);
    joined[i] = std::move(flight);
  }
  // Our own flights land before we wait for others, so that two threads never wait for each
  // other.
  if (!query.empty()) {
    datautil::IpComputeSiteMap answer = inventory_.GetAllComputesByIps(start, end, query);
    for (size_t at : mine) {
      auto rows = answer.find(ips[at]);
      flights.Land({ips[at], start, end}, *joined[at],
                   rows == answer.end() ? SiteRows{} : std::move(rows->second));
    }
  }
  std::vector<SiteRows> out;
  out.reserve(ips.size());
  // This call's own flights have landed by now, so a wait here can come only from those of other
  // threads.
  for (const auto& flight : joined) out.push_back(QueryFlights::Await(*flight));
  return out;
}

ComputeInfoMap OwnerLookup::Lookup(std::span<const std::string> ips, TimePoint start,
                                   const std::string& siteId, TimePoint end,
                                   const BatchAnswers* prefetched) {
  ComputeInfoMap result;
  std::vector<std::string> misses;
  auto& m = metrics::Service();
  for (const auto& ip : ips) {
    models::ComputeInfoRef owner;
    // No compute owns what is no address: asking would send outside text, up to a record's size,
    // to the inventory and keep it in the cache.
    if (!utils::IsAddressText(ip)) {
      result.Set(ip, getDefaultComputeInfo(ip));
    } else if (cached(ip, siteId, true, &owner)) {
      m.cacheHits.Inc();
      result.Set(ip, std::move(owner));
    } else if (cache_ != nullptr) {
      m.cacheMisses.Inc();
      misses.push_back(ip);
    } else {
      misses.push_back(ip);
    }
  }
  if (misses.empty()) return result;

  // Answers fetched up front serve their addresses; the rest are asked for now, together.
  std::vector<const SiteRows*> rows(misses.size(), nullptr);
  std::vector<std::string> ask;
  for (size_t i = 0; i < misses.size(); ++i) {
    // Empty prefetched rows still count as an answer: the pointer is not null, so the address is
    // not asked for again.
    if (prefetched != nullptr) rows[i] = prefetched->Find(misses[i], end);
    if (rows[i] == nullptr) ask.push_back(misses[i]);
  }
  const std::vector<SiteRows> asked =
      ask.empty() ? std::vector<SiteRows>{} : fetch(ask, start, end);
  // ask keeps the order of misses, so k walks asked in step: with misses {A, B, C} and B
  // prefetched, A takes asked[0] and C asked[1]. The pointers refer into asked, which has to
  // outlive the next loop.
  for (size_t i = 0, k = 0; i < misses.size(); ++i) {
    if (rows[i] == nullptr) rows[i] = &asked[k++];
  }

  for (size_t i = 0; i < misses.size(); ++i) {
    const std::string& ip = misses[i];
    auto owner = ownerFromRows(rows[i], siteId);
    if (owner == nullptr) {
      owner = getDefaultComputeInfo(ip);
      // Lets cached() give the fallback next time, although the fallback's own UNKNOWN site does
      // not match the batch's.
      if (cache_ != nullptr && rows[i]->empty()) cache_->PutUnknown(ip);
    }
    // The result takes its copy before the next line gives the owner away; in the other order it
    // could store null.
    result.Set(ip, owner);
    if (cache_ != nullptr) cache_->Put(ip, std::move(owner));
  }
  return result;
}

BatchAnswers OwnerLookup::Prefetch(const std::vector<std::pair<std::string, TimePoint>>& wanted,
                                   TimePoint start, const std::string& siteId) {
  // Addresses to ask for, grouped by alert time in the order the times first come.
  std::vector<std::pair<TimePoint, std::vector<std::string>>> groups;
  for (const auto& [ip, end] : wanted) {
    models::ComputeInfoRef ignored;
    if (!utils::IsAddressText(ip) || cached(ip, siteId, false, &ignored)) continue;
    // For (A, t1), (B, t2), (A, t1), (C, t1) the groups are t1 with {A, C} and t2 with {B}, so
    // fetch runs twice.
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&, e = end](const auto& g) { return g.first == e; });
    if (group == groups.end()) group = groups.insert(groups.end(), {end, {}});
    if (std::find(group->second.begin(), group->second.end(), ip) == group->second.end()) {
      group->second.push_back(ip);
    }
  }
  BatchAnswers answers;
  for (auto& [end, ips] : groups) {
    std::vector<SiteRows> rows = fetch(ips, start, end);
    for (size_t i = 0; i < ips.size(); ++i) answers.Add(ips[i], end, std::move(rows[i]));
  }
  return answers;
}

}  // namespace ids::server
