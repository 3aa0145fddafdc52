// Exactly-once output: with transactions on, a read_committed reader of the druid topic (as
// Druid's ingestion reads it) sees every alert once, whatever happens mid-stream: killed
// processes, a paused process whose partitions went to another, a frozen broker, a group in
// churn, and records that end in the dead-letter topic. Alerts are counted by signature id, which
// is unique per alert here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafkacpp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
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
using testing::SizeIs;

constexpr std::chrono::seconds kWait{30};
// A transaction left open holds read_committed readers up to its time-out (60 s).
constexpr std::chrono::seconds kSettle{90};
constexpr char kCommitted[] = "read_committed";
constexpr char kUncommitted[] = "read_uncommitted";
constexpr char kAbortedLine[] = "Transaction aborted";
constexpr char kFatalLine[] = "Kafka producer failed fatally";
constexpr char kCommittedSeries[] = R"(ids_transactions_total{outcome="committed"})";
constexpr char kOpenSeries[] = "ids_transaction_open_seconds";

struct View {
  std::vector<TopicRecord> records;
  // Where each partition's end was reported: the log's end for read_uncommitted, the last stable
  // offset for read_committed.
  std::map<int32_t, int64_t> ends;
};

// Every record of `topic` that a reader with `isolation` sees, read until each partition's end is
// reported at or past `until` (0 where absent).
Result<View> ReadIsolated(KafkaProperties properties, const std::string& topic,
                          const std::string& isolation, const std::map<int32_t, int64_t>& until,
                          std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  properties["group.id"] = "e2e-eos-read-" + Unique();
  properties["enable.auto.commit"] = "false";
  properties["enable.partition.eof"] = "true";
  properties["isolation.level"] = isolation;
  auto conf = MakeConf(properties);
  if (!conf) return conf.error();
  std::string err;
  std::unique_ptr<RdKafka::KafkaConsumer> consumer(
      RdKafka::KafkaConsumer::create(conf->get(), err));
  if (!consumer) return Error{"consumer: " + err};
  std::unique_ptr<RdKafka::Topic> handle(
      RdKafka::Topic::create(consumer.get(), topic, nullptr, err));
  if (!handle) return Error{"topic handle: " + err};
  RdKafka::Metadata* raw = nullptr;
  if (auto code = consumer->metadata(false, handle.get(), &raw, 10000);
      code != RdKafka::ERR_NO_ERROR) {
    return Error{"metadata of " + topic + ": " + RdKafka::err2str(code)};
  }
  const std::unique_ptr<RdKafka::Metadata> metadata(raw);
  if (metadata->topics()->size() != 1) return Error{"no metadata for " + topic};
  const auto partitions = static_cast<int32_t>(metadata->topics()->at(0)->partitions()->size());
  std::vector<RdKafka::TopicPartition*> assignment;
  for (int32_t p = 0; p < partitions; ++p) {
    assignment.push_back(
        RdKafka::TopicPartition::create(topic, p, RdKafka::Topic::OFFSET_BEGINNING));
  }
  const RdKafka::ErrorCode assigned = consumer->assign(assignment);
  RdKafka::TopicPartition::destroy(assignment);
  if (assigned != RdKafka::ERR_NO_ERROR) return Error{"assign: " + RdKafka::err2str(assigned)};

  View view;
  auto done = [&] {
    for (int32_t p = 0; p < partitions; ++p) {
      auto end = view.ends.find(p);
      auto want = until.find(p);
      if (end == view.ends.end() || end->second < (want == until.end() ? 0 : want->second)) {
        return false;
      }
    }
    return true;
  };
  while (!done() && Clock::now() < deadline) {
    const std::unique_ptr<RdKafka::Message> message(consumer->consume(100));
    if (message->err() == RdKafka::ERR_NO_ERROR) {
      TopicRecord record;
      record.partition = message->partition();
      record.offset = message->offset();
      if (RdKafka::Headers* headers = message->headers()) {
        for (const RdKafka::Headers::Header& h : headers->get_all()) {
          const char* data = static_cast<const char*>(h.value());
          record.headers.emplace_back(h.key(), data ? std::string(data, h.value_size()) : "");
        }
      }
      record.value.assign(static_cast<const char*>(message->payload()), message->len());
      view.records.push_back(std::move(record));
    } else if (message->err() == RdKafka::ERR__PARTITION_EOF) {
      view.ends[message->partition()] = message->offset();
    }
  }
  consumer->close();
  if (!done()) {
    std::ostringstream ends;
    for (const auto& [p, offset] : view.ends) ends << " " << p << ":" << offset;
    return Error{isolation + " reader of " + topic + " saw no end in time; ends" + ends.str()};
  }
  return view;
}

// A topic as a read_committed reader sees it once every transaction on it has ended, and as a
// read_uncommitted one sees it: the log up to its end, aborted output included.
struct Output {
  View committed;
  View written;
};

Output ReadOutput(const testsupport::KafkaBroker& broker, const std::string& topic) {
  Output out;
  auto written = ReadIsolated(broker.Plaintext(), topic, kUncommitted, {}, kWait);
  EXPECT_TRUE(written.ok()) << written.error().message;
  if (!written.ok()) return out;
  out.written = std::move(written).value();
  // Until the last stable offset reaches the log's end, a transaction is still open.
  auto committed = ReadIsolated(broker.Plaintext(), topic, kCommitted, out.written.ends, kSettle);
  EXPECT_TRUE(committed.ok()) << committed.error().message;
  if (committed.ok()) out.committed = std::move(committed).value();
  return out;
}

std::map<uint32_t, int> Counts(const View& view) {
  std::map<uint32_t, int> out;
  auto ids = SignatureIds(Values(view.records));
  EXPECT_TRUE(ids.ok()) << ids.error().message;
  if (ids.ok()) {
    for (uint32_t id : *ids) ++out[id];
  }
  return out;
}

int64_t Repeats(const std::map<uint32_t, int>& counts) {
  int64_t out = 0;
  for (const auto& [id, n] : counts) out += n - 1;
  return out;
}

// Every one of the ids 1 .. `count` once, nothing else.
void ExpectEachOnce(const std::map<uint32_t, int>& counts, uint32_t count) {
  uint32_t missing = 0;
  int64_t repeats = 0;
  std::vector<uint32_t> repeated;
  for (uint32_t id = 1; id <= count; ++id) {
    auto it = counts.find(id);
    if (it == counts.end()) {
      ++missing;
    } else if (it->second > 1) {
      repeats += it->second - 1;
      if (repeated.size() < 10) repeated.push_back(id);
    }
  }
  EXPECT_EQ(missing, 0u) << "alerts lost of " << count;
  EXPECT_EQ(repeats, 0) << "alerts repeated, among them " << testing::PrintToString(repeated);
  EXPECT_EQ(counts.size(), count - missing) << "ids that were never sent";
}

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

std::optional<double> Metric(uint16_t port, const std::string& series) {
  auto answer = HttpGet(port, "/metrics");
  if (!answer || answer->status != 200) return std::nullopt;
  return MetricValue(answer->body, series);
}

class ExactlyOnceTest : public ServiceTest {
 protected:
  // Fresh topics and group with transactions on. Every alert asks Druid, so that a back-log
  // drains at a few hundred alerts a second and is still there when something happens.
  Result<ServiceConfig> EosConfig(int host_partitions, int druid_partitions,
                                  const testsupport::KafkaBroker* broker = nullptr) {
    auto config = NewConfig(host_partitions, druid_partitions, broker);
    if (!config) return config;
    config->exactly_once = true;
    config->commit_interval_ms = 200;
    config->cache_enabled = false;
    return config;
  }

  // Records the running processes have handled, including those handled again.
  int64_t Handled() {
    int64_t out = 0;
    for (const auto& process : processes_)
      out += static_cast<int64_t>(process->Count(kProcessedLine));
    return out;
  }

  // Keeps `lead` records ahead of the processes every 100 ms until `done` holds or `timeout` has
  // passed; gives back `done`'s last answer. A failed write fails the test.
  bool FeedUntil(Feed& feed, int64_t lead, const std::function<bool()>& done,
                 std::chrono::milliseconds timeout) {
    return WaitUntil(
        [&] {
          Status fed = feed.TopUp(handled_base_ + Handled(), lead);
          EXPECT_TRUE(fed.ok()) << fed.error().message;
          return !fed.ok() || done();
        },
        timeout);
  }
  void FeedFor(Feed& feed, int64_t lead, std::chrono::milliseconds period) {
    FeedUntil(
        feed, lead, [] { return false; }, period);
  }

  // Records handled by processes that are gone, so that the feed keeps its lead.
  int64_t handled_base_ = 0;
};

// The reader that counts the alerts: output of an aborted transaction is there for a
// read_uncommitted reader only.
TEST_F(ExactlyOnceTest, CountingReaderSkipsAbortedOutput) {
  auto topic = Broker().CreateTopic("e2e-eos-reader", 1);
  ASSERT_TRUE(topic.ok()) << topic.error().message;
  KafkaProperties properties = Broker().Plaintext();
  properties["transactional.id"] = "e2e-eos-reader-" + Unique();
  auto conf = MakeConf(properties);
  ASSERT_TRUE(conf.ok()) << conf.error().message;
  std::string err;
  std::unique_ptr<RdKafka::Producer> producer(RdKafka::Producer::create(conf->get(), err));
  ASSERT_TRUE(producer) << err;
  const std::unique_ptr<RdKafka::Error> init(producer->init_transactions(30000));
  ASSERT_FALSE(init) << init->str();
  for (uint32_t id : {1u, 2u, 3u}) {
    const std::unique_ptr<RdKafka::Error> begun(producer->begin_transaction());
    ASSERT_FALSE(begun) << begun->str();
    std::string value = nlohmann::json{{"signatureId", id}}.dump();
    ASSERT_EQ(producer->produce(*topic, 0, RdKafka::Producer::RK_MSG_COPY, value.data(),
                                value.size(), nullptr, 0, 0, nullptr),
              RdKafka::ERR_NO_ERROR);
    // On the broker before the abort, which would otherwise drop it in the client.
    ASSERT_EQ(producer->flush(30000), RdKafka::ERR_NO_ERROR);
    const std::unique_ptr<RdKafka::Error> ended(id == 2 ? producer->abort_transaction(30000)
                                                        : producer->commit_transaction(30000));
    ASSERT_FALSE(ended) << ended->str();
  }
  const Output output = ReadOutput(Broker(), *topic);
  EXPECT_EQ(Counts(output.committed), (std::map<uint32_t, int>{{1, 1}, {3, 1}}));
  EXPECT_EQ(Counts(output.written), (std::map<uint32_t, int>{{1, 1}, {2, 1}, {3, 1}}));
}

// Killed twice under a back-log and started again with the same transactional ids, as a
// StatefulSet does: each restart fences its predecessor and aborts what it left open. The
// metrics of the last run show its commits.
TEST_F(ExactlyOnceTest, KilledTwiceUnderABacklog) {
  constexpr int kPartitions = 4;
  constexpr uint32_t kAlerts = 4;
  constexpr int64_t kLead = 100;
  auto config = EosConfig(kPartitions, 2);
  ASSERT_TRUE(config.ok()) << config.error().message;
  // Transactions long enough that a kill finds one whose output is on the broker.
  config->commit_interval_ms = 1000;
  config->admin_port = FreePorts(1)[0];
  Feed feed(Broker(), config->host_topic, kPartitions, kAlerts);
  ASSERT_TRUE(feed.TopUp(0, kLead).ok());

  for (const char* name : {"first", "second"}) {
    SCOPED_TRACE(name);
    ServiceProcess* service = Start(*config, name);
    ASSERT_NE(service, nullptr);
    // A restart waits for the killed member's session to run out before it is assigned anything.
    ASSERT_TRUE(service->WaitForLines(kProcessedLine, 1, kWait));
    FeedFor(feed, kLead, std::chrono::seconds(2));
    // Killed in the middle of a transaction that has held records for a while.
    EXPECT_TRUE(FeedUntil(
        feed, kLead,
        [&] {
          const double open = Metric(config->admin_port, kOpenSeries).value_or(0);
          return open >= 0.3 && open < 0.9;
        },
        kWait));
    ASSERT_FALSE(service->Poll().has_value()) << "ended before the kill";
    EXPECT_EQ(service->Kill(), ExitStatus::Signaled(SIGKILL));
    handled_base_ += static_cast<int64_t>(service->Count(kProcessedLine));
  }

  ServiceProcess* last = Start(*config, "last");
  ASSERT_NE(last, nullptr);
  ASSERT_TRUE(AwaitCommitted(Broker(), *config, feed.Ends(), kWait * 2));
  const std::optional<double> before = Metric(config->admin_port, kCommittedSeries);
  ASSERT_TRUE(before.has_value()) << "no " << kCommittedSeries;
  // Records written now can only be committed by a later transaction.
  ASSERT_TRUE(feed.TopUp(handled_base_ + Handled(), kLead).ok());
  ASSERT_TRUE(AwaitCommitted(Broker(), *config, feed.Ends(), kWait));
  EXPECT_GT(Metric(config->admin_port, kCommittedSeries).value_or(0), *before);
  const std::optional<double> open = Metric(config->admin_port, kOpenSeries);
  ASSERT_TRUE(open.has_value()) << "no " << kOpenSeries;
  EXPECT_GE(*open, 0);
  EXPECT_LT(*open, 60);
  EXPECT_EQ(last->Stop(kStopTimeout), ExitStatus::Exited(0));

  const Output output = ReadOutput(Broker(), config->druid_topic);
  ExpectEachOnce(Counts(output.committed), feed.Alerts());
  const int64_t aborted = Repeats(Counts(output.written));
  EXPECT_GT(aborted, 0) << "the kills left no open transaction with output: nothing was tested";
  RecordProperty("alerts", static_cast<int>(feed.Alerts()));
  RecordProperty("aborted_output", static_cast<int>(aborted));
}

// Paused past its session while holding output in an open transaction: a second process takes
// the partitions and handles those records again. Resumed, the first finds itself out of the
// group and its transaction refused; its output, that of before the pause and what it handled
// after, stays invisible to read_committed readers.
TEST_F(ExactlyOnceTest, PausedProcessWhosePartitionsMovedIsFenced) {
  constexpr int kPartitions = 4;
  constexpr uint32_t kAlerts = 4;
  constexpr int64_t kLead = 100;
  auto config = EosConfig(kPartitions, 2);
  ASSERT_TRUE(config.ok()) << config.error().message;
  // Long transactions, so that the pause finds one holding output.
  config->commit_interval_ms = 3000;
  Feed feed(Broker(), config->host_topic, kPartitions, kAlerts);
  ASSERT_TRUE(feed.TopUp(0, kLead).ok());

  ServiceConfig first_config = *config;
  first_config.transactional_id_prefix = "e2e-eos-first-" + Unique();
  first_config.admin_port = FreePorts(1)[0];
  ServiceProcess* first = Start(first_config, "first");
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->WaitForLines(kProcessedLine, 1, kWait));
  // Paused early in a transaction that holds records, well before it is due.
  ASSERT_TRUE(FeedUntil(
      feed, kLead,
      [&] {
        const double open = Metric(first_config.admin_port, kOpenSeries).value_or(0);
        if (open <= 0 || open >= 1) return false;
        return kill(first->Pid(), SIGSTOP) == 0;
      },
      kWait));
  const std::size_t before_pause = first->Count(kProcessedLine);

  ServiceConfig second_config = *config;
  second_config.transactional_id_prefix = "e2e-eos-second-" + Unique();
  ServiceProcess* second = Start(second_config, "second");
  ASSERT_NE(second, nullptr);
  // The first's session (10 s) runs out before the second gets anything.
  const bool took_over = FeedUntil(
      feed, kLead, [&] { return second->Count(kProcessedLine) >= 20; }, kWait * 2);
  ASSERT_EQ(kill(first->Pid(), SIGCONT), 0);
  ASSERT_TRUE(took_over) << "the second process took nothing over";

  ASSERT_TRUE(FeedUntil(
      feed, kLead, [&] { return first->Count(kAbortedLine) + first->Count(kFatalLine) > 0; },
      kWait))
      << "the resumed process neither aborted nor failed";
  FeedFor(feed, kLead, std::chrono::seconds(2));
  ASSERT_TRUE(AwaitCommitted(Broker(), *config, feed.Ends(), kWait * 2));
  EXPECT_FALSE(first->Poll().has_value()) << "the resumed process ended";
  EXPECT_EQ(first->Stop(kStopTimeout), ExitStatus::Exited(0));
  EXPECT_EQ(second->Stop(kStopTimeout), ExitStatus::Exited(0));
  EXPECT_THAT(first->Lines("Done server!"), SizeIs(1));

  const Output output = ReadOutput(Broker(), config->druid_topic);
  ExpectEachOnce(Counts(output.committed), feed.Alerts());
  // The first's open transaction was on the broker: its records were handled twice, and only
  // an uncommitted reader sees both.
  const int64_t aborted = Repeats(Counts(output.written));
  EXPECT_GT(aborted, 0) << "no output of the paused process reached the broker";
  RecordProperty("aborted_output", static_cast<int>(aborted));
  RecordProperty("handled_after_resume",
                 static_cast<int>(first->Count(kProcessedLine) - before_pause));
}

// Output in an open transaction times out while the broker is frozen; the transaction aborts
// or the producer starts again, and the records are read again.
TEST_F(ExactlyOnceTest, BrokerFrozenLongerThanTheDeliveryTimeout) {
  constexpr int kPartitions = 2;
  constexpr uint32_t kBatches = 200;
  constexpr uint32_t kAlerts = 4;
  constexpr std::chrono::seconds kPause{12};
  OwnBroker own;
  Status started = own.Start();
  ASSERT_TRUE(started.ok()) << started.error().message;
  const testsupport::KafkaBroker broker = own.Addresses();
  auto config = EosConfig(kPartitions, 1, &broker);
  ASSERT_TRUE(config.ok()) << config.error().message;
  config->delivery_timeout_ms = 5000;
  ASSERT_TRUE(ProduceToPartitions(broker.Plaintext(), config->host_topic,
                                  Backlog(kBatches, kAlerts, kPartitions), kWait)
                  .ok());
  ServiceProcess* service = Start(*config, "service");
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(service->WaitForLines(kProcessedLine, 1, kWait));
  Status paused = own.Pause();
  ASSERT_TRUE(paused.ok()) << paused.error().message;
  EXPECT_LT(service->Count(kProcessedLine), kBatches) << "the back-log ran out before the pause";
  std::this_thread::sleep_for(kPause);
  EXPECT_FALSE(service->Poll().has_value()) << "the service ended while the broker was frozen";
  Status resumed = own.Resume();
  ASSERT_TRUE(resumed.ok()) << resumed.error().message;

  const auto per_partition = static_cast<int64_t>(kBatches / kPartitions);
  ASSERT_TRUE(AwaitCommitted(broker, *config, {{0, per_partition}, {1, per_partition}}, kSettle));
  EXPECT_FALSE(service->Poll().has_value());
  EXPECT_EQ(service->Stop(kStopTimeout), ExitStatus::Exited(0));
  const Output output = ReadOutput(broker, config->druid_topic);
  ExpectEachOnce(Counts(output.committed), kBatches * kAlerts);
  RecordProperty("aborted_output", static_cast<int>(Repeats(Counts(output.written))));
  RecordProperty("aborts", static_cast<int>(service->Count(kAbortedLine)));
  RecordProperty("restarts", static_cast<int>(service->Count(kFatalLine)));
}

// Processes join and leave (SIGTERM) while records flow: every hand-over commits the leaving
// owner's transaction before the next owner starts.
TEST_F(ExactlyOnceTest, GroupInChurn) {
  constexpr int kPartitions = 4;
  constexpr uint32_t kAlerts = 4;
  constexpr int64_t kLead = 100;
  auto config = EosConfig(kPartitions, 2);
  ASSERT_TRUE(config.ok()) << config.error().message;
  Feed feed(Broker(), config->host_topic, kPartitions, kAlerts);
  ASSERT_TRUE(feed.TopUp(0, kLead).ok());
  struct Step {
    const char* process;
    bool join;  // or leave
  };
  const std::vector<Step> steps = {{"a", true},  {"b", true},  {"c", true},
                                   {"a", false}, {"b", false}, {"d", true}};
  std::map<std::string, ServiceProcess*> running;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.join ? "join " : "leave ") + step.process);
    if (step.join) {
      ServiceConfig own = *config;
      own.transactional_id_prefix = std::string("e2e-eos-") + step.process + "-" + Unique();
      ServiceProcess* process = Start(own, step.process);
      ASSERT_NE(process, nullptr);
      running[step.process] = process;
      // In the group once it has handled something.
      ASSERT_TRUE(FeedUntil(
          feed, kLead, [&] { return process->Count(kProcessedLine) > 0; }, kWait * 2));
    } else {
      ServiceProcess* process = running.at(step.process);
      running.erase(step.process);
      EXPECT_EQ(process->Stop(kStopTimeout), ExitStatus::Exited(0));
      EXPECT_THAT(process->Lines("Done server!"), SizeIs(1));
      handled_base_ += static_cast<int64_t>(process->Count(kProcessedLine));
    }
    FeedFor(feed, kLead, std::chrono::seconds(2));
  }
  ASSERT_TRUE(AwaitCommitted(Broker(), *config, feed.Ends(), kWait * 2));
  for (auto& [name, process] : running) {
    EXPECT_EQ(process->Stop(kStopTimeout), ExitStatus::Exited(0)) << name;
  }
  const Output output = ReadOutput(Broker(), config->druid_topic);
  ExpectEachOnce(Counts(output.committed), feed.Alerts());
  RecordProperty("alerts", static_cast<int>(feed.Alerts()));
  RecordProperty("aborted_output", static_cast<int>(Repeats(Counts(output.written))));
}

// Records that fail for good go to the dead-letter topic in the transaction of their offsets:
// one copy each for a read_committed reader, the input committed past them, and the good
// records around them once each. The druid topic takes batches of up to 16 KB, which a
// 40,000-character signature name exceeds.
TEST_F(ExactlyOnceTest, RecordsThatFailForGoodAreCopiedOnce) {
  const std::string long_name(40000, 'x');
  EventInfoMsg large = NumberedBatch(1002, 1);
  large.mutable_event_info(0)->set_signature_name(long_name);
  EventInfoMsg invalid = NumberedBatch(1003, 1);
  invalid.mutable_event_info(0)->clear_destination_ip_address();
  EventInfoMsg future = NumberedBatch(1004, 1);
  future.mutable_event_info(0)->set_event_time(static_cast<uint64_t>(std::time(nullptr)) + 86400);
  struct Case {
    std::string value;
    std::string error;  // part of the dead letter's error header
    // The dead letter holds the refused output record, not the host record.
    std::optional<uint32_t> output_id;
  };
  const std::vector<Case> cases = {
      {large.SerializeAsString(), "too large", 1002},
      // Field 1 announces 255 bytes that never come.
      {std::string("\x0a\xff\x01", 3), "parse", std::nullopt},
      {invalid.SerializeAsString(), "destination_ip_address", std::nullopt},
      {future.SerializeAsString(), "later than current time", std::nullopt},
  };
  // Each failing record sits between good ones, and the whole run twice over.
  std::vector<std::string> host;
  std::vector<int64_t> failing_at;
  uint32_t good = 0;
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      host.push_back(NumberedBatch(++good, 1).SerializeAsString());
      failing_at.push_back(static_cast<int64_t>(host.size()));
      host.push_back(c.value);
    }
  }
  host.push_back(NumberedBatch(++good, 1).SerializeAsString());

  auto config = EosConfig(1, 1);
  ASSERT_TRUE(config.ok()) << config.error().message;
  auto druid = Broker().CreateTopic("e2e-druid-small", 1, {{"max.message.bytes", "16384"}});
  ASSERT_TRUE(druid.ok()) << druid.error().message;
  config->druid_topic = *druid;
  auto dead = Broker().CreateTopic("e2e-dead", 1);
  ASSERT_TRUE(dead.ok()) << dead.error().message;
  config->dead_letter_topic = *dead;
  ASSERT_TRUE(Produce(config->host_topic, host).ok());
  ServiceProcess* service = Start(*config, "service");
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(AwaitCommitted(Broker(), *config, {{0, static_cast<int64_t>(host.size())}}, kWait));
  EXPECT_FALSE(service->Poll().has_value());
  EXPECT_EQ(service->Stop(kStopTimeout), ExitStatus::Exited(0));

  const Output output = ReadOutput(Broker(), config->druid_topic);
  ExpectEachOnce(Counts(output.committed), good);
  const Output letters = ReadOutput(Broker(), config->dead_letter_topic);
  ASSERT_THAT(letters.committed.records, SizeIs(failing_at.size()));
  for (std::size_t i = 0; i < failing_at.size(); ++i) {
    const Case& c = cases[i % cases.size()];
    SCOPED_TRACE("dead letter " + std::to_string(i) + ", error " + c.error);
    const TopicRecord& letter = letters.committed.records[i];
    EXPECT_EQ(Header(letter, "ids.source.topic"), config->host_topic);
    EXPECT_EQ(Header(letter, "ids.source.offset"), std::to_string(failing_at[i]));
    EXPECT_THAT(Header(letter, "ids.error").value_or(""), HasSubstr(c.error));
    if (c.output_id) {
      nlohmann::json json = nlohmann::json::parse(letter.value, nullptr, false);
      ASSERT_TRUE(json.is_object()) << letter.value.substr(0, 200);
      EXPECT_EQ(json.value("signatureId", 0u), *c.output_id);
      EXPECT_EQ(json.value("signatureName", std::string()), long_name);
    } else {
      EXPECT_EQ(letter.value, c.value);
    }
  }
  EXPECT_THAT(service->Lines(kAbortedLine), IsEmpty());
}

}  // namespace
}  // namespace ids::e2e
