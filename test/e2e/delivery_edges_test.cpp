// Edges of at-least-once delivery: a druid topic that refuses every record for a while, a stop
// while the broker answers nothing, and dead letters that cannot be written. Each time the output
// is held, not set aside or committed, and the process stays bounded in time and memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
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
constexpr char kWriteError[] = "Error writing ids event";

// The value of `series` (name and labels, as exposed) in a Prometheus text exposition.
std::optional<double> MetricValue(const std::string& exposition, const std::string& series) {
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > series.size() && line.rfind(series + " ", 0) == 0) {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return std::nullopt;
}

// Feeds `feed` every 100 ms with the records `process` has handled and `lead` more, until `done`
// holds or `timeout` has passed; gives back `done`'s last answer. A failed write fails the test.
bool FeedUntil(Feed& feed, ServiceProcess& process, int64_t lead, const std::function<bool()>& done,
               std::chrono::milliseconds timeout) {
  return WaitUntil(
      [&] {
        Status fed = feed.TopUp(static_cast<int64_t>(process.Count(kProcessedLine)), lead);
        EXPECT_TRUE(fed.ok()) << fed.error().message;
        return !fed.ok() || done();
      },
      timeout);
}

void FeedFor(Feed& feed, ServiceProcess& process, int64_t lead, std::chrono::milliseconds period) {
  FeedUntil(
      feed, process, lead, [] { return false; }, period);
}

// A compacted topic takes no record without a key, and the service writes none: a druid topic
// switched to compaction refuses every output record (INVALID_RECORD) until it is switched back.
TEST_F(ServiceTest, DruidTopicRefusingEveryRecordLongerThanTheDeliveryTimeoutLosesNothing) {
  constexpr int kPartitions = 2;
  constexpr uint32_t kAlerts = 4;
  constexpr int64_t kLead = 40;
  constexpr std::chrono::seconds kRefusal{12};  // over two delivery time-outs
  auto config = NewConfig(kPartitions, 1);
  ASSERT_TRUE(config.ok()) << config.error().message;
  config->delivery_timeout_ms = 5000;
  config->max_in_flight = 100;
  config->cache_enabled = false;  // every alert asks Druid: input is still coming when refused
  config->admin_port = FreePorts(1)[0];
  auto dead = Broker().CreateTopic("e2e-dead", 1);
  ASSERT_TRUE(dead.ok()) << dead.error().message;
  config->dead_letter_topic = *dead;
  Feed feed(Broker(), config->host_topic, kPartitions, kAlerts);
  ASSERT_TRUE(feed.TopUp(0, kLead).ok());
  ServiceProcess* service = Start(*config, "service");
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(service->WaitForLines(kProcessedLine, 1, kWait));
  FeedFor(feed, *service, kLead, std::chrono::seconds(2));

  Status refused = Broker().AlterTopicConfig(config->druid_topic, {{"cleanup.policy", "compact"}});
  ASSERT_TRUE(refused.ok()) << refused.error().message;
  const bool noticed = FeedUntil(
      feed, *service, kLead, [&] { return service->Count(kWriteError) > 0; }, kWait);
  // Measured from the first refusal, so that the outage outlasts a summary interval for sure.
  if (noticed) FeedFor(feed, *service, kLead, kRefusal);
  Status restored = Broker().AlterTopicConfig(config->druid_topic, {{"cleanup.policy", "delete"}});
  ASSERT_TRUE(restored.ok()) << restored.error().message;
  ASSERT_TRUE(noticed) << "the druid topic refused nothing";
  FeedFor(feed, *service, kLead, std::chrono::seconds(2));

  ASSERT_TRUE(AwaitCommitted(Broker(), *config, feed.Ends(), kWait * 2));
  auto metrics = HttpGet(config->admin_port, "/metrics");
  ASSERT_TRUE(metrics.has_value());
  const std::optional<double> refusals =
      MetricValue(metrics->body, R"(ids_delivery_failures_total{kind="refused"})");
  EXPECT_GT(refusals.value_or(0), 0) << "no refused deliveries counted";
  EXPECT_FALSE(service->Poll().has_value());
  EXPECT_EQ(service->Stop(kStopTimeout), ExitStatus::Exited(0));

  const std::map<uint32_t, int> counts = IdCounts(Broker(), config->druid_topic);
  const int64_t repeats = ExpectAllOnceOrMore(counts, feed.Alerts());
  const auto lost = static_cast<int64_t>(feed.Alerts()) - static_cast<int64_t>(counts.size());
  auto letters = ReadTopic(Broker().Plaintext(), config->dead_letter_topic, kWait);
  ASSERT_TRUE(letters.ok()) << letters.error().message;
  EXPECT_EQ(letters->size(), 0u) << "a refusal of the whole topic set records aside";

  // One outage: one error when it starts, a few reminders, one line when it is over.
  const auto errors = service->Lines(kWriteError);
  EXPECT_LE(errors.size(), 3u);
  for (const auto& line : errors) EXPECT_THAT(line, HasSubstr("ERROR"));
  const auto waiting = service->Lines("Ids events waiting for delivery:");
  EXPECT_THAT(waiting, Not(IsEmpty()));
  EXPECT_LE(waiting.size(), static_cast<std::size_t>(kRefusal.count() / 10 + 2));
  for (const auto& line : waiting) EXPECT_THAT(line, HasSubstr("WARN"));
  const auto recovered = service->Lines("Delivery of ids events recovered");
  EXPECT_THAT(recovered, SizeIs(1));
  for (const auto& line : recovered) EXPECT_THAT(line, HasSubstr("INFO"));

  std::cout << "refused druid topic: " << feed.Alerts() << " alerts written, " << lost << " lost, "
            << repeats << " repeated, " << letters->size() << " dead letters, " << errors.size()
            << " error lines, " << refusals.value_or(-1) << " refusals counted\n";
  RecordProperty("alerts", static_cast<int>(feed.Alerts()));
  RecordProperty("lost", static_cast<int>(lost));
  RecordProperty("repeats", static_cast<int>(repeats));
  RecordProperty("dead_letters", static_cast<int>(letters->size()));
  RecordProperty("error_lines", static_cast<int>(errors.size()));
}

// A frozen broker takes no output, no commit and no leave: the stop gives up on them within its
// bounds and the next run produces the dropped output again.
TEST_F(ServiceTest, StopWhileTheBrokerIsFrozenEndsInTimeAndTheNextRunLosesNothing) {
  constexpr int kPartitions = 2;
  constexpr uint32_t kBatches = 400;
  constexpr uint32_t kAlerts = 4;
  constexpr std::chrono::seconds kStopLimit{60};
  OwnBroker own;
  Status started = own.Start();
  ASSERT_TRUE(started.ok()) << started.error().message;
  const testsupport::KafkaBroker broker = own.Addresses();
  auto config = NewConfig(kPartitions, 1, &broker);
  ASSERT_TRUE(config.ok()) << config.error().message;
  config->max_in_flight = 20;
  config->cache_enabled = false;  // every alert asks Druid: the back-log still flows when frozen
  ASSERT_TRUE(ProduceToPartitions(broker.Plaintext(), config->host_topic,
                                  Backlog(kBatches, kAlerts, kPartitions), kWait)
                  .ok());
  ServiceProcess* first = Start(*config, "first");
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->WaitForLines(kProcessedLine, 1, kWait));
  Status paused = own.Pause();
  ASSERT_TRUE(paused.ok()) << paused.error().message;
  EXPECT_LT(first->Count(kProcessedLine), kBatches) << "the back-log ran out before the pause";
  std::this_thread::sleep_for(std::chrono::seconds(5));
  ASSERT_FALSE(first->Poll().has_value()) << "the service ended while the broker was frozen";

  const auto signalled = Clock::now();
  const ExitStatus status = first->Stop(kStopLimit);
  const std::chrono::duration<double> took = Clock::now() - signalled;
  std::cout << "stop with a frozen broker took " << took.count() << " s, ended with ";
  PrintTo(status, &std::cout);
  std::cout << "\n";
  RecordProperty("stop_seconds", std::to_string(took.count()));
  EXPECT_NE(status, ExitStatus::Signaled(SIGKILL))
      << "still running " << kStopLimit.count() << " s after SIGTERM; killed";
  // Dropped output makes the exit status 1, and says so; a stop with nothing dropped is clean.
  const auto dropped = first->Lines("Failed to deliver");
  for (const auto& line : dropped) std::cout << line << "\n";
  if (status == ExitStatus::Exited(1)) {
    EXPECT_THAT(dropped, SizeIs(1)) << "exit status 1 without dropped output";
  } else if (status.exited) {
    EXPECT_EQ(status, ExitStatus::Exited(0));
    EXPECT_THAT(dropped, IsEmpty());
  }
  Status resumed = own.Resume();
  ASSERT_TRUE(resumed.ok()) << resumed.error().message;

  ServiceProcess* second = Start(*config, "second");
  ASSERT_NE(second, nullptr);
  const auto per_partition = static_cast<int64_t>(kBatches / kPartitions);
  ASSERT_TRUE(AwaitCommitted(broker, *config, {{0, per_partition}, {1, per_partition}}, kWait * 2));
  EXPECT_EQ(second->Stop(kStopTimeout), ExitStatus::Exited(0));
  const int64_t repeats =
      ExpectAllOnceOrMore(IdCounts(broker, config->druid_topic), kBatches * kAlerts);
  RecordProperty("repeats", static_cast<int>(repeats));
}

// With topic creation off, a dead-letter topic that does not exist takes nothing until it is
// made. Meanwhile a broken producer floods partition 1 with undecodable records of a quarter of a
// MiB each, and partition 0 gets valid batches with one such record among them in each round:
// held without a bound, the flood would take hundreds of MiB.
TEST_F(ServiceTest, DeadLettersThatCannotBeWrittenWaitWithinTheInFlightLimit) {
  constexpr int64_t kMaxInFlight = 50;
  constexpr std::size_t kHostileBytes = 256 * 1024;
  constexpr int kRounds = 20;
  constexpr int kFloodPerRound = 40;  // 200 MiB in all
  constexpr uint32_t kValidPerRound = 5;
  // The service takes about 20 MiB here without the hostile records; its dead letters in flight
  // may take 2 * 12.5 MiB more, and what it fetches ahead 4 MiB per partition. Under the address
  // sanitizer freed memory stays resident in its quarantine (up to 256 MiB): the bound is the
  // other builds' to check.
#if defined(__SANITIZE_ADDRESS__)
  constexpr int64_t kResidentLimitKib = 1024 * 1024;
#else
  constexpr int64_t kResidentLimitKib = 150 * 1024;
#endif
  OwnBroker own(std::map<std::string, std::string>{{"auto.create.topics.enable", "false"}});
  Status started = own.Start();
  ASSERT_TRUE(started.ok()) << started.error().message;
  const testsupport::KafkaBroker broker = own.Addresses();
  auto config = NewConfig(2, 1, &broker);
  ASSERT_TRUE(config.ok()) << config.error().message;
  config->max_in_flight = kMaxInFlight;
  config->dead_letter_topic = config->host_topic + "-dead";
  // Runs of one byte compress well: the broker keeps little of them.
  KafkaProperties writer = broker.Plaintext();
  writer["compression.type"] = "lz4";

  ASSERT_TRUE(ProduceToPartitions(writer, config->host_topic,
                                  {{0, NumberedBatch(1, 1).SerializeAsString()}}, kWait)
                  .ok());
  ServiceProcess* service = Start(*config, "service");
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(AwaitCommitted(broker, *config, {{0, 1}, {1, -1001}}, kWait));

  // 0xff opens a tag that never ends: no record of these decodes.
  std::map<int32_t, int64_t> ends{{0, 1}, {1, 0}};
  std::set<std::pair<int32_t, int64_t>> hostile_at;
  std::map<int32_t, int64_t> first_hostile;
  auto hostile = [&](int32_t partition) {
    const int64_t offset = ends[partition]++;
    hostile_at.insert({partition, offset});
    first_hostile.emplace(partition, offset);
    std::string value(kHostileBytes, '\xff');
    value.replace(value.size() - 12, 12, std::to_string(100000000000 + offset));
    return std::pair(partition, std::move(value));
  };
  uint32_t next_id = 2;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::pair<int32_t, std::string>> records;
    for (uint32_t v = 0; v < kValidPerRound; ++v) {
      records.emplace_back(0, NumberedBatch(next_id++, 1).SerializeAsString());
      ++ends[0];
      if (v == kValidPerRound / 2) records.push_back(hostile(0));
    }
    for (int h = 0; h < kFloodPerRound; ++h) records.push_back(hostile(1));
    ASSERT_TRUE(ProduceToPartitions(writer, config->host_topic, records, kWait).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // Time to take in what was written; held without a bound, it would all be in memory now.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_FALSE(service->Poll().has_value()) << "the service ended while dead letters waited";
  const int64_t peak_kib = PeakResidentKib(service->Pid());
  auto committed =
      CommittedOffsets(broker.Plaintext(), config->group_id, config->host_topic, 2, kWait);
  ASSERT_TRUE(committed.ok()) << committed.error().message;
  for (const auto& [p, first] : first_hostile) {
    EXPECT_LE((*committed)[p], first)
        << "partition " << p << " committed past a record whose dead letter waits";
  }
  std::cout << "peak resident memory while dead letters waited: " << peak_kib / 1024
            << " MiB; committed offsets " << (*committed)[0] << " and " << (*committed)[1] << "; "
            << Received(*service).size() << " of " << ends[0] + ends[1] << " host records taken\n";
  RecordProperty("peak_resident_mib", static_cast<int>(peak_kib / 1024));
  EXPECT_GT(peak_kib, 0);
  EXPECT_LT(peak_kib, kResidentLimitKib);

  Status created = broker.CreateTopicNamed(config->dead_letter_topic, 1);
  ASSERT_TRUE(created.ok()) << created.error().message;
  ASSERT_TRUE(AwaitCommitted(broker, *config, ends, kWait * 2));
  EXPECT_EQ(service->Stop(kStopTimeout), ExitStatus::Exited(0));

  ExpectAllOnceOrMore(IdCounts(broker, config->druid_topic), next_id - 1);
  auto letters = ReadTopic(broker.Plaintext(), config->dead_letter_topic, kWait * 2);
  ASSERT_TRUE(letters.ok()) << letters.error().message;
  std::set<std::pair<int32_t, int64_t>> lettered;
  for (const TopicRecord& letter : *letters) {
    const auto partition = Header(letter, "ids.source.partition");
    const auto offset = Header(letter, "ids.source.offset");
    ASSERT_TRUE(partition && offset);
    lettered.insert({std::stoi(*partition), std::stoll(*offset)});
  }
  EXPECT_TRUE(lettered == hostile_at) << lettered.size() << " of " << hostile_at.size()
                                      << " undecodable records have their dead letter";
  RecordProperty("dead_letters", static_cast<int>(letters->size()));
}

}  // namespace
}  // namespace ids::e2e
