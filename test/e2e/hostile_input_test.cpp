// A flood of hostile host records, mixed with valid batches, through the real broker.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "test/e2e/e2e_support.h"

namespace ids::e2e {
namespace {

using testing::IsEmpty;
using testing::SizeIs;

constexpr std::chrono::seconds kWait{120};
// Far from every number of the hostile templates, so that no mutation of one turns into these.
constexpr uint32_t kValidFirst = 900000001;
constexpr uint32_t kValidBatches = 200;

// A batch with every field set, the raw material of the mutated records.
EventInfoMsg RichBatch(uint32_t id, int alerts) {
  EventInfoMsg batch = NumberedBatch(id, static_cast<uint32_t>(alerts));
  for (EventInfo& e : *batch.mutable_event_info()) {
    e.set_signature_name("ET POLICY Suspicious inbound to MSSQL port 1433");
    e.set_source_port(51515);
    e.set_destination_port(1433);
    e.set_protocol("TCP");
    e.set_app_protocol("tds");
    e.set_severity(2);
    e.set_vm_uuid("0b5f7c9e-3f7a-4c1e-9a51-2d7e0f6b8c11");
    e.set_lsp_uuid("1c6a8daf-4a8b-4d2f-8b62-3e8f1a7c9d22");
    e.set_user_id("alice");
    e.set_profile_id("ids-profile-default");
    e.set_rule_id(3001);
    e.set_count(3);
    e.set_bytes_toserver(18734);
    e.set_bytes_toclient(99871);
    SetUuid(e.mutable_logical_router_id(), 0x2b3c4d5e6f704182ULL, 0x93a4b5c6d7e8f901ULL);
    SetUuid(e.mutable_pcap_id(), 0x4c5d6e7f80914a2bULL, 0xbcd0e1f2a3b4c5d6ULL);
    for (const char* key : {"detector_id", "http_url", "http_hostname"}) {
      EventMetadataMsg* m = e.add_metadata();
      m->set_key(key);
      m->set_value(std::string("value of ") + key);
    }
  }
  return batch;
}

// Every kind of record a hostile or broken producer may write; valid wire format or not.
class HostileRecords {
 public:
  explicit HostileRecords(uint32_t seed) : random_(seed) {}

  std::vector<std::string> Make() {
    const std::string rich = RichBatch(4100, 3).SerializeAsString();
    std::vector<std::string> out;
    for (int i = 0; i < 1200; ++i) out.push_back(Bytes(Below(512)));
    for (int i = 0; i < 800; ++i) out.push_back(rich.substr(0, Below(rich.size())));
    for (int i = 0; i < 1000; ++i) out.push_back(BitFlipped(rich, 1 + Below(8)));
    for (uint32_t i = 0; i < 200; ++i) out.push_back(BrokenTexts(4200 + i).SerializeAsString());
    for (uint32_t i = 0; i < 200; ++i) out.push_back(Extremes(4400 + i).SerializeAsString());
    for (int depth : {50, 99, 100, 101, 1000, 100000}) out.push_back(Nested(depth));
    // Repeated fields: too many alerts (empty and whole ones), many alerts within the limit, and
    // one alert with very many metadata entries.
    std::string empty_alerts;
    for (int i = 0; i < 200000; ++i) empty_alerts.append("\x0a\x00", 2);
    out.push_back(empty_alerts);
    EventInfoMsg numbered;
    for (uint32_t i = 0; i < 10001; ++i) numbered.add_event_info()->set_signature_id(4600 + i);
    out.push_back(numbered.SerializeAsString());
    out.push_back(RichBatch(4601, 2000).SerializeAsString());
    EventInfoMsg metadata = RichBatch(4602, 1);
    for (int i = 0; i < 20000; ++i) {
      EventMetadataMsg* m = metadata.mutable_event_info(0)->add_metadata();
      m->set_key(i % 2 ? "http_url" : "x");
      m->set_value(std::to_string(i));
    }
    out.push_back(metadata.SerializeAsString());
    // Values of about 1 MB: just within the record limit (the output is too large for the druid
    // topic), and over it.
    for (size_t size : {size_t{1000000}, size_t{1040000}, size_t{1500000}}) {
      EventInfoMsg large = RichBatch(4603, 1);
      large.mutable_event_info(0)->set_signature_name(std::string(size, 'L'));
      out.push_back(large.SerializeAsString());
    }
    return out;
  }

  size_t Below(size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(random_);
  }

 private:
  std::string Bytes(size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(Below(256));
    return out;
  }

  std::string BitFlipped(std::string bytes, size_t flips) {
    for (size_t i = 0; i < flips; ++i)
      bytes[Below(bytes.size())] ^= static_cast<char>(1 << Below(8));
    return bytes;
  }

  // Invalid UTF-8, control characters and characters the JSON writer escapes, in every text.
  EventInfoMsg BrokenTexts(uint32_t id) {
    EventInfoMsg batch = RichBatch(id, 1);
    auto text = [this] {
      static const std::string kPieces[] = {"\xff",
                                            "\xc0\xaf",
                                            "\xed\xa0\x80",
                                            "\xf4\x90\x80\x80",
                                            "\xe2\x82",
                                            std::string("\0", 1),
                                            "\x1f",
                                            "\"",
                                            "\\",
                                            "<>&",
                                            "\u2028",
                                            "\xef\xbf\xbd",
                                            "ok"};
      std::string out;
      for (size_t i = 0, n = 1 + Below(12); i < n; ++i) out += kPieces[Below(std::size(kPieces))];
      return out;
    };
    EventInfo& e = *batch.mutable_event_info(0);
    for (std::string* field :
         {e.mutable_signature_name(), e.mutable_protocol(), e.mutable_app_protocol(),
          e.mutable_vm_uuid(), e.mutable_lsp_uuid(), e.mutable_user_id(), e.mutable_profile_id()}) {
      *field = text();
    }
    for (EventMetadataMsg& m : *e.mutable_metadata()) m.set_value(text());
    e.mutable_source_ip_address()->set_ipv6(text());
    e.mutable_source_ip_address()->clear_ipv4();
    return batch;
  }

  // Every number at an end of its range, addresses of odd lengths, times at the edges.
  EventInfoMsg Extremes(uint32_t id) {
    EventInfoMsg batch = RichBatch(id, 1);
    EventInfo& e = *batch.mutable_event_info(0);
    const bool high = Below(2) == 1;
    e.set_source_port(high ? UINT32_MAX : 0);
    e.set_destination_port(high ? UINT32_MAX : 0);
    e.set_severity(high ? UINT32_MAX : 0);
    e.set_rule_id(high ? UINT32_MAX : 0);
    e.set_vnic_index(high ? UINT32_MAX : 0);
    e.set_count(high ? UINT32_MAX : 0);
    e.set_bytes_toserver(high ? UINT64_MAX : 0);
    e.set_bytes_toclient(high ? UINT64_MAX : 0);
    static const uint64_t kTimes[] = {0,
                                      1,
                                      999999999999,
                                      1000000000000,
                                      kAlertTime * 1000,
                                      UINT64_MAX,
                                      uint64_t{INT64_MAX},
                                      uint64_t{INT64_MAX} + 1};
    e.set_event_time(kTimes[Below(std::size(kTimes))]);
    e.set_effective_action(static_cast<EventInfo::EffectiveAction>(Below(2) ? 999 : -1));
    batch.set_ids_data_source(static_cast<EventInfoMsg::IdsDataSource>(Below(2) ? 999 : -5));
    e.mutable_destination_ip_address()->clear_ipv4();
    e.mutable_destination_ip_address()->set_ipv6(Bytes(Below(300)));
    if (high) {
      e.mutable_source_ip_address()->set_ipv4(UINT32_MAX);
      SetUuid(batch.mutable_site_uuid(), UINT64_MAX, UINT64_MAX);
    } else {
      batch.clear_site_uuid();
      batch.clear_tn_uuid();
    }
    return batch;
  }

  // Groups of an unknown field nested `depth` deep, then a valid alert.
  static std::string Nested(int depth) {
    std::string out;
    for (int i = 0; i < depth; ++i) out += '\x7b';  // field 15, start group
    for (int i = 0; i < depth; ++i) out += '\x7c';  // field 15, end group
    return out + NumberedBatch(4700, 1).SerializeAsString();
  }

  std::mt19937 random_;
};

TEST_F(ServiceTest, FloodOfHostileRecordsCrashesNothingAndLosesNoValidAlert) {
  auto config = NewConfig(2, 2);
  ASSERT_TRUE(config.ok()) << config.error().message;
  // Room for records over the service's own limit, so that they reach it.
  auto host = Broker().CreateTopic("e2e-hostile", 2, {{"max.message.bytes", "4194304"}});
  ASSERT_TRUE(host.ok()) << host.error().message;
  config->host_topic = *host;
  auto dead = Broker().CreateTopic("e2e-dead", 1, {{"max.message.bytes", "4194304"}});
  ASSERT_TRUE(dead.ok()) << dead.error().message;
  config->dead_letter_topic = *dead;

  HostileRecords hostile(20261215);
  std::vector<std::string> bad = hostile.Make();
  // Valid batches spread through the hostile ones, each record on a random partition.
  std::vector<std::pair<int32_t, std::string>> records;
  std::set<std::pair<int32_t, int64_t>> valid_at;
  std::map<int32_t, int64_t> ends{{0, 0}, {1, 0}};
  size_t next_bad = 0;
  for (uint32_t v = 0; v < kValidBatches; ++v) {
    const size_t until = bad.size() * (v + 1) / kValidBatches;
    for (; next_bad < until; ++next_bad) {
      const auto p = static_cast<int32_t>(hostile.Below(2));
      records.emplace_back(p, std::move(bad[next_bad]));
      ++ends[p];
    }
    const auto p = static_cast<int32_t>(hostile.Below(2));
    valid_at.insert({p, ends[p]++});
    records.emplace_back(p, NumberedBatch(kValidFirst + v, 1).SerializeAsString());
  }
  auto producer = Broker().Plaintext();
  producer["message.max.bytes"] = "4194304";
  ASSERT_TRUE(ProduceToPartitions(producer, config->host_topic, records, kWait).ok());

  ServiceProcess* service = Start(*config, "flood");
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(AwaitCommitted(Broker(), *config, ends, kWait));
  ASSERT_FALSE(service->Poll().has_value()) << "the service ended during the flood";
  const int64_t peak_kib = PeakResidentKib(service->Pid());
  EXPECT_EQ(service->Stop(kStopTimeout), ExitStatus::Exited(0));
  std::cout << "peak resident memory of the service: " << peak_kib / 1024 << " MiB over "
            << records.size() << " host records\n";
  RecordProperty("peak_resident_mib", static_cast<int>(peak_kib / 1024));
  EXPECT_GT(peak_kib, 0);
  EXPECT_LT(peak_kib, 1024 * 1024) << "more than 1 GiB resident";

  // Every record read once, so that each failure was logged once.
  std::set<std::pair<int32_t, int64_t>> read;
  for (const ReceivedLine& r : Received(*service)) {
    EXPECT_TRUE(read.insert({r.partition, r.offset}).second)
        << "read twice: " << r.partition << "/" << r.offset;
  }
  EXPECT_EQ(read.size(), records.size());
  const size_t failures = service->Count("Error handling ids-data.");
  EXPECT_GT(failures, bad.size() / 2);
  EXPECT_LT(failures, bad.size());
  // The records of 200,000 empty alerts, of 10,001 alerts and of 1.5 MB.
  EXPECT_EQ(service->Count("Host record of"), 3u);

  // Each valid alert arrived exactly once.
  const std::map<uint32_t, int> counts = IdCounts(Broker(), config->druid_topic);
  for (uint32_t v = 0; v < kValidBatches; ++v) {
    auto it = counts.find(kValidFirst + v);
    EXPECT_TRUE(it != counts.end() && it->second == 1) << "valid alert " << kValidFirst + v;
  }
  // What was set aside came from hostile records only, each once.
  auto letters = ReadTopic(Broker().Plaintext(), config->dead_letter_topic, kWait);
  ASSERT_TRUE(letters.ok()) << letters.error().message;
  std::set<std::string> sources;
  for (const TopicRecord& letter : *letters) {
    const auto partition = Header(letter, "ids.source.partition");
    const auto offset = Header(letter, "ids.source.offset");
    ASSERT_TRUE(partition && offset);
    const std::pair<int32_t, int64_t> at{std::stoi(*partition), std::stoll(*offset)};
    EXPECT_FALSE(valid_at.count(at))
        << "a valid batch was set aside: " << *partition << "/" << *offset;
    sources.insert(*partition + "/" + *offset + " " + Header(letter, "ids.error").value_or(""));
  }
  EXPECT_EQ(sources.size(), letters->size());
  // Every refused record is copied, the one of 1.5 MB too: the producer sends records as large as
  // the larger of its topics takes (4 MiB for the dead-letter topic here), and the output records
  // of about 1 MB are within what the druid topic takes.
  EXPECT_EQ(letters->size(), failures);
  EXPECT_EQ(service->Count("Error writing ids event"), 0u);

  // Nothing of the flood is read again after a restart.
  ASSERT_TRUE(ProduceToPartitions(
                  Broker().Plaintext(), config->host_topic,
                  {{0, NumberedBatch(kValidFirst + kValidBatches, 1).SerializeAsString()}}, kWait)
                  .ok());
  ServiceProcess* second = Start(*config, "after");
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(second->WaitForLines("Processed 1 events", 1, kWait));
  EXPECT_EQ(second->Stop(kStopTimeout), ExitStatus::Exited(0));
  EXPECT_THAT(Received(*second), SizeIs(1));
  EXPECT_THAT(second->Lines("Error handling ids-data."), IsEmpty());
}

}  // namespace
}  // namespace ids::e2e
