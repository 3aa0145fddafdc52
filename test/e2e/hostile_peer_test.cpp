// Hostile peers, one at a time, through the real process: a host topic of oversize address fields,
// and a Druid that answers with a body of hundreds of MiB, a compression bomb, JSON nested
// 300,000 levels deep or an absurd Retry-After. Each run is held against a normal one: the
// service stays up, stays near the normal run's memory, still writes every ordinary alert (with
// the fallback owner where Druid gives none) and stops within its budget.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cmd/worker_parts.h"
#include "internal/config/config.h"
#include "test/e2e/e2e_support.h"

namespace ids::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using testsupport::ScriptedReply;

constexpr std::chrono::seconds kWait{60};
constexpr int kPartitions = 2;
constexpr uint32_t kOversizeFirst = 100001;
constexpr uint32_t kOversizeRecords = 80;
constexpr size_t kOversizeBytes = 600000;
// The record sent last, with an address nobody has asked for: the stop comes once Druid has been
// asked for it, so that a slow answer finds the record still in hand.
constexpr uint32_t kLastId = 200001;
constexpr char kLastSource[] = "10.7.0.1";
// The pod's memory limit, and the room a hostile run is given above the normal one.
constexpr int64_t kPodLimitKib = 512 * 1024;
constexpr int64_t kMarginKib = 150 * 1024;
// Under the address sanitizer its quarantine, not the service, sets resident memory.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryIsTheService = false;
#else
constexpr bool kMemoryIsTheService = true;
#endif

// Gzip of `mebibytes` MiB of zero bytes, small on the wire and cheap to make: after a full flush
// deflate starts afresh, so one deflated MiB repeated is the whole stream.
std::string GzipOfZeros(uint32_t mebibytes) {
  const std::string zeros(size_t{1} << 20, '\0');
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY),
            Z_OK);
  auto deflated = [&z](const std::string& in, int flush) {
    std::string out(deflateBound(&z, in.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, flush);
    EXPECT_TRUE(rc == Z_OK || rc == Z_STREAM_END);
    EXPECT_GT(z.avail_out, 0u) << "deflate output cut off";
    out.resize(out.size() - z.avail_out);
    return out;
  };
  const std::string piece = deflated(zeros, Z_FULL_FLUSH);
  const std::string end = deflated("", Z_FINISH);
  deflateEnd(&z);

  const uLong piece_crc =
      crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(zeros.data()), 1u << 20);
  uLong crc = crc32(0, nullptr, 0);
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  for (uint32_t i = 0; i < mebibytes; ++i) {
    out += piece;
    crc = crc32_combine(crc, piece_crc, 1 << 20);
  }
  out += end;
  for (const uint32_t word : {static_cast<uint32_t>(crc), mebibytes << 20}) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((word >> shift) & 0xff);
  }
  return out;
}

// One alert from a random "IPv6" field of kOversizeBytes to 10.1.0.21.
std::string OversizeRecord(uint32_t id, std::mt19937_64& random) {
  EventInfoMsg batch = NumberedBatch(id, 1);
  std::string field(kOversizeBytes, '\0');
  for (char& c : field) c = static_cast<char>(random());
  batch.mutable_event_info(0)->mutable_source_ip_address()->clear_ipv4();
  batch.mutable_event_info(0)->mutable_source_ip_address()->set_ipv6(std::move(field));
  return batch.SerializeAsString();
}

struct Owner {
  std::string vm;
  std::string site;
  std::string type;
  bool operator==(const Owner&) const = default;
};

void PrintTo(const Owner& o, std::ostream* os) {
  *os << "{" << o.vm << ", " << o.site << ", " << o.type << "}";
}

Owner OwnerOf(const nlohmann::json& record, const std::string& side) {
  return {record.value(side + "VmUuid", ""), record.value(side + "SiteId", ""),
          record.value(side + "ComputeType", "")};
}

Owner Fallback(const std::string& ip) { return {"IP-" + ip, "UNKNOWN", "VM"}; }

struct PeerCase {
  std::string name;                    // also names the run's directory and its figures
  std::optional<ScriptedReply> druid;  // the answer to every query; none: Druid's own answers
  bool oversize_addresses = false;
  std::optional<int64_t> max_retry_after_ms;
  std::string failure;  // part of the line of a failed lookup; empty: lookups are answered
  int attempts = 1;     // exchanges of the query that took most
  // Ordinary batches and their alerts: every failed lookup is asked again, so a slow failure
  // gets fewer.
  uint32_t batches = 100;
  uint32_t alerts_per_batch = 5;
  // A druid topic that takes the outputs of oversize alerts (8 MiB records), so that they are
  // written and held in flight; otherwise the broker's default size, which refuses them.
  bool large_druid_topic = false;
};

struct Measured {
  int64_t peak_kib = 0;
  double stop_seconds = 0;
};

class HostilePeerTest : public ServiceTest {
 protected:
  Measured Run(const PeerCase& c) {
    Measured measured;
    auto config = NewConfig(kPartitions, 1);
    EXPECT_TRUE(config.ok()) << config.error().message;
    if (!config.ok()) return measured;
    config->druid_max_retry_after_ms = c.max_retry_after_ms;
    if (c.large_druid_topic) {
      auto topic = Broker().CreateTopic("e2e-druid", 1, {{"max.message.bytes", "8388608"}});
      EXPECT_TRUE(topic.ok()) << topic.error().message;
      if (!topic.ok()) return measured;
      config->druid_topic = *topic;
    }

    std::vector<std::pair<int32_t, std::string>> records =
        Backlog(c.batches, c.alerts_per_batch, kPartitions);
    if (c.oversize_addresses) {
      std::mt19937_64 random(20261216);
      for (uint32_t i = 0; i < kOversizeRecords; ++i) {
        records.emplace_back(static_cast<int32_t>(i % kPartitions),
                             OversizeRecord(kOversizeFirst + i, random));
      }
    }
    std::map<int32_t, int64_t> ends;
    for (const auto& record : records) ++ends[record.first];
    Status produced = ProduceToPartitions(Broker().Plaintext(), config->host_topic, records, kWait);
    EXPECT_TRUE(produced.ok()) << produced.error().message;
    records.clear();

    druid_->Script(c.druid ? std::vector<ScriptedReply>{*c.druid} : std::vector<ScriptedReply>{});
    const size_t queries_before = druid_->Queries().size();
    ServiceProcess* service = Start(*config, c.name);
    if (service == nullptr) return measured;
    EXPECT_TRUE(AwaitCommitted(Broker(), *config, ends, kWait));

    EventInfoMsg last = NumberedBatch(kLastId, 1);
    SetIp(last.mutable_event_info(0)->mutable_source_ip_address(), kLastSource);
    EXPECT_TRUE(ProduceToPartitions(Broker().Plaintext(), config->host_topic,
                                    {{0, last.SerializeAsString()}}, kWait)
                    .ok());
    EXPECT_TRUE(WaitUntil(
        [&] {
          const auto queries = druid_->Queries();
          return std::any_of(queries.begin() + static_cast<std::ptrdiff_t>(queries_before),
                             queries.end(), [](const testsupport::RecordedQuery& q) {
                               return q.body.find(kLastSource) != std::string::npos;
                             });
        },
        kWait))
        << "Druid was not asked for the last record";
    EXPECT_FALSE(service->Poll().has_value()) << "the service ended";
    measured.peak_kib = PeakResidentKib(service->Pid());

    config::IdsConfig effective;
    effective.KafkaProducerDeliveryTimeout =
        config->delivery_timeout_ms.value_or(30000);  // the service's default
    const std::chrono::milliseconds budget = cmd::StopBudget(effective);
    const auto signalled = Clock::now();
    EXPECT_EQ(service->Stop(budget), ExitStatus::Exited(0))
        << "not ended with status 0 within the stop budget of " << budget.count() << " ms";
    measured.stop_seconds = std::chrono::duration<double>(Clock::now() - signalled).count();

    if (!c.failure.empty()) {
      EXPECT_GT(service->Count(c.failure), 0u) << c.failure;
    }
    ExpectOutput(c, config->druid_topic, *service);
    ExpectQueries(c, queries_before);
    return measured;
  }

  // Every alert once, with its owners: the inventory's where Druid answers, else the fallback. The
  // output of an oversize alert holds its address text twice, 2.4 MB in all: more than the druid
  // topic takes (the broker's default), so it is refused in the client and reported.
  void ExpectOutput(const PeerCase& c, const std::string& topic, ServiceProcess& service) {
    auto all = ReadTopic(Broker().Plaintext(), topic, kWait);
    ASSERT_TRUE(all.ok()) << all.error().message;
    const bool answered = c.failure.empty();
    const Owner source = answered ? Owner{"vm-web-1", kSite, "VM"} : Fallback("10.1.0.11");
    const Owner destination =
        answered ? Owner{"ctr-db-1", kSite, "CONTAINER"} : Fallback("10.1.0.21");
    std::map<uint32_t, int> counts;
    for (const TopicRecord& record : *all) {
      const nlohmann::json json = nlohmann::json::parse(record.value, nullptr, false);
      ASSERT_TRUE(json.is_object() && json.contains("signatureId")) << record.value.substr(0, 200);
      const auto id = json["signatureId"].get<uint32_t>();
      ++counts[id];
      // The oversize alerts' addresses name no address: their owners are the fallback's.
      if (id == kLastId || id >= kOversizeFirst) continue;
      EXPECT_EQ(OwnerOf(json, "source"), source) << "alert " << id;
      EXPECT_EQ(OwnerOf(json, "destination"), destination) << "alert " << id;
    }
    const auto refused = service.Lines("Error writing ids event");
    const bool oversize_written = c.oversize_addresses && c.large_druid_topic;
    EXPECT_EQ(refused.size(), c.oversize_addresses && !oversize_written ? kOversizeRecords : 0u);
    for (const std::string& line : refused) {
      EXPECT_THAT(line, testing::HasSubstr("too large")) << line.substr(0, 300);
    }
    std::set<uint32_t> want;
    for (uint32_t id = 1; id <= c.batches * c.alerts_per_batch; ++id) want.insert(id);
    for (uint32_t i = 0; oversize_written && i < kOversizeRecords; ++i)
      want.insert(kOversizeFirst + i);
    for (uint32_t id : want) EXPECT_EQ(counts[id], 1) << "alert " << id;
    // The record in hand at the stop may or may not have been finished.
    EXPECT_LE(counts[kLastId], 1);
    counts.erase(kLastId);
    std::erase_if(counts, [&](const auto& entry) { return want.count(entry.first) > 0; });
    EXPECT_THAT(counts, testing::IsEmpty()) << "alerts that were never written";
  }

  // Texts that name no address are never asked for; each query took the attempts it should.
  void ExpectQueries(const PeerCase& c, size_t before) {
    const auto queries = druid_->Queries();
    std::map<std::string, int> attempts;
    for (size_t i = before; i < queries.size(); ++i) {
      EXPECT_LT(queries[i].body.size(), 4096u) << queries[i].body.substr(0, 200);
      ++attempts[queries[i].query_id];
    }
    int most = 0;
    for (const auto& [id, n] : attempts) most = std::max(most, n);
    EXPECT_EQ(most, c.attempts);
  }
};

TEST_F(HostilePeerTest, HostilePeersLeaveMemoryAlertsAndTheStopAsInANormalRun) {
  ScriptedReply huge = ScriptedReply::Reply(200, std::string(size_t{1} << 20, ' '));
  huge.body_repeats = 300;
  huge.chunked = true;
  ScriptedReply bomb = ScriptedReply::Raw(
      200, {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}, GzipOfZeros(1024));
  ScriptedReply deep =
      ScriptedReply::Reply(200, std::string(300000, '[') + std::string(300000, ']'));
  ScriptedReply busy = ScriptedReply::Reply(429, "", 999999999);
  for (ScriptedReply* reply : {&huge, &bomb, &deep, &busy}) reply->every_time = true;
  constexpr char kCutOff[] = "answer larger than 16777216 bytes, cut off";

  // At its default of 10 s the capped wait would make each lookup take 50 s; the cap is a
  // setting, and what counts here is that nearly a billion seconds are not waited.
  const std::vector<PeerCase> cases = {
      {"normal", std::nullopt, false, std::nullopt, "", 1},
      {"oversize_address_fields", std::nullopt, true, std::nullopt, "", 1},
      // Written and held in flight: the byte bound of the output in flight keeps memory down.
      {"oversize_address_fields_into_a_topic_of_8_mib", std::nullopt, true, std::nullopt, "", 1,
       100, 5, true},
      {"answer_of_300_mib_in_chunks", huge, false, std::nullopt, kCutOff, 1},
      {"gzip_answer_of_1_gib", bomb, false, std::nullopt, kCutOff, 1},
      {"json_300000_levels_deep", deep, false, std::nullopt, "nested deeper than 64 levels", 1},
      {"429_retry_after_999999999", busy, false, 500, "after 6 attempts: status 429", 6, 2, 2},
  };
  int64_t normal_kib = 0;
  for (const PeerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Measured m = Run(c);
    std::cout << c.name << ": peak resident " << m.peak_kib / 1024 << " MiB, stopped in "
              << m.stop_seconds << " s\n";
    RecordProperty(c.name + "_peak_resident_mib", static_cast<int>(m.peak_kib / 1024));
    RecordProperty(c.name + "_stop_seconds", std::to_string(m.stop_seconds));
    EXPECT_GT(m.peak_kib, 0);
    if (normal_kib == 0) {
      normal_kib = m.peak_kib;
    } else if (kMemoryIsTheService) {
      EXPECT_LT(m.peak_kib, normal_kib + kMarginKib) << "normal run: " << normal_kib << " KiB";
    }
    if (kMemoryIsTheService) {
      EXPECT_LT(m.peak_kib, kPodLimitKib);
    }
  }
}

}  // namespace
}  // namespace ids::e2e
