// Batch lookups give exactly the records of alert-by-alert lookups: random inventories whose
// owners move over time, and random batches, through both.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "ids_event.pb.h"
#include "internal/app/server/record_converter.h"
#include "internal/app/server/server_test_fakes.h"
#include "internal/datautil/druid_access.h"
#include "internal/datautil/druid_helper.h"
#include "testsupport/druid_standin.h"

namespace ids::server {
namespace {

using std::chrono::seconds;
using testsupport::InventoryRow;

// The inventory as Druid would answer it, in process: the service's own queries and answer
// handling over the stand-in's evaluation of the rows.
class EvaluatedInventory : public datautil::DBAccessInterface {
 public:
  explicit EvaluatedInventory(std::vector<InventoryRow> rows) : rows_(std::move(rows)) {}

  // Only this address lookup counts towards Queries(), and it counts before evaluation, so a
  // failed query is included. The answer handling receives this object as its database access, so
  // a follow-up for newest timestamps is answered from the same rows.
  datautil::IpComputeSiteMap GetAllComputesByIps(TimePoint start, TimePoint end,
                                                 const std::vector<std::string>& ips) override {
    ++queries_;
    const auto query = datautil::createComputesByIpsQuery("t", start, end, ips);
    auto answer = testsupport::EvaluateQuery(nlohmann::json::parse(query.dump()), rows_);
    // An error answer turns into an empty map, so the caller sees no owners instead of a failure.
    if (!answer.ok()) return {};
    return datautil::processComputesByIpsQueryJsonResult(*this, answer->dump(), start, end);
  }
  datautil::ComputeTimestamps GetLatestTimestampsForCompute(const std::vector<std::string>& ids,
                                                            TimePoint start,
                                                            TimePoint end) override {
    const auto query = datautil::createLatestTimestampsForComputeQuery("t", ids, start, end);
    auto answer = testsupport::EvaluateQuery(nlohmann::json::parse(query.dump()), rows_);
    if (!answer.ok()) return {};
    return datautil::processLatestTimestampsForComputeQueryJsonResult(answer->dump());
  }
  int Queries() const { return queries_.load(); }

 private:
  const std::vector<InventoryRow> rows_;
  std::atomic<int> queries_{0};
};

std::string Address(int n) { return "10.0.0." + std::to_string(n); }

void SetIp(IpAddressMsg* msg, const std::string& text) {
  in_addr addr{};
  inet_pton(AF_INET, text.c_str(), &addr);
  msg->set_ipv4(ntohl(addr.s_addr));
}

void SetUuid(UuidMsg* msg, uint64_t left, uint64_t right) {
  msg->set_left(left);
  msg->set_right(right);
}

constexpr int64_t kDay0 = 1714521600;  // 2024-05-01T00:00:00Z

// Computes of three sites whose addresses move over twenty days, so that the owner of an address
// depends on the alert time.
std::vector<InventoryRow> RandomInventory(std::mt19937& rng) {
  std::vector<InventoryRow> rows;
  const char* sites[] = {"00000000-0000-0000-0000-000000000001",
                         "00000000-0000-0000-0000-000000000002",
                         "00000000-0000-0000-0000-000000000003"};
  const char* kinds[] = {"VM", "CONTAINER", "BAREMETAL"};
  for (int c = 0; c < 25; ++c) {
    const std::string compute = "c" + std::to_string(c);
    const char* site = sites[rng() % 3];
    const char* kind = kinds[rng() % 3];
    // The states of one compute draw their days independently, so they come in no time order and
    // may share a day.
    const int states = 1 + static_cast<int>(rng() % 3);
    for (int s = 0; s < states; ++s) {
      const int64_t day = static_cast<int64_t>(rng() % 20);
      std::vector<std::string> ips;
      for (int a = 0, n = 1 + static_cast<int>(rng() % 3); a < n; ++a) {
        ips.push_back(Address(1 + static_cast<int>(rng() % 30)));
      }
      char time[32];
      const std::time_t t = kDay0 + day * 86400;
      // gmtime keeps the time in UTC, which the literal Z in the format claims; local time would
      // shift the rows against the alert times.
      std::strftime(time, sizeof time, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
      // The last value grows with the day: day 3 gives 1030 to 1034 and day 4 starts at 1040. A
      // later state is therefore always the newer one, while states of the same day can tie.
      rows.push_back({time, compute, site, kind, ips,
                      static_cast<uint64_t>(1000 + day * 10 + static_cast<int64_t>(rng() % 5))});
    }
  }
  return rows;
}

// Batches of either kind, with sites or without, alerts at a few shared times, addresses owned
// or not, repeated within a batch, and now and then an alert that ends its batch.
EventInfoMsg RandomBatch(std::mt19937& rng) {
  EventInfoMsg batch;
  SetUuid(batch.mutable_tn_uuid(), 1, 2);
  // Three batches in four name a site, and the right half of 1 to 3 corresponds to the last digit
  // of the inventory's site ids.
  if (rng() % 4 != 0) SetUuid(batch.mutable_site_uuid(), 0, 1 + rng() % 3);
  batch.set_ids_data_source(rng() % 2 == 0 ? EventInfoMsg::IDS_DATA_SOURCE_EDGE_IDS
                                           : EventInfoMsg::IDS_DATA_SOURCE_DISTRIBUTED_IDS);
  for (int i = 0, n = 1 + static_cast<int>(rng() % 8); i < n; ++i) {
    EventInfo* e = batch.add_event_info();
    e->set_signature_id(static_cast<uint32_t>(i));
    SetIp(e->mutable_source_ip_address(), Address(1 + static_cast<int>(rng() % 36)));
    SetIp(e->mutable_destination_ip_address(), Address(1 + static_cast<int>(rng() % 36)));
    e->set_flow_direction_inbound(rng() % 2 == 0);
    e->set_flow_dir_similar_to_attack(rng() % 2 == 0);
    if (rng() % 2 == 0) e->set_vm_uuid("vm-" + std::to_string(rng() % 5));
    // One draw decides both rare cases, so about one alert in 40 lies in the future, one has no
    // time, and the other 38 are ordinary.
    const auto roll = rng() % 40;
    if (roll == 0) {
      e->set_event_time(static_cast<uint64_t>(kDay0 + 400 * 86400));  // after "now": ends it
    } else if (roll == 1) {
      e->clear_event_time();  // invalid: ends it
    } else {
      // Ordinary alerts fall on day 0, 7, 14 or 21, while inventory states fall on days 0 to 19.
      // The same address can thus have different owners within a batch, and alerts sharing a time
      // give batch lookups something to combine.
      e->set_event_time(static_cast<uint64_t>(kDay0 + static_cast<int64_t>(rng() % 4) * 7 * 86400));
    }
  }
  return batch;
}

struct Outcome {
  std::vector<std::string> records;
  std::vector<std::string> outcomes;
  int queries = 0;
};

// Each call builds its own inventory, cache and producer, so the two modes cannot influence each
// other. Within a call all batches pass through one converter in order, so cache entries left by
// one batch can serve the next.
Outcome Convert(const std::vector<InventoryRow>& rows, const std::vector<EventInfoMsg>& batches,
                bool batch_lookups) {
  EvaluatedInventory inventory(rows);
  // Small, so that entries are evicted along the way too.
  ttlcache::IpComputeTTLCache cache(6, 3600);
  FakeProducer producer;
  DefaultSite site([] { return std::string("00000000-0000-0000-0000-000000000002"); });
  // The clock stands still at day 30 with no tolerance, so both runs judge event times alike: day
  // 21 is past and day 400 is in the future.
  RecordConverter converter({.eventTimeToleranceSec = 0, .batchLookups = batch_lookups}, {}, site,
                            producer, inventory, &cache,
                            [] { return Seconds{seconds(kDay0 + 30 * 86400)}; });
  Outcome run;
  for (const EventInfoMsg& batch : batches) {
    const std::string value = batch.SerializeAsString();
    // The record only views the bytes of value, which must stay alive until processMessage
    // returns.
    const kafkautil::ConsumedRecord record{
        "host", 0, 0,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(value.data()), value.size())};
    Status done = converter.processMessage(record, "out");
    // A failed batch does not stop the run; its message is kept, so both modes must fail on the
    // same batches with the same error.
    run.outcomes.push_back(done.ok() ? "ok" : done.error().message);
  }
  for (const auto& written : producer.Records()) run.records.push_back(written.value);
  run.queries = inventory.Queries();
  return run;
}

TEST(BatchLookupsTest, GiveExactlyTheRecordsOfAlertByAlertLookups) {
  int alert_queries = 0;
  int batch_queries = 0;
  size_t records = 0;
  // The seed fixes the inventory and its 25 batches, because both draw from one generator in
  // sequence. Adding or reordering a draw changes everything generated after it.
  for (unsigned seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    const auto rows = RandomInventory(rng);
    std::vector<EventInfoMsg> batches;
    for (int b = 0; b < 25; ++b) batches.push_back(RandomBatch(rng));
    const Outcome alert_by_alert = Convert(rows, batches, false);
    const Outcome batched = Convert(rows, batches, true);
    // Vectors compare element by element, so the order of the records must match as well as their
    // content.
    ASSERT_EQ(batched.records, alert_by_alert.records) << "seed " << seed;
    ASSERT_EQ(batched.outcomes, alert_by_alert.outcomes) << "seed " << seed;
    alert_queries += alert_by_alert.queries;
    batch_queries += batched.queries;
    records += batched.records.size();
  }
  // Without a minimum, two runs that wrote nothing would also compare equal. The 1000 batches hold
  // 4.5 alerts each on average, which leaves room for those that end early.
  EXPECT_GT(records, 1000u);
  // The saving is required over all seeds together, not for each one.
  EXPECT_LT(batch_queries, alert_queries);
}

}  // namespace
}  // namespace ids::server
