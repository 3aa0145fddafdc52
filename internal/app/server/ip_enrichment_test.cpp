/*
 * Checks which owners, private flags and inventory queries enrichment produces for single alerts.
 * Enricher builds a protobuf message, serializes it and decodes it into the wire types, then runs
 * enrichIpInfo against a fake inventory, with or without a cache. Its Outcome holds what was
 * written plus the queries that run caused, so a table case can compare everything at once. Tests
 * about caching reuse one Enricher, because the cache lives as long as it does. The last two tests
 * call the free functions directly.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ids_event.pb.h"
#include "internal/app/server/ip_enrichment.h"
#include "internal/app/server/server_test_fakes.h"

namespace ids::server {

namespace {

using datautil::IpComputeEventResult;
using datautil::IpComputeSiteMap;

// Takes IPv4 text only. The ASSERT leaves just this helper on bad text, so the caller carries on
// with the address unset.
void SetIp(IpAddressMsg* msg, const std::string& text) {
  in_addr addr{};
  ASSERT_EQ(inet_pton(AF_INET, text.c_str(), &addr), 1) << text;
  msg->set_ipv4(ntohl(addr.s_addr));
}

// Describes an alert by what differs from an empty one. Unset flags, an empty vm_uuid and zero
// masks are left out of the message, which lets a case test absence as well as false.
struct Alert {
  int32_t source = 0;  // ids_data_source; 0 with has_source false means absent
  bool has_source = true;
  std::string src{}, dst{};
  std::optional<bool> inbound{}, similar{};
  std::string vm_uuid{};
  int32_t src_mask = 0, dst_mask = 0;
};

struct Owner {
  std::string mp_uuid, site_id, type;
  bool operator==(const Owner&) const = default;
};

// Each inner list of queries holds the addresses of one inventory query. Equality covers their
// order too, so source before destination is part of what is expected.
struct Outcome {
  Owner src, dst;
  bool src_private = false, dst_private = false;
  std::vector<std::vector<std::string>> queries;
  bool operator==(const Outcome&) const = default;
};

// Lets gtest print a readable outcome when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "src{" << o.src.mp_uuid << "," << o.src.site_id << "," << o.src.type << "," << o.src_private
     << "} dst{" << o.dst.mp_uuid << "," << o.dst.site_id << "," << o.dst.type << ","
     << o.dst_private << "} queries[";
  for (const auto& q : o.queries) {
    os << "[";
    for (const auto& ip : q) os << ip << " ";
    os << "]";
  }
  return os << "]";
}

const std::vector<FakeInventory::Row> kInventory = {
    {"10.0.0.5", "vm-a", "site-1", "VirtualMachine"},
    {"10.0.0.6", "vm-b", "site-1", "VirtualMachine"},
    {"10.0.0.7", "pod-c", "site-2", "Pod"},
    {"10.0.0.8", "", "site-1", "VirtualMachine"},
};

// Runs one alert through enrichment for the batch site `site` and reports what it wrote.
class Enricher {
 public:
  // Without a cache enrichment gets a null pointer. Query flights are off in both modes, so the
  // queries counted are the Enricher's own.
  Enricher(bool use_cache, bool druid_down = false)
      : cache_(use_cache ? std::make_unique<ttlcache::IpComputeTTLCache>(0, 0) : nullptr),
        inventory_(kInventory, druid_down),
        enrichment_(inventory_, cache_.get(), nullptr) {}

  // May be called repeatedly: owners cached by one run can serve the next, while the reported
  // queries are those of the current run alone.
  Outcome Run(const Alert& a, const std::string& site) {
    EventInfoMsg msg;
    if (a.has_source) msg.set_ids_data_source(a.source);
    EventInfo& event = *msg.add_event_info();
    SetIp(event.mutable_source_ip_address(), a.src);
    SetIp(event.mutable_destination_ip_address(), a.dst);
    if (a.inbound) event.set_flow_direction_inbound(*a.inbound);
    if (a.similar) event.set_flow_dir_similar_to_attack(*a.similar);
    if (!a.vm_uuid.empty()) event.set_vm_uuid(a.vm_uuid);
    if (a.src_mask != 0) event.set_source_ip_mask(a.src_mask);
    if (a.dst_mask != 0) event.set_dest_ip_mask(a.dst_mask);

    // As the record road sees it: decoded from the wire.
    const std::string bytes = msg.SerializeAsString();
    wire::Batch batch;
    EXPECT_TRUE(wire::DecodeBatch(bytes, batch));
    // The fake's query list grows across runs, so its length beforehand marks where this run's
    // queries begin.
    const size_t before = inventory_.Queries().size();
    IdsJsonEvent record;
    // No prefetched answers are passed, so owners come from the cache or the inventory.
    enrichment_.enrichIpInfo(batch[0], batch, record, TimePoint{}, site,
                             TimePoint{std::chrono::seconds(1700000000)});
    Outcome out;
    // Dereferenced without a check, because enrichment has to give both ends an owner, be it only
    // the fallback.
    out.src = {record.sourceOwner->MpUuid, record.sourceOwner->SiteId,
               record.sourceOwner->ComputeType};
    out.dst = {record.destinationOwner->MpUuid, record.destinationOwner->SiteId,
               record.destinationOwner->ComputeType};
    out.src_private = record.sourceIsPrivate;
    out.dst_private = record.destinationIsPrivate;
    const auto all = inventory_.Queries();
    out.queries.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    return out;
  }

 private:
  // Member order matters: enrichment_ holds on to the inventory and the cache, so it is built
  // after them and destroyed before them.
  std::unique_ptr<ttlcache::IpComputeTTLCache> cache_;
  FakeInventory inventory_;
  IpEnrichment enrichment_;
};

constexpr int32_t kDistributed = EventInfoMsg::IDS_DATA_SOURCE_DISTRIBUTED_IDS;
constexpr int32_t kEdge = EventInfoMsg::IDS_DATA_SOURCE_EDGE_IDS;
constexpr int32_t kSensor = EventInfoMsg::IDS_DATA_SOURCE_STANDALONE_SENSOR;
constexpr int32_t kPrivate = EventInfo::IP_MASK_PRIVATE;
constexpr int32_t kPublic = EventInfo::IP_MASK_PUBLIC;

const Owner kA{"vm-a", "site-1", "VirtualMachine"};
const Owner kC{"pod-c", "site-2", "Pod"};
Owner Fallback(const std::string& ip) { return {"IP-" + ip, "UNKNOWN", "VM"}; }

struct Case {
  const char* name;
  Alert alert;
  Outcome want;
};

const Case kCases[] = {
    {"edge: owner found and address unknown",
     {.source = kEdge, .src = "10.0.0.5", .dst = "8.8.8.8"},
     {kA, Fallback("8.8.8.8"), true, false, {{"10.0.0.5", "8.8.8.8"}}}},
    {"edge: private mask makes an unknown address private",
     {.source = kEdge,
      .src = "10.0.0.5",
      .dst = "8.8.8.8",
      .src_mask = kPublic,
      .dst_mask = kPrivate},
     {kA, Fallback("8.8.8.8"), true, true, {{"10.0.0.5", "8.8.8.8"}}}},
    {"sensor: both sides looked up",
     {.source = kSensor, .src = "8.8.4.4", .dst = "10.0.0.5"},
     {Fallback("8.8.4.4"), kA, false, true, {{"8.8.4.4", "10.0.0.5"}}}},
    {"edge: same address on both sides is listed twice",
     {.source = kEdge, .src = "10.0.0.5", .dst = "10.0.0.5"},
     {kA, kA, true, true, {{"10.0.0.5", "10.0.0.5"}}}},
    {"edge: only rows of another site",
     {.source = kEdge, .src = "10.0.0.7", .dst = "8.8.8.8"},
     {kC, Fallback("8.8.8.8"), true, false, {{"10.0.0.7", "8.8.8.8"}}}},
    {"edge: owner with an empty id is private",
     {.source = kEdge, .src = "10.0.0.8", .dst = "8.8.8.8"},
     {{"", "site-1", "VirtualMachine"},
      Fallback("8.8.8.8"),
      true,
      false,
      {{"10.0.0.8", "8.8.8.8"}}}},
    {"distributed: inbound and similar, destination is the alert's VM",
     {.source = kDistributed,
      .src = "10.0.0.5",
      .dst = "192.168.1.7",
      .inbound = true,
      .similar = true,
      .vm_uuid = "vm-local"},
     {kA, {"vm-local", "site-1", "VM"}, true, true, {{"10.0.0.5"}}}},
    {"distributed: flags differ, source is the alert's VM",
     {.source = kDistributed,
      .src = "192.168.1.7",
      .dst = "10.0.0.6",
      .inbound = true,
      .similar = false,
      .vm_uuid = "vm-local"},
     {{"vm-local", "site-1", "VM"},
      {"vm-b", "site-1", "VirtualMachine"},
      true,
      true,
      {{"10.0.0.6"}}}},
    {"distributed: both flags absent count as equal",
     {.source = kDistributed, .src = "8.8.8.8", .dst = "192.168.1.7", .vm_uuid = "vm-local"},
     {Fallback("8.8.8.8"), {"vm-local", "site-1", "VM"}, false, true, {{"8.8.8.8"}}}},
    {"distributed: no vm_uuid, local side named after its address",
     {.source = kDistributed, .src = "8.8.8.8", .dst = "192.168.1.7"},
     {Fallback("8.8.8.8"), {"IP-192.168.1.7", "site-1", "VM"}, false, false, {{"8.8.8.8"}}}},
    {"distributed: no vm_uuid, private mask on the local side",
     {.source = kDistributed, .src = "8.8.8.8", .dst = "192.168.1.7", .dst_mask = kPrivate},
     {Fallback("8.8.8.8"), {"IP-192.168.1.7", "site-1", "VM"}, false, true, {{"8.8.8.8"}}}},
    {"absent data source takes the one-side path",
     {.has_source = false, .src = "8.8.8.8", .dst = "10.0.0.5", .vm_uuid = "vm-x"},
     {Fallback("8.8.8.8"), {"vm-x", "site-1", "VM"}, false, true, {{"8.8.8.8"}}}},
    {"unlisted data source takes the one-side path",
     {.source = 9, .src = "8.8.8.8", .dst = "10.0.0.5", .vm_uuid = "vm-x"},
     {Fallback("8.8.8.8"), {"vm-x", "site-1", "VM"}, false, true, {{"8.8.8.8"}}}},
};

TEST(IpEnrichmentTest, CasesWithAndWithoutCache) {
  for (bool use_cache : {false, true}) {
    for (const auto& c : kCases) {
      // A fresh Enricher for each case starts with an empty cache, so the expected queries are the
      // same in both modes and no case sees another's owners.
      Enricher enricher(use_cache);
      EXPECT_EQ(enricher.Run(c.alert, "site-1"), c.want) << c.name << " cache=" << use_cache;
    }
  }
}

// Both addresses have rows in kInventory, so getting fallbacks shows that a failed query is
// absorbed and does not stop the alert.
TEST(IpEnrichmentTest, DruidDownGivesFallbackOwners) {
  for (bool use_cache : {false, true}) {
    Enricher enricher(use_cache, /*druid_down=*/true);
    const Outcome got =
        enricher.Run({.source = kEdge, .src = "10.0.0.5", .dst = "10.0.0.6"}, "site-1");
    EXPECT_EQ(got.src, Fallback("10.0.0.5"));
    EXPECT_EQ(got.dst, Fallback("10.0.0.6"));
  }
}

TEST(IpEnrichmentTest, CacheAnswersOnlyItsOwnSite) {
  // Shared by the three runs below, since each depends on what the earlier ones cached.
  Enricher enricher(/*use_cache=*/true);
  const Alert edge{.source = kEdge, .src = "10.0.0.5", .dst = "10.0.0.7"};
  // First alert stores both owners: A of site-1, C of site-2 (the only rows of 10.0.0.7).
  EXPECT_EQ(enricher.Run(edge, "site-1").queries,
            (std::vector<std::vector<std::string>>{{"10.0.0.5", "10.0.0.7"}}));
  // Again for site-1: A is served from the cache, C belongs to another site and is asked again.
  const Outcome again = enricher.Run(edge, "site-1");
  // Only the address the cache could not serve is asked for; the query is not repeated for both.
  EXPECT_EQ(again.queries, (std::vector<std::vector<std::string>>{{"10.0.0.7"}}));
  EXPECT_EQ(again.src, kA);
  EXPECT_EQ(again.dst, kC);
  // For site-2 C is cached and fits; A does not.
  EXPECT_EQ(enricher.Run(edge, "site-2").queries,
            (std::vector<std::vector<std::string>>{{"10.0.0.5"}}));
}

// A fallback owner has site "UNKNOWN", so once cached it matches a batch whose site is "UNKNOWN"
// too. The second run therefore asks nothing, while the run for site-1 finds no match and queries
// again.
TEST(IpEnrichmentTest, CachedFallbacksServeOnlyUnknownSites) {
  Enricher enricher(/*use_cache=*/true, /*druid_down=*/true);
  const Alert one_side{
      .source = kDistributed, .src = "8.8.8.8", .dst = "192.168.1.7", .vm_uuid = "vm-local"};
  EXPECT_EQ(enricher.Run(one_side, "UNKNOWN").queries.size(), 1u);
  EXPECT_EQ(enricher.Run(one_side, "UNKNOWN").queries.size(), 0u);
  const Outcome other = enricher.Run(one_side, "site-1");
  EXPECT_EQ(other.queries.size(), 1u);
  EXPECT_EQ(other.src, Fallback("8.8.8.8"));
}

TEST(IpEnrichmentTest, WithoutCacheEveryAlertAsks) {
  Enricher enricher(/*use_cache=*/false);
  const Alert edge{.source = kEdge, .src = "10.0.0.5", .dst = "10.0.0.6"};
  // Both ends share one query, so each alert costs one, not two, and repeating the alert saves
  // nothing.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(enricher.Run(edge, "site-1").queries.size(), 1u);
}

TEST(IpEnrichmentTest, OwnerPicking) {
  IpComputeSiteMap map;
  // The row's values are type, address, a number, id and site, whereas ComputeInfo below takes id,
  // site and type.
  map["10.0.0.1"]["s1"] = IpComputeEventResult{"T1", "10.0.0.1", 5, "m1", "s1"};
  map["10.0.0.1"]["s2"] = IpComputeEventResult{"T2", "10.0.0.1", 6, "m2", "s2"};
  map["10.0.0.2"];  // every row removed by validation
  EXPECT_EQ(*computeIpMapping(map, "10.0.0.1", "s2"), (models::ComputeInfo{"m2", "s2", "T2"}));
  // No row belongs to s3, so an owner of some other site is used. Either one is accepted, which
  // keeps the test free of any order among sites.
  const auto other = computeIpMapping(map, "10.0.0.1", "s3");
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(other->SiteId == "s1" || other->SiteId == "s2");
  // An address with no rows left and one never listed both give null; the fallback is made
  // separately, by getDefaultComputeInfo.
  EXPECT_EQ(computeIpMapping(map, "10.0.0.2", "s1"), nullptr);
  EXPECT_EQ(computeIpMapping(map, "10.0.0.3", "s1"), nullptr);
  EXPECT_EQ(*getDefaultComputeInfo("::1"), (models::ComputeInfo{"IP-::1", "UNKNOWN", "VM"}));
}

TEST(IpEnrichmentTest, PrivateFlagNeedsThreeCharacterPrefix) {
  struct PrivateCase {
    std::string mp_uuid;
    int32_t mask;
    bool want;
  };
  const PrivateCase cases[] = {
      {"IP-10.0.0.1", 0, false},
      {"IP-10.0.0.1", kPublic, false},
      {"IP-10.0.0.1", kPrivate, true},
      {"IP", 0, true},
      {"", 0, true},
      {"ip-10.0.0.1", 0, true},
      {"vm-1", kPublic, true},
  };
  for (const auto& c : cases) {
    wire::Event event;
    event.source_ip_mask.Set(c.mask);
    IdsJsonEvent record;
    setComputeInfo(record, Side::Source, models::MakeComputeInfo(c.mp_uuid, "s", "VM"));
    // The destination is always a fallback with no mask set, so its flag must stay false; it would
    // turn true if the source's mask or owner were applied to the wrong end.
    setComputeInfo(record, Side::Destination, models::MakeComputeInfo("IP-x", "s", "VM"));
    setIsPrivateFlag(event, record);
    EXPECT_EQ(record.sourceIsPrivate, c.want) << c.mp_uuid << " mask " << c.mask;
    EXPECT_FALSE(record.destinationIsPrivate);
  }
}

}  // namespace
}  // namespace ids::server
