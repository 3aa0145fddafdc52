// The record road alone: one edge-IDS batch of 20 alerts through RecordConverter::processMessage
// (decode, filter, validate, stamp, convert, enrich from a warm cache, encode, produce) with the
// logger at INFO on /dev/null and a producer that only counts what it is given. Reports time and
// heap allocations (global operator new calls) per alert.
//
// IDS_ROAD_CALLS=N skips the framework and makes N calls after the warm-up, all inside RoadCalls,
// so that valgrind can measure them alone: --tool=callgrind --toggle-collect='*RoadCalls*'.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock/clock.h"
#include "ids_event.pb.h"
#include "internal/app/server/record_converter.h"
#include "internal/app/server/server_test_fakes.h"
#include "internal/app/ttlcache/ip_compute_ttl_cache.h"
#include "internal/utils/logger.h"
#include "testsupport/allocation_counter.h"

namespace ids::server {
namespace {

// One good call must hand the producer exactly this many records: Road::Warm checks it once, and
// each per-alert figure divides by it.
constexpr uint32_t kAlerts = 20;
const std::string kOutputTopic = "ids-druid";

// The batch's transport node and site; every pool address has an owner in that site, so the
// cache answers every lookup once warm.
constexpr uint64_t kTnLeft = 0x0b5f7c9e3f7a4c1e, kTnRight = 0x9a512d7e0f6b8c11;
constexpr uint64_t kSiteLeft = 0x3c1f0b628d7e4a5b, kSiteRight = 0x9f216e0d4c7a9b13;
// The text form of kSiteLeft followed by kSiteRight, so the three must change together: the batch
// carries the halves, while the inventory rows carry this text.
constexpr char kSite[] = "3c1f0b62-8d7e-4a5b-9f21-6e0d4c7a9b13";

// The address is held with its first octet in the top byte, so 0x0a01000b reads as 10.1.0.11.
struct Owned {
  uint32_t ipv4;
  const char* mp_uuid;
};
// The first two addresses share one mp_uuid, so the six addresses belong to five owners.
constexpr std::array<Owned, 6> kPool = {{
    {0x0a01000b, "5f2d9a4e-7c1b-4e3a-8b6d-1a2c3e4f5a60"},  // 10.1.0.11
    {0x0a01000c, "5f2d9a4e-7c1b-4e3a-8b6d-1a2c3e4f5a60"},  // 10.1.0.12
    {0x0a010015, "8b3e1c7d-2a4f-4d6b-9c8e-0f1a2b3c4d71"},  // 10.1.0.21
    {0x0a01001f, "c4a7e2f1-9d3b-4c8a-b6e5-2f1d0c9b8a72"},  // 10.1.0.31
    {0x0a000005, "1e9d8c7b-6a5f-4e3d-8c2b-1a0f9e8d7c63"},  // 10.0.0.5
    {0xc0a82807, "7a6b5c4d-3e2f-4a1b-9c0d-e1f2a3b4c5d4"},  // 192.168.40.7
}};

struct Signature {
  uint32_t id;
  const char* name;
  const char* app_protocol;
  uint32_t port;
};
// Each name holds characters that the encoder escapes (<, >, &, quotes, backslash).
constexpr std::array<Signature, 4> kSignatures = {{
    {2009714, R"sig(ET WEB_SERVER Script tag in URI "<script>" & alert)sig", "http", 80},
    {2034647, R"sig(ET EXPLOIT Apache log4j RCE Attempt (CVE-2021-44228) <${jndi:ldap}>)sig", "tls",
     443},
    {2024364, R"sig(ET SCAN Possible Nmap User-Agent "Mozilla/5.0 (compatible; Nmap)" & probe)sig",
     "http", 8080},
    {2013504, R"sig(ET POLICY SMB path C:\Windows\Temp\<tmp> access)sig", "smb", 445},
}};

// Shifts bind tighter than &, so each term isolates one octet: 0xc0a82807 gives 192, 168, 40 and
// 7. FakeInventory compares addresses as exact text, so this spelling decides whether a row is
// found.
std::string Dotted(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string(v >> 16 & 255) + "." +
         std::to_string(v >> 8 & 255) + "." + std::to_string(v & 255);
}

// A version 4 identifier text that differs per `n`.
std::string UuidText(uint32_t n) {
  // The text takes 36 characters and a terminator, which fits in 40. For n = 100 it begins
  // 9e000064 and ends 00001a2c3e64.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-7c1b-4e3a-8b6d-%012x", 0x9e000000u + n, 0x1a2c3e00u + n);
  return buf;
}

void SetUuid(UuidMsg& msg, uint64_t left, uint64_t right) {
  msg.set_left(left);
  msg.set_right(right);
}

// Builds the serialized batch once; each later call decodes the same bytes, so the event times
// stay fixed at 60 to 41 seconds before `now` however long the run lasts.
std::string BatchBytes(std::chrono::sys_seconds now) {
  EventInfoMsg msg;
  SetUuid(*msg.mutable_tn_uuid(), kTnLeft, kTnRight);
  SetUuid(*msg.mutable_cluster_id(), 0x6d1f2e3a4b5c4d6e, 0x8f7a6b5c4d3e2f10);
  // This is kTnLeft and kTnRight written as text, and also the first host given to the FilterHost
  // in Road; keep all of them in step.
  msg.mutable_node_hdr()->set_node_uuid("0b5f7c9e-3f7a-4c1e-9a51-2d7e0f6b8c11");
  msg.mutable_node_hdr()->set_seq(41873);
  SetUuid(*msg.mutable_site_uuid(), kSiteLeft, kSiteRight);
  msg.set_ids_data_source(EventInfoMsg::IDS_DATA_SOURCE_EDGE_IDS);
  // For i = 7 the signature is entry 3, the source entry 1 and the destination entry (7 + 1 + 1) %
  // 6 = 3. The offset grows by one every six alerts and would reach 6, making both ends equal, at
  // i = 30, so kAlerts must not exceed 30 with this pool.
  for (uint32_t i = 0; i < kAlerts; ++i) {
    const Signature& sig = kSignatures[i % kSignatures.size()];
    const Owned& src = kPool[i % kPool.size()];
    // Offset 1 to 4 from the source: the two ends always differ.
    const Owned& dst = kPool[(i + 1 + i / kPool.size()) % kPool.size()];
    EventInfo& e = *msg.add_event_info();
    e.set_signature_id(sig.id);
    e.set_signature_name(sig.name);
    e.mutable_source_ip_address()->set_ipv4(src.ipv4);
    e.mutable_destination_ip_address()->set_ipv4(dst.ipv4);
    // The highest port is 49152 + 19 * 97 = 50995, still within 16 bits.
    e.set_source_port(49152 + i * 97);
    e.set_destination_port(sig.port);
    e.set_flow_dir_similar_to_attack(i % 2 == 0);
    e.set_flow_direction_inbound(i % 3 == 0);
    e.set_protocol("TCP");
    e.set_app_protocol(sig.app_protocol);
    e.set_session_direction(EventInfo::SESSION_DIRECTION_LSP_AS_SOURCE);
    e.set_event_direction(EventInfo::EVENT_DIRECTION_INGRESS);
    // Seconds, as the generator writes by default: milliseconds would add a log line per alert.
    e.set_event_time(static_cast<uint64_t>(now.time_since_epoch().count()) - 60 + i);
    e.set_severity(1 + i % 4);
    e.set_count(1 + i % 5);
    e.set_vm_uuid(UuidText(i));
    e.set_rule_id(1000 + i * 7);
    e.set_user_id(i % 3 == 0 ? "svc-backup" : "alice");
    e.set_vnic_index(i % 4);
    // Starting at 100 keeps these identifiers apart from the vm_uuid values, which use 0 to 19.
    e.set_lsp_uuid(UuidText(100 + i));
    e.set_bytes_toserver(18734 + uint64_t{i} * 1311);
    e.set_bytes_toclient(1048576 + uint64_t{i} * 7919);
    // Appends to the alert of this iteration, since `e` is captured by reference; the value is
    // taken by copy and moved on into the message.
    auto add_metadata = [&e](const char* key, std::string value) {
      EventMetadataMsg* m = e.add_metadata();
      m->set_key(key);
      m->set_value(std::move(value));
    };
    add_metadata("detector_id", "ids-detector-" + std::to_string(1 + i % 3));
    add_metadata("http_url", "/login?id=" + std::to_string(i) + "&next=%2Fadmin");
    add_metadata("http_hostname", "shop.example.com");
    add_metadata("flow_id", std::to_string(1700000000000 + i));  // a key the road ignores
    e.set_profile_id("ids-profile-default");
    // Alerts 3, 7, 11, 15 and 19 are drops. The signature is also chosen by i % 4, so the drops
    // are the ones with the SMB signature.
    e.set_effective_action(i % 4 == 3 ? EventInfo::EFFECTIVE_ACTION_DROP
                                      : EventInfo::EFFECTIVE_ACTION_ALERT);
    SetUuid(*e.mutable_logical_router_id(), 0x2b3c4d5e6f704182 + i, 0x93a4b5c6d7e8f901);
    e.mutable_tenant_context()->set_org("default");
    e.mutable_tenant_context()->set_proj("project-1");
    e.mutable_tenant_context()->set_vpc("vpc-a");
    e.set_source_ip_mask(EventInfo::IP_MASK_PRIVATE);
    e.set_dest_ip_mask(EventInfo::IP_MASK_PRIVATE);
    SetUuid(*e.mutable_pcap_id(), 0x4c5d6e7f80914a2b + i, 0xbcd0e1f2a3b4c5d6);
  }
  return msg.SerializeAsString();
}

// Counts what it is given and keeps nothing.
class DiscardingProducer final : public kafkautil::ProducerUtils {
 public:
  Status WriteIdsEventMessage(std::string_view, std::string_view value,
                              kafkautil::TrackedRecord*) override {
    // Only the length is read. Copying the value, as FakeProducer does, would add the producer's
    // own allocations to the figures. The counters are plain integers, so writes must come from
    // one thread at a time.
    bytes_ += value.size();
    ++records_;
    return {};
  }
  void WriteDeadLetter(std::string_view, const Error&, kafkautil::TrackedRecord&) override {}

  uint64_t bytes() const { return bytes_; }
  uint64_t records() const { return records_; }

 private:
  uint64_t bytes_ = 0;
  uint64_t records_ = 0;
};

// Every row has the site that the batch names and the address in dotted form, the two keys under
// which FakeInventory returns its answer.
std::vector<FakeInventory::Row> InventoryRows() {
  std::vector<FakeInventory::Row> rows;
  for (const Owned& o : kPool) rows.push_back({Dotted(o.ipv4), o.mp_uuid, kSite, "VM"});
  return rows;
}

// The converter as a worker builds it (cache on, alert-by-alert lookups, no tolerance), made and
// warmed once per process: the first call fills the cache and this thread's decode buffers.
class Road {
 public:
  // The static is initialized on the first use only, so later benchmark runs share one warm cache.
  // The object is never deleted, so no destructor runs for it at exit.
  static Road& Warm() {
    static Road* road = [] {
      auto* r = new Road();
      // An ok status alone is not enough: a batch whose alerts were filtered out could also
      // succeed and would make the figures meaningless. The count is compared with one batch
      // because this is the first call.
      if (Status st = r->Call(); !st.ok() || r->producer_.records() != kAlerts) {
        std::fprintf(stderr, "warm-up failed: %s\n",
                     st.ok() ? "records" : st.error().message.c_str());
        std::exit(1);
      }
      return r;
    }();
    return *road;
  }

  // Replays the same record each time, so its topic, partition and offset never advance.
  Status Call() { return converter_.processMessage(record_, kOutputTopic); }
  // FakeInventory returns a copy of its query list, so this call allocates; keep it out of the
  // timed loop.
  size_t InventoryQueries() { return inventory_.Queries().size(); }
  const DiscardingProducer& producer() const { return producer_; }
  size_t BatchSize() const { return bytes_.size(); }

 private:
  // Members are built in the order of their declaration, not of this list. The converter is given
  // the site, producer, inventory and cache, so it must stay declared after them.
  Road()
      : bytes_(BatchBytes(clock::WallSeconds())),
        inventory_(InventoryRows()),
        cache_(10000, 3600),
        site_([] { return std::string(constants::kUnknown); }),
        converter_(ConverterSettings{},
                   filterhost::FilterHost({"0b5f7c9e-3f7a-4c1e-9a51-2d7e0f6b8c11",
                                           "a1b2c3d4-0000-4000-8000-000000000001"}),
                   site_, producer_, inventory_, &cache_, &clock::WallSeconds) {
    record_.topic = "ids-alerts";
    record_.partition = 0;
    record_.offset = 1;
    // Points into bytes_, which is const and lives as long as the record, so the pointer stays
    // valid across calls.
    record_.value = {reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size()};
  }

  const std::string bytes_;
  kafkautil::ConsumedRecord record_;
  FakeInventory inventory_;
  DiscardingProducer producer_;
  ttlcache::IpComputeTTLCache cache_;
  DefaultSite site_;
  RecordConverter converter_;
};

// Must run before the first Road is made, so that the warm-up already logs to this descriptor. It
// is left open because the logger keeps being used until exit.
void InitLoggerToDevNull() {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror("open /dev/null");
    std::exit(1);
  }
  utils::InitLogger("INFO", fd);
}

void BM_RecordRoad(benchmark::State& state) {
  // Warming comes before the baselines below, so neither building the Road nor its first call
  // counts in the differences.
  Road& road = Road::Warm();
  const size_t queries = road.InventoryQueries();
  const uint64_t allocs = testsupport::Allocations();
  const uint64_t alloc_bytes = testsupport::AllocatedBytes();
  const uint64_t out_bytes = road.producer().bytes();
  for (auto _ : state) {
    if (Status st = road.Call(); !st.ok()) {
      state.SkipWithError(st.error().message.c_str());
      break;
    }
  }
  // FakeInventory records every request, so an unchanged count proves that the cache answered all
  // lookups during the loop.
  if (road.InventoryQueries() != queries) state.SkipWithError("cache missed: inventory asked");
  // With 1000 iterations this is 20000. If they take 0.02 s, the rate 20000 * 1e-9 / 0.02 is
  // 0.001, and its inverse is 1000 ns per alert.
  const double alerts = static_cast<double>(state.iterations()) * kAlerts;
  state.SetItemsProcessed(state.iterations() * kAlerts);
  // Throughput is in bytes of the serialized input; the encoded output is reported apart, in
  // out_bytes_per_alert.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(road.BatchSize()));
  // Rate counters divide by seconds; inverted and scaled, this one is nanoseconds per alert.
  state.counters["ns_per_alert"] =
      benchmark::Counter(alerts * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_alert"] =
      static_cast<double>(testsupport::Allocations() - allocs) / alerts;
  state.counters["alloc_bytes_per_alert"] =
      static_cast<double>(testsupport::AllocatedBytes() - alloc_bytes) / alerts;
  state.counters["out_bytes_per_alert"] =
      static_cast<double>(road.producer().bytes() - out_bytes) / alerts;
}
BENCHMARK(BM_RecordRoad);

// Kept out of line so that valgrind can collect exactly these calls.
__attribute__((noinline)) uint64_t RoadCalls(Road& road, uint64_t calls) {
  uint64_t failed = 0;
  for (uint64_t i = 0; i < calls; ++i) {
    // A failure is counted and the loop goes on, so the number of calls measured is always the
    // number asked for.
    if (!road.Call().ok()) ++failed;
  }
  return failed;
}

int RunFixedCalls(std::string_view text) {
  uint64_t calls = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), calls);
  // The whole text must be a decimal number: an empty string, "-5", "12x" and a value beyond 64
  // bits are all refused with exit code 2.
  if (ec != std::errc() || end != text.data() + text.size()) {
    std::fprintf(stderr, "IDS_ROAD_CALLS: not a count: %s\n", std::string(text).c_str());
    return 2;
  }
  Road& road = Road::Warm();
  const uint64_t allocs = testsupport::Allocations();
  const uint64_t failed = RoadCalls(road, calls);
  // Read before printing, so that whatever printf allocates stays out of the count.
  const uint64_t made = testsupport::Allocations() - allocs;
  // Zero calls is accepted and gives zero alerts, hence the guard against dividing by zero in the
  // print below.
  const uint64_t alerts = calls * kAlerts;
  std::printf("calls=%llu alerts=%llu failed=%llu allocations=%llu allocs_per_alert=%.2f\n",
              static_cast<unsigned long long>(calls), static_cast<unsigned long long>(alerts),
              static_cast<unsigned long long>(failed), static_cast<unsigned long long>(made),
              alerts == 0 ? 0.0 : static_cast<double>(made) / static_cast<double>(alerts));
  return failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace ids::server

int main(int argc, char** argv) {
  ids::server::InitLoggerToDevNull();
  // A variable that is set but empty still takes this path and is refused as a count. On this path
  // the command line is not read at all.
  if (const char* calls = std::getenv("IDS_ROAD_CALLS"); calls != nullptr) {
    return ids::server::RunFixedCalls(calls);
  }
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv, so anything left over is a mistake and ends
  // the run with 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
