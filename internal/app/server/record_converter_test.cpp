/*
 * Builds protobuf batches, passes their serialized bytes through a real RecordConverter and
 * compares the JSON texts, errors, counts and log lines that come out. Worker wires the converter
 * to a fake producer, a fake inventory, a fixed clock and a scripted sites service; the test of
 * address forms wires its own, to vary the cache and batch lookups. A batch goes through Process,
 * ProcessBytes and processMessage, and its output is read back from the fake producer with Sent.
 * The converter keeps state per thread, so several tests send different alerts one after another
 * on the same thread to show that nothing carries over.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ids_event.pb.h"
#include "internal/app/server/record_converter.h"
#include "internal/app/server/server_test_fakes.h"
#include "testsupport/log_capture.h"

namespace ids::server {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// The time the converter's clock reports throughout. With Worker's default tolerance of 60 the
// latest accepted alert time is 1800000060.
constexpr int64_t kNow = 1800000000;  // 2027-01-15T08:00:00Z
// The text of the identifier whose halves the batches below set as 0x550e8400e29b41d4 and
// 0xa716446655440000; the text and the halves must change together.
constexpr char kSite[] = "550e8400-e29b-41d4-a716-446655440000";

void SetIp(IpAddressMsg* msg, const char* text) {
  in_addr addr{};
  ASSERT_EQ(inet_pton(AF_INET, text, &addr), 1) << text;
  msg->set_ipv4(ntohl(addr.s_addr));
}

// Sets the three fields without which an alert is refused and leaves the rest absent, so a test
// sees defaults for whatever it does not set. The returned alert belongs to the batch.
EventInfo* AddAlert(EventInfoMsg& batch, const char* src, const char* dst, uint64_t time) {
  EventInfo* e = batch.add_event_info();
  SetIp(e->mutable_source_ip_address(), src);
  SetIp(e->mutable_destination_ip_address(), dst);
  e->set_event_time(time);
  return e;
}

// A converter with fake seams, a fixed clock and a scripted sites service.
class Worker {
 public:
  explicit Worker(int64_t tolerance = 60, std::vector<std::string> site_answers = {"site-d"},
                  filterhost::FilterHost filter = {})
      : inventory_({{"10.0.0.5", "vm-a", kSite, "VirtualMachine"}}),
        site_([this, answers = std::move(site_answers)] {
          // The count before this call is the index of its answer: with four answers listed, the
          // third call reads index 2 and a fifth call gets the last answer again.
          const size_t i = lookups_++;
          return i < answers.size() ? answers[i] : answers.back();
        }),
        converter_(ConverterSettings{.eventTimeToleranceSec = tolerance}, std::move(filter), site_,
                   producer_, inventory_, nullptr,
                   [] { return Seconds{std::chrono::seconds(kNow)}; }) {}

  Status Process(const EventInfoMsg& batch) { return ProcessBytes(batch.SerializeAsString()); }
  // Takes raw bytes so that tests can send what no serializer would write. The record holds a view
  // of them, so they must stay alive until processMessage returns; a temporary passed by Process
  // does.
  Status ProcessBytes(const std::string& bytes) {
    kafkautil::ConsumedRecord record;
    record.topic = "ids-alerts";
    record.value = {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
    return converter_.processMessage(record, "druid-topic");
  }
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const auto& w : producer_.Records()) {
      // The output must go to the topic given to processMessage, not to the one the record was
      // read from.
      EXPECT_EQ(w.topic, "druid-topic");
      out.push_back(w.value);
    }
    return out;
  }

  RecordConverter& converter() { return converter_; }
  FakeProducer& producer() { return producer_; }
  size_t lookups() const { return lookups_; }

 private:
  // The order of these members matters: the sites lookup in site_ uses lookups_, and the converter
  // keeps references to the producer, the inventory and the site, so it is built last and
  // destroyed first.
  FakeProducer producer_;
  FakeInventory inventory_;
  std::atomic<size_t> lookups_{0};
  DefaultSite site_;
  RecordConverter converter_;
};

TEST(RecordConverterTest, FullAlertBecomesOneExactRecord) {
  EventInfoMsg batch;
  // The left half gives the first 16 hex digits of the text and the right half the last 16, hence
  // 01234567-89ab-cdef-fedc-ba9876543210 in the output.
  batch.mutable_tn_uuid()->set_left(0x0123456789abcdefULL);
  batch.mutable_tn_uuid()->set_right(0xfedcba9876543210ULL);
  batch.mutable_site_uuid()->set_left(0x550e8400e29b41d4ULL);
  batch.mutable_site_uuid()->set_right(0xa716446655440000ULL);
  batch.set_ids_data_source(EventInfoMsg::IDS_DATA_SOURCE_EDGE_IDS);
  // Thirteen digits are read as milliseconds, so the record carries 1700000000. The source is in
  // the inventory and the destination is not, which shows a found owner and the fallback side by
  // side.
  EventInfo* e = AddAlert(batch, "10.0.0.5", "8.8.8.8", 1700000000123);
  e->set_signature_id(2001);
  e->set_signature_name("ET a<b&c");
  e->set_source_port(443);
  e->set_destination_port(51000);
  e->set_flow_dir_similar_to_attack(true);
  e->set_flow_direction_inbound(false);
  e->set_protocol("TCP");
  e->set_app_protocol("tls");
  e->set_severity(3);
  e->set_count(2);
  e->set_vm_uuid("vm-uuid-1");
  e->set_rule_id(1001);
  e->set_user_id("u1");
  e->set_vnic_index(4);
  e->set_lsp_uuid("lsp-1");
  // The largest 64-bit value has to come out digit for digit; a detour through a signed or
  // floating-point number would change it.
  e->set_bytes_toserver(18446744073709551615ULL);
  e->set_bytes_toclient(10);
  auto* m = e->add_metadata();
  m->set_key("detector_id");
  m->set_value("7");
  m = e->add_metadata();
  // No output field belongs to this key, so the pair is dropped, while detector_id and http_url
  // around it each reach a field of their own.
  m->set_key("foo");
  m->set_value("bar");
  m = e->add_metadata();
  m->set_key("http_url");
  m->set_value("/x");
  e->set_profile_id("p1");
  e->set_effective_action(EventInfo::EFFECTIVE_ACTION_DROP);
  // The left half is left unset and renders as zeros, giving an identifier that ends in 1 instead
  // of UNKNOWN.
  e->mutable_logical_router_id()->set_right(1);

  Worker worker;
  ASSERT_TRUE(worker.Process(batch).ok());
  // The whole text is compared, which also pins the order of the keys, the absence of spaces and
  // the escaping of < and & in the signature name.
  EXPECT_THAT(
      worker.Sent(),
      ElementsAre(
          R"({"appProtocol":"tls","bytesToClient":10,"bytesToServer":18446744073709551615,)"
          R"("count":2,"destinationComputeType":"VM","destinationIpAddress":"8.8.8.8",)"
          R"("destinationIsPrivate":false,"destinationPort":51000,"destinationSiteId":"UNKNOWN",)"
          R"("destinationVmUuid":"IP-8.8.8.8","detectorId":"7",)"
          R"("effectiveAction":"EFFECTIVE_ACTION_DROP",)"
          R"("eventOriginSite":"550e8400-e29b-41d4-a716-446655440000","eventSource":"EDGE_IDS",)"
          R"("eventTime":1700000000,"flowDirSimilarToAttack":"similar",)"
          R"("flowDirectionInbound":"outbound","httpUrl":"/x",)"
          R"("logicalRouterId":"00000000-0000-0000-0000-000000000001","lspUuid":"lsp-1",)"
          R"("pcapUuid":"UNKNOWN","profileId":"p1","protocol":"TCP","ruleId":1001,"severity":3,)"
          R"("signatureId":2001,"signatureName":"ET a\u003cb\u0026c",)"
          R"("sourceComputeType":"VirtualMachine","sourceIpAddress":"10.0.0.5",)"
          R"("sourceIsPrivate":true,"sourcePort":443,)"
          R"("sourceSiteId":"550e8400-e29b-41d4-a716-446655440000","sourceVmUuid":"vm-a",)"
          R"("transportNodeUuid":"01234567-89ab-cdef-fedc-ba9876543210","userId":"u1",)"
          R"("vmUuid":"vm-uuid-1","vnicIndex":4})"));
  EXPECT_EQ(worker.converter().EventCount(), 1u);
  EXPECT_EQ(worker.lookups(), 0u);  // the batch carries its site
}

TEST(RecordConverterTest, BareAlertTakesEveryDefault) {
  testsupport::LogCapture log("INFO");
  EventInfoMsg batch;
  // The time 0 is set, not absent, so the alert is valid and is stamped 1970. With both flow flags
  // absent the destination counts as the alert's own VM: it takes the batch's site, site-d, while
  // the source is looked up and falls back to UNKNOWN.
  AddAlert(batch, "10.0.0.9", "10.0.0.10", 0);
  Worker worker;
  ASSERT_TRUE(worker.Process(batch).ok());
  EXPECT_THAT(
      worker.Sent(),
      ElementsAre(
          R"({"appProtocol":"","bytesToClient":0,"bytesToServer":0,"count":0,)"
          R"("destinationComputeType":"VM","destinationIpAddress":"10.0.0.10",)"
          R"("destinationIsPrivate":false,"destinationPort":0,"destinationSiteId":"site-d",)"
          R"("destinationVmUuid":"IP-10.0.0.10","effectiveAction":"EFFECTIVE_ACTION_ALERT",)"
          R"("eventOriginSite":"site-d","eventTime":0,"flowDirSimilarToAttack":"different",)"
          R"("flowDirectionInbound":"outbound","logicalRouterId":"UNKNOWN","lspUuid":"",)"
          R"("pcapUuid":"UNKNOWN","profileId":"","protocol":"","ruleId":0,"severity":0,)"
          R"("signatureId":0,"signatureName":"","sourceComputeType":"VM",)"
          R"("sourceIpAddress":"10.0.0.9","sourceIsPrivate":false,"sourcePort":0,)"
          R"("sourceSiteId":"UNKNOWN","sourceVmUuid":"IP-10.0.0.9",)"
          R"("transportNodeUuid":"UNKNOWN","userId":"","vmUuid":"","vnicIndex":0})"));
  // A missing transport node or data source is worth a warning and no more. The first line comes
  // from processMessage, before any alert is converted, which fixes the order.
  EXPECT_THAT(log.Messages("WARN"),
              ElementsAre("TnUuid not valid: uuid nil error. Continue processing..",
                          "ids_data_source field does not exist"));
  EXPECT_THAT(log.Messages("INFO"), ElementsAre("Processed 1 events in current msg. Total 1"));
}

// Texts far longer than a usual record, before and after a usual one on the same thread: the
// record grows as it is written, and the next one starts afresh.
TEST(RecordConverterTest, LongTextsGrowTheRecord) {
  const std::string long_name(3000, '<');
  std::string escaped;
  for (size_t i = 0; i < long_name.size(); ++i) escaped += "\\u003c";
  const std::string long_user(5000, 'u');
  EventInfoMsg batch;
  // All three alerts share one batch, so they pass through the same reused record and encoding
  // buffer.
  AddAlert(batch, "10.0.0.9", "10.0.0.10", 1)->set_signature_name("short");
  EventInfo* big = AddAlert(batch, "10.0.0.9", "10.0.0.10", 1);
  big->set_signature_name(long_name);
  big->set_user_id(long_user);
  AddAlert(batch, "10.0.0.9", "10.0.0.10", 1)->set_signature_name("short");
  Worker worker;
  ASSERT_TRUE(worker.Process(batch).ok());
  const auto sent = worker.Sent();
  ASSERT_EQ(sent.size(), 3u);
  // Equal texts before and after the long alert show that neither its name nor its user was left
  // behind in the reused record.
  EXPECT_EQ(sent[0], sent[2]);
  EXPECT_THAT(sent[0], HasSubstr(R"("signatureName":"short","sourceComputeType")"));
  EXPECT_THAT(sent[1], HasSubstr(R"("signatureName":")" + escaped + R"(","sourceComputeType")"));
  EXPECT_THAT(sent[1], HasSubstr(R"("userId":")" + long_user + R"(","vmUuid":"","vnicIndex":0})"));
  // The short name has 5 bytes and the short record's user is empty, so the long record is larger
  // by 18000 - 5 + 5000 = 22995 bytes. The sum would miss if anything were cut off or written
  // twice.
  EXPECT_EQ(sent[1].size(), sent[0].size() + escaped.size() - 5 + long_user.size());
}

// The batch's site and transport node are rendered once a batch: the next batch of the same
// thread has its own, or none.
TEST(RecordConverterTest, EachBatchHasItsOwnSiteAndNode) {
  EventInfoMsg named;
  named.mutable_tn_uuid()->set_left(0x0123456789abcdefULL);
  named.mutable_site_uuid()->set_right(0xa7ULL);
  AddAlert(named, "10.0.0.9", "10.0.0.10", 1);
  AddAlert(named, "10.0.0.9", "10.0.0.10", 1);
  EventInfoMsg bare;
  AddAlert(bare, "10.0.0.9", "10.0.0.10", 1);
  Worker worker;
  ASSERT_TRUE(worker.Process(named).ok());
  // This batch carries neither identifier and runs on the same thread as the one before, whose
  // rendered texts are still in the reused storage until they are overwritten.
  ASSERT_TRUE(worker.Process(bare).ok());
  const auto sent = worker.Sent();
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i : {size_t{0}, size_t{1}}) {
    EXPECT_THAT(sent[i], HasSubstr(R"("eventOriginSite":"00000000-0000-0000-0000-0000000000a7")"));
    EXPECT_THAT(sent[i],
                HasSubstr(R"("transportNodeUuid":"01234567-89ab-cdef-0000-000000000000")"));
  }
  EXPECT_THAT(sent[2], HasSubstr(R"("eventOriginSite":"site-d")"));
  EXPECT_THAT(sent[2], HasSubstr(R"("transportNodeUuid":"UNKNOWN")"));
}

TEST(RecordConverterTest, NameTablesAndMetadata) {
  EventInfoMsg batch;
  // A number without a name gives an empty eventSource, unlike an absent field, which leaves the
  // key out altogether.
  batch.set_ids_data_source(9);
  EventInfo* e = AddAlert(batch, "10.0.0.9", "10.0.0.10", 1);
  // This action has no name either and becomes empty text; an absent action would have become
  // EFFECTIVE_ACTION_ALERT.
  e->set_effective_action(7);
  // The repeated key shows that the later value wins: b replaces a. The empty key must do no harm.
  for (auto [key, value] : {std::pair{"http_hostname", "a"},
                            {"Detector_Id", "x"},
                            {"http_hostname", "b"},
                            {"", "empty"}}) {
    auto* m = e->add_metadata();
    m->set_key(key);
    m->set_value(value);
  }
  e->add_metadata()->set_key("detector_id");  // no value: empty text
  Worker worker;
  ASSERT_TRUE(worker.Process(batch).ok());
  const std::string json = worker.Sent().at(0);
  EXPECT_THAT(json, HasSubstr(R"("effectiveAction":"",)"));
  EXPECT_THAT(json, HasSubstr(R"("eventSource":"",)"));
  EXPECT_THAT(json, HasSubstr(R"("httpHostname":"b",)"));
  EXPECT_THAT(json, HasSubstr(R"("detectorId":"",)"));
  // A key that no metadata pair names is left out of the record, whereas detector_id without a
  // value is written as empty text.
  EXPECT_THAT(json, testing::Not(HasSubstr("httpUrl")));
}

TEST(RecordConverterTest, FirstFailingAlertEndsTheRecord) {
  struct Case {
    const char* name;
    std::function<void(EventInfoMsg&)> build;
    // The alerts that reach the producer before the failure; they are not taken back when a later
    // alert fails.
    size_t sent;
    // The exact message of the returned error, or empty when the batch must succeed.
    std::string error;
  };
  const Case cases[] = {
      {"second alert without destination",
       [](EventInfoMsg& b) {
         AddAlert(b, "10.0.0.1", "10.0.0.2", 1);
         // The first alert has been sent by the time this one fails, and the third is never looked
         // at, so one record goes out.
         AddAlert(b, "10.0.0.1", "10.0.0.2", 1)->clear_destination_ip_address();
         AddAlert(b, "10.0.0.1", "10.0.0.2", 1);
       },
       1, "destination_ip_address field does not exist"},
      {"source is tested first",
       [](EventInfoMsg& b) {
         // All three required fields are missing here, so the message tells which check runs
         // first.
         EventInfo* e = b.add_event_info();
         (void)e;
       },
       0, "source_ip_address field does not exist"},
      {"missing time",
       [](EventInfoMsg& b) { AddAlert(b, "10.0.0.1", "10.0.0.2", 1)->clear_event_time(); }, 0,
       "event_time field does not exist"},
      {"empty address messages pass",
       [](EventInfoMsg& b) {
         // Calling the mutable accessors marks the addresses as present without giving them
         // content. The validity check asks for presence alone, so the alert goes through.
         EventInfo* e = b.add_event_info();
         e->mutable_source_ip_address();
         e->mutable_destination_ip_address();
         e->set_event_time(5);
       },
       1, ""},
      {"twelve digits are seconds, far in the future",
       [](EventInfoMsg& b) { AddAlert(b, "10.0.0.1", "10.0.0.2", 999999999999); }, 0,
       "event timestamp later than current time: 33658-09-27T01:46:39Z"},
  };
  for (const auto& c : cases) {
    EventInfoMsg batch;
    c.build(batch);
    Worker worker;
    Status st = worker.Process(batch);
    EXPECT_EQ(worker.Sent().size(), c.sent) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.name;
      EXPECT_EQ(worker.converter().EventCount(), batch.event_info_size()) << c.name;
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().message, c.error) << c.name;
      // The count is raised after the last alert of a batch, so it stays 0 even in the case where
      // one record was sent before the failure.
      EXPECT_EQ(worker.converter().EventCount(), 0u) << c.name;
    }
  }
}

TEST(RecordConverterTest, AlertTimes) {
  struct Case {
    // Seconds added to the clock to give the latest accepted time. A negative value moves that
    // limit into the past: with -60, an alert 30 seconds old is refused and one 90 seconds old
    // passes.
    int64_t tolerance;
    // Unsigned as on the wire, but read as a signed number, which is why times before 1970 are
    // given as casts of negative values.
    uint64_t event_time;
    std::optional<int64_t> want;  // none: the alert fails
  };
  // The INT64_MAX rows take the future limit out of the way so that the range alone decides; they
  // also need the sum of clock and tolerance not to wrap round. The outer bounds come from
  // nanoseconds in 64 bits: 9223372036 seconds still fit and 9223372037 do not. At the digit
  // limit, -99999999999 has 12 characters and is taken as seconds, too early to fit, while
  // -100000000000 has 13 and becomes -100000000.
  const Case cases[] = {
      {60, 1700000000000, 1700000000},
      {60, 1700000000123, 1700000000},
      {60, 0, 0},
      {60, kNow + 30, kNow + 30},
      {60, kNow + 60, kNow + 60},
      {60, kNow + 61, std::nullopt},
      {60, (kNow + 120) * 1000, std::nullopt},
      {-60, kNow - 30, std::nullopt},
      {-60, kNow - 90, kNow - 90},
      {0, static_cast<uint64_t>(-5000000000000), -5000000000},
      // The ends of the interval enrichment can ask for: 1677-09-21 to 2262-04-11.
      {INT64_MAX, static_cast<uint64_t>(-9223372036), -9223372036},
      {INT64_MAX, static_cast<uint64_t>(-9223372037), std::nullopt},
      {INT64_MAX, 9223372036, 9223372036},
      {INT64_MAX, 9223372037, std::nullopt},
      {INT64_MAX, UINT64_MAX / 2 + 1, std::nullopt},  // the least int64, in milliseconds
      {INT64_MAX, UINT64_MAX / 2, std::nullopt},
      {INT64_MIN, 0, std::nullopt},
      // 13 characters, a minus sign included, make milliseconds: 12 are seconds past 2262.
      {INT64_MAX, 999999999999, std::nullopt},
      {INT64_MAX, 1000000000000, 1000000000},
      {INT64_MAX, static_cast<uint64_t>(-99999999999), std::nullopt},
      {INT64_MAX, static_cast<uint64_t>(-100000000000), -100000000},
  };
  for (const auto& c : cases) {
    EventInfoMsg batch;
    AddAlert(batch, "10.0.0.1", "10.0.0.2", c.event_time);
    Worker worker(c.tolerance);
    Status st = worker.Process(batch);
    const std::string label = std::to_string(c.event_time) + " tol " + std::to_string(c.tolerance);
    if (c.want.has_value()) {
      ASSERT_TRUE(st.ok()) << label;
      // The closing comma makes the match exact; without it, a time with further digits behind the
      // expected ones would pass as well.
      EXPECT_THAT(worker.Sent().at(0), HasSubstr("\"eventTime\":" + std::to_string(*c.want) + ","))
          << label;
    } else {
      EXPECT_FALSE(st.ok()) << label;
      EXPECT_TRUE(worker.Sent().empty()) << label;
    }
  }
}

TEST(RecordConverterTest, DefaultSiteIsAskedAgainWhileUnknown) {
  // The fourth answer is there to be noticed if the converter asks once more after it has learned
  // a site.
  Worker worker(60, {"UNKNOWN", "UNKNOWN", "site-7", "site-8"});
  EventInfoMsg batch;
  AddAlert(batch, "10.0.0.1", "10.0.0.2", 1);
  AddAlert(batch, "10.0.0.1", "10.0.0.2", 1);
  ASSERT_TRUE(worker.Process(batch).ok());  // two alerts, two failed refreshes
  ASSERT_TRUE(worker.Process(batch).ok());  // third refresh succeeds, then it sticks
  const auto sent = worker.Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_THAT(sent[0], HasSubstr(R"("eventOriginSite":"UNKNOWN")"));
  EXPECT_THAT(sent[1], HasSubstr(R"("eventOriginSite":"UNKNOWN")"));
  EXPECT_THAT(sent[2], HasSubstr(R"("eventOriginSite":"site-7")"));
  EXPECT_THAT(sent[3], HasSubstr(R"("eventOriginSite":"site-7")"));
  // Without a site in the batch, each alert asks while the site is unknown: two calls in the first
  // batch, one for the third alert, and none for the fourth, which gets the kept site-7.
  EXPECT_EQ(worker.lookups(), 3u);
}

TEST(RecordConverterTest, RecordsThatSendNothing) {
  testsupport::LogCapture log("INFO");
  // Only a listed transport node gets through.
  Worker worker(60, {"site-d"}, filterhost::FilterHost({"01234567-89ab-cdef-fedc-ba9876543210"}));
  // Not a valid encoding: field 1, length missing.
  Status bad = worker.ProcessBytes(std::string("\x0a", 1));
  ASSERT_FALSE(bad.ok());
  // Filtered: a non-empty list does not hold the empty identifier of a batch without tn_uuid.
  EventInfoMsg batch;
  AddAlert(batch, "10.0.0.1", "10.0.0.2", 1);
  // Being filtered out is a normal outcome, so the status is ok although nothing is sent.
  EXPECT_TRUE(worker.Process(batch).ok());
  // Empty batch of a listed node.
  EventInfoMsg empty;
  empty.mutable_tn_uuid()->set_left(0x0123456789abcdefULL);
  empty.mutable_tn_uuid()->set_right(0xfedcba9876543210ULL);
  // With no alerts the send loop does not run, yet the batch counts as handled and logs its zero.
  EXPECT_TRUE(worker.Process(empty).ok());
  EXPECT_TRUE(worker.Sent().empty());
  EXPECT_THAT(log.Messages("ERROR"), ElementsAre("Proto parsing ids-data message error"));
  EXPECT_THAT(log.Messages("INFO"), ElementsAre("Skipping message due to host filter",
                                                "Processed 0 events in current msg. Total 0"));
}

// Records over a limit are refused before any of their alerts is converted; records at the limits
// are handled whole, including the larger ones that are parsed outside the thread's reused message.
TEST(RecordConverterTest, HostRecordLimits) {
  EventInfoMsg at_limit;
  for (int i = 0; i < kMaxAlertsPerBatch; ++i) AddAlert(at_limit, "10.0.0.5", "10.0.0.2", 1);
  // Copied from the full batch, so the two differ by exactly one alert, on either side of the
  // limit.
  EventInfoMsg over_limit = at_limit;
  AddAlert(over_limit, "10.0.0.5", "10.0.0.2", 1);
  // Alerts with no field at all are the cheapest to send and the dearest to parse.
  std::string empty_alerts;
  // The <= makes 10001 alerts of two bytes each, a tag and a zero length. That is 20002 bytes,
  // just above the 20000 up to which the converter skips counting. The length is passed to append
  // because the text contains a zero byte.
  for (int i = 0; i <= kMaxAlertsPerBatch; ++i) empty_alerts.append("\x0a\x00", 2);
  // One alert whose name fills the record to the byte limit.
  EventInfoMsg full_size;
  EventInfo* named = AddAlert(full_size, "10.0.0.5", "10.0.0.2", 1);
  // Appending the missing bytes can overshoot, since a longer name also needs longer length
  // prefixes around it. The loop then drops one character at a time until the size is exact.
  while (full_size.ByteSizeLong() != kMaxHostRecordBytes) {
    const size_t size = full_size.ByteSizeLong();
    std::string& name = *named->mutable_signature_name();
    if (size < kMaxHostRecordBytes) {
      name.append(kMaxHostRecordBytes - size, 'n');
    } else {
      name.pop_back();
    }
  }
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // null: handled
    size_t sent;
  };
  // The size is tested before anything is read, so the content does not matter and need not be a
  // valid batch.
  std::string oversized(kMaxHostRecordBytes + 1, '\0');
  const Case cases[] = {
      {"alerts at the limit", at_limit.SerializeAsString(), nullptr, size_t{kMaxAlertsPerBatch}},
      {"one alert over", over_limit.SerializeAsString(), "host record over the alert limit", 0},
      {"empty alerts over", empty_alerts, "host record over the alert limit", 0},
      {"size at the limit", full_size.SerializeAsString(), nullptr, 1},
      {"one byte over the size", oversized, "host record over the size limit", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture and a worker for each case keep its log lines and sent records apart from those of
    // the others.
    testsupport::LogCapture log("INFO");
    Worker worker;
    Status st = worker.ProcessBytes(c.bytes);
    if (c.error == nullptr) {
      // The error is read just when the expectation fails, so a successful status is not asked for
      // one.
      EXPECT_TRUE(st.ok()) << st.error().message;
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message, c.error);
      EXPECT_THAT(log.Messages("ERROR"), ElementsAre(HasSubstr("Skipping message.")));
    }
    EXPECT_EQ(worker.Sent().size(), c.sent);
  }
}

TEST(RecordConverterTest, ProducerErrorEndsTheRecord) {
  Worker worker;
  // Writes are numbered from 0, so the first alert goes out and the second fails; the third is not
  // tried.
  worker.producer().FailAt(1);
  EventInfoMsg batch;
  for (int i = 0; i < 3; ++i) AddAlert(batch, "10.0.0.1", "10.0.0.2", 1);
  Status st = worker.Process(batch);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "kafka: queue closed");
  EXPECT_EQ(worker.Sent().size(), 1u);
  // One record was sent, but the batch was not finished, so none of its alerts is counted.
  EXPECT_EQ(worker.converter().EventCount(), 0u);
}

// Every form a source address can take, on both enrichment paths, with and without the cache and
// batch lookups: only texts that name an address are asked for and cached; the others get the
// fallback owner, and the record carries the address text as rendered either way.
TEST(RecordConverterTest, OnlyAddressesAreLookedUpAndCached) {
  struct Case {
    const char* name;
    // Optional, because an absent field and an empty one give different texts: an address message
    // with neither field renders as nothing, one with zero bytes as <nil>.
    std::optional<uint32_t> ipv4;
    std::optional<std::string> ipv6;
    std::string text;  // as rendered
    bool address;
    const char* owner;  // the inventory's, or nullptr for the fallback
  };
  // The text of n bytes 01 that are no address.
  auto hex_form = [](size_t n) {
    // Bytes of a wrong length render as a question mark and their hex digits, so 15 bytes of 01
    // give ? followed by 30 digits.
    std::string t = "?";
    for (size_t i = 0; i < n; ++i) t += "01";
    return t;
  };
  // Four bytes in the ipv6 field are read as an IPv4 address, and a set ipv4 wins over unusable
  // bytes beside it. The address nobody owns separates the two questions: it is asked for and
  // cached like the others, yet its owner is the fallback.
  const Case cases[] = {
      {"4 bytes", std::nullopt, std::string("\x0a\x01\x01\x01", 4), "10.1.1.1", true, "vm-b"},
      {"16 bytes", std::nullopt, std::string("\x20\x01\x0d\xb8") + std::string(11, '\0') + "\x01",
       "2001:db8::1", true, "vm-c"},
      {"ipv4 beside 15 bytes", 0x0a010101u, std::string(15, '\x01'), "10.1.1.1", true, "vm-b"},
      {"16 bytes nobody owns", std::nullopt, std::string(16, '\xff'),
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true, nullptr},
      {"15 bytes", std::nullopt, std::string(15, '\x01'), hex_form(15), false, nullptr},
      {"17 bytes", std::nullopt, std::string(17, '\x01'), hex_form(17), false, nullptr},
      {"0 bytes", std::nullopt, std::string(), "<nil>", false, nullptr},
      {"600,000 bytes", std::nullopt, std::string(600000, '\x01'), hex_form(600000), false,
       nullptr},
      {"neither field", std::nullopt, std::nullopt, "", false, nullptr},
  };
  for (const Case& c : cases) {
    // The angle brackets are escaped in the output but not in the cache key, so the raw text is
    // kept for Peek and this one is used to search the JSON.
    const std::string text = c.text == "<nil>" ? R"(\u003cnil\u003e)" : c.text;  // in JSON
    // An edge batch looks up both addresses. Otherwise the destination is taken as the alert's own
    // VM and is not asked for, although the inventory knows it.
    for (const bool edge : {true, false}) {
      for (const bool cached : {true, false}) {
        // With a single alert, fetching up front must lead to the same one query as looking up
        // during conversion, so the expectations do not depend on this flag.
        for (const bool batch_lookups : {false, true}) {
          SCOPED_TRACE(testing::Message() << c.name << (edge ? ", edge" : ", one side")
                                          << (cached ? ", cache" : ", no cache")
                                          << (batch_lookups ? ", batch lookups" : ""));
          FakeInventory inventory({{"10.0.0.5", "vm-a", kSite, "VirtualMachine"},
                                   {"10.1.1.1", "vm-b", kSite, "VirtualMachine"},
                                   {"2001:db8::1", "vm-c", kSite, "VirtualMachine"}});
          FakeProducer producer;
          DefaultSite site([] { return std::string("site-d"); });
          // Even with both arguments 0 the cache must keep what is stored, as Peek and Len below
          // rely on it.
          ttlcache::IpComputeTTLCache cache(0, 0);
          RecordConverter converter(
              ConverterSettings{.eventTimeToleranceSec = 60, .batchLookups = batch_lookups}, {},
              site, producer, inventory, cached ? &cache : nullptr,
              [] { return Seconds{std::chrono::seconds(kNow)}; });

          EventInfoMsg batch;
          batch.mutable_site_uuid()->set_left(0x550e8400e29b41d4ULL);
          batch.mutable_site_uuid()->set_right(0xa716446655440000ULL);
          if (edge) batch.set_ids_data_source(EventInfoMsg::IDS_DATA_SOURCE_EDGE_IDS);
          // One side: both flow flags absent, so the destination is the alert's own VM.
          EventInfo* e = AddAlert(batch, "10.0.0.5", "10.0.0.5", 1);
          // Removes the address AddAlert put in, leaving the message itself present. The alert
          // therefore stays valid even when the case sets neither field.
          e->mutable_source_ip_address()->clear_ipv4();
          if (c.ipv4) e->mutable_source_ip_address()->set_ipv4(*c.ipv4);
          if (c.ipv6) e->mutable_source_ip_address()->set_ipv6(*c.ipv6);
          kafkautil::ConsumedRecord record;
          const std::string bytes = batch.SerializeAsString();
          record.value = {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
          ASSERT_TRUE(converter.processMessage(record, "druid-topic").ok());

          std::vector<std::string> query;
          if (c.address) query.push_back(c.text);
          if (edge) query.push_back("10.0.0.5");
          const auto queries = inventory.Queries();
          if (query.empty()) {
            // With nothing to ask for, no query may be sent, not even an empty one.
            EXPECT_TRUE(queries.empty());
          } else {
            EXPECT_THAT(queries, ElementsAre(query));
          }
          if (cached) {
            EXPECT_EQ(cache.Peek(c.text) != nullptr, c.address);
            // Comparing the length as well shows that no other text, such as the hex form of a bad
            // address, was stored beside the expected ones.
            EXPECT_EQ(cache.Len(), query.size());
          }

          const auto sent = producer.Records();
          ASSERT_EQ(sent.size(), 1u);
          const std::string& json = sent[0].value;
          // The fallback owner is built from whatever text was rendered, so an address with
          // neither field gives just IP-.
          const std::string owner = c.owner != nullptr ? c.owner : "IP-" + text;
          EXPECT_NE(json.find(R"("sourceIpAddress":")" + text + R"(",)"), std::string::npos);
          EXPECT_NE(json.find(R"("sourceVmUuid":")" + owner + R"(",)"), std::string::npos);
          EXPECT_NE(json.find(std::string(R"("sourceSiteId":")") +
                              (c.owner != nullptr ? kSite : "UNKNOWN") + R"(",)"),
                    std::string::npos);
          EXPECT_NE(json.find(std::string(R"("sourceComputeType":")") +
                              (c.owner != nullptr ? "VirtualMachine" : "VM") + R"(",)"),
                    std::string::npos);
          EXPECT_NE(json.find(std::string(R"("sourceIsPrivate":)") +
                              (c.owner != nullptr ? "true" : "false") + ","),
                    std::string::npos);
          // Outside the edge path the destination shows its fallback owner, which proves that it
          // was not looked up.
          EXPECT_NE(json.find(std::string(R"("destinationVmUuid":")") +
                              (edge ? "vm-a" : "IP-10.0.0.5") + R"(",)"),
                    std::string::npos);
        }
      }
    }
  }
}

TEST(RecordConverterTest, ConcurrentRecordsCountEveryAlert) {
  // One converter serves all four threads, as it does for partition threads, so the alert count
  // and the default site are used concurrently.
  Worker worker;
  EventInfoMsg batch;
  for (int i = 0; i < 5; ++i) AddAlert(batch, "10.0.0.5", "10.0.0.2", 1);
  const std::string bytes = batch.SerializeAsString();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // A failed ASSERT ends just this thread's loop; the totals below would then come out short.
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(worker.ProcessBytes(bytes).ok());
    });
  }
  for (auto& th : threads) th.join();
  // Four threads, 50 batches each and 5 alerts a batch make 1000. A lost update would lower the
  // count, and the number of sent records is checked separately.
  EXPECT_EQ(worker.converter().EventCount(), 4u * 50u * 5u);
  EXPECT_EQ(worker.Sent().size(), 4u * 50u * 5u);
}

}  // namespace
}  // namespace ids::server
