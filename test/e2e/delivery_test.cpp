// Offsets follow delivery: a host record is committed only once the broker has every output record
// made from it, or once a record that can never be delivered has been set aside. Killed processes,
// a frozen broker, a record the druid topic refuses, unusable host records and a rebalance in the
// middle of a back-log must neither lose an alert nor repeat more than the uncommitted tail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test/e2e/e2e_support.h"

namespace ids::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::SizeIs;

constexpr std::chrono::seconds kWait{30};

// Alerts of the records that `process` took at or past the committed offsets: the work that a
// successor does again, and so the most that can come out twice.
int64_t UncommittedAlerts(ServiceProcess& process, const std::map<int32_t, int64_t>& committed,
                          uint32_t alerts) {
  int64_t out = 0;
  for (const ReceivedLine& line : Received(process)) {
    auto it = committed.find(line.partition);
    const int64_t from = it == committed.end() || it->second < 0 ? 0 : it->second;
    if (line.offset >= from) out += alerts;
  }
  return out;
}

// Lets `process` run for `duration`, handing the number of records it has handled to `tick` every
// 100 ms. Gives back its highest rate in alerts per second over a window of a second, or nothing
// when the process ended or `tick` failed.
std::optional<double> RunFor(ServiceProcess& process, std::chrono::milliseconds duration,
                             uint32_t alerts, const std::function<Status(std::size_t)>& tick) {
  const auto end = Clock::now() + duration;
  std::vector<std::pair<Clock::time_point, std::size_t>> samples;
  while (samples.empty() || samples.back().first < end) {
    if (!samples.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (process.Poll()) return std::nullopt;
    samples.emplace_back(Clock::now(), process.Count(kProcessedLine));
    if (Status fed = tick(samples.back().second); !fed.ok()) {
      ADD_FAILURE() << fed.error().message;
      return std::nullopt;
    }
  }
  double peak = 0;
  for (std::size_t i = 0, j = 0; i < samples.size(); ++i) {
    while (j < samples.size() && samples[j].first - samples[i].first < std::chrono::seconds(1)) ++j;
    if (j == samples.size()) break;
    const std::chrono::duration<double> took = samples[j].first - samples[i].first;
    peak = std::max(
        peak, static_cast<double>((samples[j].second - samples[i].second) * alerts) / took.count());
  }
  return peak;
}

int64_t CommittedTotal(const testsupport::KafkaBroker& broker, const ServiceConfig& config,
                       int partitions) {
  auto committed = CommittedOffsets(broker.Plaintext(), config.group_id, config.host_topic,
                                    partitions, std::chrono::seconds(10));
  EXPECT_TRUE(committed.ok()) << committed.error().message;
  int64_t total = 0;
  if (committed.ok()) {
    for (const auto& [p, offset] : *committed) total += std::max<int64_t>(offset, 0);
  }
  return total;
}

// What a killed worker may leave uncommitted: the output it may hold unacknowledged, a record in
// hand per partition, and what it handles while the next commit (once a second) is due; two
// seconds at its peak rate cover that second and the commit's round trip. A worker whose commits
// wait for anything else, a clean stop say, leaves its whole run uncommitted.
int64_t UncommittedAllowance(int64_t max_in_flight, int partitions, uint32_t alerts, double rate) {
  return max_in_flight + partitions * static_cast<int64_t>(alerts) +
         static_cast<int64_t>(2.0 * rate);
}

TEST_F(ServiceTest, KilledTwiceUnderABacklogLosesNothing) {
  constexpr int kPartitions = 4;
  constexpr uint32_t kAlerts = 4;
  constexpr int64_t kMaxInFlight = 100;
  constexpr int64_t kLead = 100;  // records waiting ahead of the service
  // Long enough that a commit lag as long as the run would be twice the allowance.
  constexpr std::chrono::seconds kRun{5};
  auto config = NewConfig(kPartitions, 2);
  ASSERT_TRUE(config.ok()) << config.error().message;
  config->max_in_flight = kMaxInFlight;
  config->cache_enabled = false;  // every alert asks Druid: a few hundred a second
  Feed feed(Broker(), config->host_topic, kPartitions, kAlerts);
  ASSERT_TRUE(feed.TopUp(0, kLead).ok());

  int64_t allowed_repeats = 0;
  for (const char* name : {"first", "second"}) {
    SCOPED_TRACE(name);
    const int64_t base = CommittedTotal(Broker(), *config, kPartitions);
    ServiceProcess* service = Start(*config, name);
    ASSERT_NE(service, nullptr);
    // A restart waits for the killed member's session to run out before it is assigned anything.
    ASSERT_TRUE(service->WaitForLines(kProcessedLine, 1, kWait));
    const std::optional<double> rate = RunFor(*service, kRun, kAlerts, [&](std::size_t handled) {
      return feed.TopUp(base + static_cast<int64_t>(handled), kLead);
    });
    ASSERT_TRUE(rate.has_value());
    EXPECT_EQ(service->Kill(), ExitStatus::Signaled(SIGKILL));

    auto committed = CommittedOffsets(Broker().Plaintext(), config->group_id, config->host_topic,
                                      kPartitions, std::chrono::seconds(10));
    ASSERT_TRUE(committed.ok()) << committed.error().message;
    const int64_t uncommitted = UncommittedAlerts(*service, *committed, kAlerts);
    const int64_t allowance = UncommittedAllowance(kMaxInFlight, kPartitions, kAlerts, *rate);
    EXPECT_LE(uncommitted, allowance) << "at up to " << *rate << " alerts/s";
    allowed_repeats += allowance;
    RecordProperty(std::string(name) + "_uncommitted", std::to_string(uncommitted));
    RecordProperty(std::string(name) + "_rate", std::to_string(*rate));
  }

  ServiceProcess* last = Start(*config, "last");
  ASSERT_NE(last, nullptr);
  ASSERT_TRUE(AwaitCommitted(Broker(), *config, feed.Ends(), kWait * 2));
  EXPECT_EQ(last->Stop(kStopTimeout), ExitStatus::Exited(0));
  const int64_t repeats =
      ExpectAllOnceOrMore(IdCounts(Broker(), config->druid_topic), feed.Alerts());
  EXPECT_LE(repeats, allowed_repeats);
  RecordProperty("repeats", std::to_string(repeats));
}

TEST_F(ServiceTest, SecondProcessJoiningMidStreamTakesOverWithoutLoss) {
  constexpr int kPartitions = 4;
  constexpr uint32_t kAlerts = 4;
  constexpr int64_t kMaxInFlight = 100;
  constexpr int64_t kLead = 100;
  auto config = NewConfig(kPartitions, 1);
  ASSERT_TRUE(config.ok()) << config.error().message;
  config->max_in_flight = kMaxInFlight;
  config->cache_enabled = false;  // every alert asks Druid: a few hundred a second
  Feed feed(Broker(), config->host_topic, kPartitions, kAlerts);
  ASSERT_TRUE(feed.TopUp(0, kLead).ok());

  ServiceProcess* first = Start(*config, "first");
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->WaitForLines(kProcessedLine, 1, kWait));
  ServiceProcess* second = Start(*config, "second");
  ASSERT_NE(second, nullptr);
  // Fed until the newcomer has handled some records: the hand-over came while work was waiting.
  Status fed = Status::Ok();
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto handled = first->Count(kProcessedLine) + second->Count(kProcessedLine);
        fed = feed.TopUp(static_cast<int64_t>(handled), kLead);
        return !fed.ok() || second->Count(kProcessedLine) >= 20;
      },
      kWait * 2));
  ASSERT_TRUE(fed.ok()) << fed.error().message;
  ASSERT_TRUE(AwaitCommitted(Broker(), *config, feed.Ends(), kWait * 2));
  EXPECT_EQ(first->Stop(kStopTimeout), ExitStatus::Exited(0));
  EXPECT_EQ(second->Stop(kStopTimeout), ExitStatus::Exited(0));

  // The first gave up its partitions in the middle: one session before the newcomer, one after.
  EXPECT_GE(first->Count("Cleanup consuming session claim"), 2u);
  const int64_t repeats =
      ExpectAllOnceOrMore(IdCounts(Broker(), config->druid_topic), feed.Alerts());
  // Revoked partitions are committed once their output is delivered, before the next owner
  // starts, so a second of input is no excuse here; in-flight output is the most that may repeat.
  EXPECT_LE(repeats, kMaxInFlight);
  RecordProperty("repeats", std::to_string(repeats));
}

TEST_F(ServiceTest, BrokerFrozenLongerThanTheDeliveryTimeoutLosesNothing) {
  constexpr uint32_t kBatches = 100;
  constexpr uint32_t kAlerts = 4;
  constexpr int64_t kMaxInFlight = 20;  // the output of five records
  constexpr std::chrono::seconds kPause{12};
  OwnBroker own;
  Status started = own.Start();
  ASSERT_TRUE(started.ok()) << started.error().message;
  const testsupport::KafkaBroker broker = own.Addresses();
  auto config = NewConfig(1, 1, &broker);
  ASSERT_TRUE(config.ok()) << config.error().message;
  config->delivery_timeout_ms = 5000;
  config->max_in_flight = kMaxInFlight;
  config->cache_enabled = false;  // every alert asks Druid: output is still being made when frozen
  auto dead = broker.CreateTopic("e2e-dead", 1);
  ASSERT_TRUE(dead.ok()) << dead.error().message;
  config->dead_letter_topic = *dead;
  ASSERT_TRUE(ProduceToPartitions(broker.Plaintext(), config->host_topic,
                                  Backlog(kBatches, kAlerts, 1), kWait)
                  .ok());
  ServiceProcess* service = Start(*config, "service");
  ASSERT_NE(service, nullptr);
  // Frozen while output is under way, so that deliveries time out and must be tried again.
  ASSERT_TRUE(service->WaitForLines(kProcessedLine, 1, kWait));
  Status paused = own.Pause();
  ASSERT_TRUE(paused.ok()) << paused.error().message;
  const std::size_t before = service->Count(kProcessedLine);
  EXPECT_LT(before, kBatches) << "the back-log ran out before the pause";
  std::this_thread::sleep_for(kPause);
  EXPECT_FALSE(service->Poll().has_value()) << "the service ended while the broker was frozen";
  // Writes wait for room: nothing is acknowledged meanwhile, so at most the records whose output
  // fills the allowance are finished, give or take the one that found it full.
  const std::size_t while_frozen = service->Count(kProcessedLine) - before;
  EXPECT_LE(while_frozen, kMaxInFlight / kAlerts + 1);
  RecordProperty("finished_while_frozen", std::to_string(while_frozen));
  Status resumed = own.Resume();
  ASSERT_TRUE(resumed.ok()) << resumed.error().message;

  ASSERT_TRUE(AwaitCommitted(broker, *config, {{0, kBatches}}, kWait * 2));
  EXPECT_FALSE(service->Poll().has_value());
  EXPECT_EQ(service->Stop(kStopTimeout), ExitStatus::Exited(0));
  ExpectAllOnceOrMore(IdCounts(broker, config->druid_topic), kBatches * kAlerts);
  // A timed-out delivery is tried again, never set aside.
  auto letters = ReadTopic(broker.Plaintext(), config->dead_letter_topic, kWait);
  ASSERT_TRUE(letters.ok()) << letters.error().message;
  EXPECT_THAT(*letters, IsEmpty());

  // One outage: one error when it starts, a few reminders, one line when it is over.
  const auto errors = service->Lines("Error writing ids event");
  EXPECT_THAT(errors, Not(IsEmpty())) << "no delivery failed during the pause";
  EXPECT_LE(errors.size(), 3u);
  for (const auto& line : errors) EXPECT_THAT(line, HasSubstr("ERROR"));
  const auto waiting = service->Lines("Ids events waiting for delivery:");
  EXPECT_LE(waiting.size(), static_cast<std::size_t>(kPause.count() / 10 + 2));
  for (const auto& line : waiting) EXPECT_THAT(line, HasSubstr("WARN"));
  const auto recovered = service->Lines("Delivery of ids events recovered");
  EXPECT_THAT(recovered, SizeIs(1));
  for (const auto& line : recovered) EXPECT_THAT(line, HasSubstr("INFO"));
  EXPECT_THAT(service->Lines("Error starting consumer group"), IsEmpty());
}

// A druid topic that takes batches of up to 16 KB: a normal output record of about 1 KB fits,
// one with a 40,000-character signature name never does. The host records are written one after
// another, so that the large one never shares a batch with another.
TEST_F(ServiceTest, OutputRecordTheDruidTopicRefusesIsSetAsideAndLaterRecordsFlow) {
  const std::string long_name(40000, 'x');
  EventInfoMsg large = NumberedBatch(2, 1);
  large.mutable_event_info(0)->set_signature_name(long_name);
  struct Case {
    const char* name;
    bool dead_letter;
  };
  for (const Case& c : {Case{"with dead-letter topic", true}, Case{"without", false}}) {
    SCOPED_TRACE(c.name);
    auto config = NewConfig(1, 1);
    ASSERT_TRUE(config.ok()) << config.error().message;
    auto druid = Broker().CreateTopic("e2e-druid-small", 1, {{"max.message.bytes", "16384"}});
    ASSERT_TRUE(druid.ok()) << druid.error().message;
    config->druid_topic = *druid;
    if (c.dead_letter) {
      auto dead = Broker().CreateTopic("e2e-dead", 1);
      ASSERT_TRUE(dead.ok()) << dead.error().message;
      config->dead_letter_topic = *dead;
    }
    ASSERT_TRUE(Produce(config->host_topic, {NumberedBatch(1, 1).SerializeAsString()}).ok());
    ServiceProcess* service = Start(*config, c.dead_letter ? "dead-letter" : "plain");
    ASSERT_NE(service, nullptr);
    // Delivered before the large one is made: the broker refuses a batch as a whole.
    ASSERT_TRUE(AwaitCommitted(Broker(), *config, {{0, 1}}, kWait));
    ASSERT_TRUE(Produce(config->host_topic, {large.SerializeAsString()}).ok());
    ASSERT_TRUE(service->WaitForLines("Error writing ids event", 1, kWait));
    ASSERT_TRUE(Produce(config->host_topic, {NumberedBatch(3, 1).SerializeAsString()}).ok());
    ASSERT_TRUE(AwaitCommitted(Broker(), *config, {{0, 3}}, kWait));
    EXPECT_FALSE(service->Poll().has_value());
    EXPECT_EQ(service->Stop(kStopTimeout), ExitStatus::Exited(0));

    const auto errors = service->Lines("Error writing ids event");
    ASSERT_THAT(errors, SizeIs(1));
    static const std::regex kLine(
        R"re(Error writing ids event: (.+)\. Source topic:"([^"]*)" partition:(\d+) offset:(\d+))re");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(errors[0], m, kLine)) << errors[0];
    const std::string error = m[1];
    EXPECT_EQ(m[2], config->host_topic);
    EXPECT_EQ(m[3], "0");
    EXPECT_EQ(m[4], "1");
    std::string lower = error;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    EXPECT_THAT(lower, HasSubstr("too large"));

    auto counts = IdCounts(Broker(), config->druid_topic);
    EXPECT_EQ(counts, (std::map<uint32_t, int>{{1, 1}, {3, 1}}));
    if (!c.dead_letter) continue;
    auto dead = ReadTopic(Broker().Plaintext(), config->dead_letter_topic, kWait);
    ASSERT_TRUE(dead.ok()) << dead.error().message;
    ASSERT_THAT(*dead, SizeIs(1));
    const TopicRecord& record = (*dead)[0];
    // The refused output record itself, as the druid topic would have had it.
    nlohmann::json json = nlohmann::json::parse(record.value, nullptr, false);
    ASSERT_TRUE(json.is_object()) << record.value.substr(0, 200);
    EXPECT_EQ(json.value("signatureId", 0u), 2u);
    EXPECT_EQ(json.value("signatureName", std::string()), long_name);
    EXPECT_EQ(Header(record, "ids.source.topic"), config->host_topic);
    EXPECT_EQ(Header(record, "ids.source.partition"), "0");
    EXPECT_EQ(Header(record, "ids.source.offset"), "1");
    EXPECT_EQ(Header(record, "ids.error"), error);
  }
}

TEST_F(ServiceTest, UnusableHostRecordsAreCopiedToTheDeadLetterTopic) {
  EventInfoMsg invalid = NumberedBatch(900, 1);
  invalid.mutable_event_info(0)->clear_destination_ip_address();
  EventInfoMsg future = NumberedBatch(901, 1);
  future.mutable_event_info(0)->set_event_time(static_cast<uint64_t>(std::time(nullptr)) + 86400);
  struct Case {
    std::string value;
    std::string error;  // part of the handling error
  };
  const std::vector<Case> cases = {
      // Field 1 announces 255 bytes that never come.
      {std::string("\x0a\xff\x01", 3), "parse"},
      {invalid.SerializeAsString(), "destination_ip_address"},
      {future.SerializeAsString(), "later than current time"},
  };
  // Each unusable record sits between good ones: good, bad, good, bad, ... good.
  std::vector<std::string> host;
  for (uint32_t i = 0; i < cases.size(); ++i) {
    host.push_back(NumberedBatch(i + 1, 1).SerializeAsString());
    host.push_back(cases[i].value);
  }
  host.push_back(NumberedBatch(static_cast<uint32_t>(cases.size()) + 1, 1).SerializeAsString());

  auto config = NewConfig(1, 1);
  ASSERT_TRUE(config.ok()) << config.error().message;
  auto dead = Broker().CreateTopic("e2e-dead", 1);
  ASSERT_TRUE(dead.ok()) << dead.error().message;
  config->dead_letter_topic = *dead;
  ASSERT_TRUE(Produce(config->host_topic, host).ok());
  ServiceProcess* service = Start(*config, "service");
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(AwaitCommitted(Broker(), *config, {{0, static_cast<int64_t>(host.size())}}, kWait));
  EXPECT_EQ(service->Stop(kStopTimeout), ExitStatus::Exited(0));

  EXPECT_THAT(service->Lines("Error handling ids-data."), SizeIs(cases.size()));
  auto counts = IdCounts(Broker(), config->druid_topic);
  EXPECT_EQ(counts, (std::map<uint32_t, int>{{1, 1}, {2, 1}, {3, 1}, {4, 1}}));
  auto letters = ReadTopic(Broker().Plaintext(), config->dead_letter_topic, kWait);
  ASSERT_TRUE(letters.ok()) << letters.error().message;
  ASSERT_THAT(*letters, SizeIs(cases.size()));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const TopicRecord& record = (*letters)[i];
    EXPECT_EQ(record.value, cases[i].value);
    EXPECT_EQ(Header(record, "ids.source.topic"), config->host_topic);
    EXPECT_EQ(Header(record, "ids.source.partition"), "0");
    EXPECT_EQ(Header(record, "ids.source.offset"), std::to_string(2 * i + 1));
    EXPECT_THAT(Header(record, "ids.error").value_or(""), HasSubstr(cases[i].error));
  }
}

}  // namespace
}  // namespace ids::e2e
