// The consumer group against the local Kafka broker (scripts/kafka/kafka.sh).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafkacpp.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/kafkautil/consumer_group.h"
#include "internal/kafkautil/integration_test_util.h"
#include "internal/kafkautil/test_util.h"
#include "internal/metrics/service_metrics.h"
#include "testsupport/kafka_broker.h"
#include "testsupport/log_capture.h"

namespace ids::kafkautil {
namespace {

using testing::Broker;
using testing::ConsumeLoop;
using testing::Describe;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::NewGroup;
using testing::Recorder;
using testing::SeenRecord;
using testing::SharedTotal;
using testsupport::LogCapture;
using testsupport::ProduceValues;
using namespace std::chrono_literals;

// Writes `values` to one partition of `topic`, in order.
void ProduceTo(const std::string& topic, int32_t partition,
               const std::vector<std::string>& values) {
  std::string err;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  ASSERT_EQ(conf->set("bootstrap.servers", Broker().bootstrap, err), RdKafka::Conf::CONF_OK);
  // A retried first attempt must not land behind the values after it.
  ASSERT_EQ(conf->set("enable.idempotence", "true", err), RdKafka::Conf::CONF_OK);
  std::unique_ptr<RdKafka::Producer> producer(RdKafka::Producer::create(conf.get(), err));
  ASSERT_TRUE(producer) << err;
  for (const std::string& v : values) {
    ASSERT_EQ(producer->produce(topic, partition, RdKafka::Producer::RK_MSG_COPY,
                                const_cast<char*>(v.data()), v.size(), nullptr, 0, 0, nullptr),
              RdKafka::ERR_NO_ERROR);
  }
  ASSERT_EQ(producer->flush(20000), RdKafka::ERR_NO_ERROR);
}

// Commits `offset` for one partition of `topic` in the name of `group_id`, as a member that never
// joins it.
void CommitOffset(const std::string& group_id, const std::string& topic, int32_t partition,
                  int64_t offset) {
  std::string err;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  ASSERT_EQ(conf->set("bootstrap.servers", Broker().bootstrap, err), RdKafka::Conf::CONF_OK);
  ASSERT_EQ(conf->set("group.id", group_id, err), RdKafka::Conf::CONF_OK);
  std::unique_ptr<RdKafka::KafkaConsumer> consumer(RdKafka::KafkaConsumer::create(conf.get(), err));
  ASSERT_TRUE(consumer) << err;
  std::unique_ptr<RdKafka::TopicPartition> tp(
      RdKafka::TopicPartition::create(topic, partition, offset));
  std::vector<RdKafka::TopicPartition*> offsets{tp.get()};
  ASSERT_EQ(consumer->commitSync(offsets), RdKafka::ERR_NO_ERROR);
  consumer->close();
}

std::vector<std::string> Values(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + "-" + std::to_string(i));
  return out;
}

std::vector<std::string> WithPrefix(const std::vector<std::string>& messages,
                                    const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    if (m.starts_with(prefix)) out.push_back(m);
  }
  return out;
}

std::map<int32_t, std::vector<SeenRecord>> ByPartition(const std::vector<SeenRecord>& seen) {
  std::map<int32_t, std::vector<SeenRecord>> out;
  for (const SeenRecord& r : seen) out[r.partition].push_back(r);
  return out;
}

class ConsumerGroupIntegrationTest : public ::testing::Test {};

TEST_F(ConsumerGroupIntegrationTest, EveryPartitionReachesTheProcessorInOffsetOrder) {
  auto topic = Broker().CreateTopic("ids-host", 4);
  ASSERT_TRUE(topic.ok()) << topic.error().message;
  for (int32_t p = 0; p < 4; ++p) ProduceTo(*topic, p, Values("p" + std::to_string(p), 5));

  Recorder recorder;
  LogCapture log;
  const uint64_t total_before = SharedTotal().Read();
  auto group = NewGroup("g-" + *topic, recorder);
  std::vector<std::string> ends;
  {
    ConsumeLoop loop(*group, {*topic});
    ASSERT_TRUE(recorder.WaitFor(20, 30s));
    ends = loop.Stop();
  }
  EXPECT_THAT(ends, ElementsAre("stopped"));
  EXPECT_EQ(Describe(group->Consume({*topic})), "closed");
  EXPECT_TRUE(group->Close().ok());

  const auto seen = recorder.Seen();
  ASSERT_EQ(seen.size(), 20u);
  EXPECT_EQ(SharedTotal().Read() - total_before, 20u);
  auto partitions = ByPartition(seen);
  ASSERT_EQ(partitions.size(), 4u);
  for (const auto& [p, records] : partitions) {
    SCOPED_TRACE(p);
    std::vector<std::string> values;
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].offset, static_cast<int64_t>(i));
      EXPECT_EQ(records[i].topic, *topic);
      EXPECT_EQ(records[i].output_topic, "ids-druid-out");
      values.push_back(records[i].value);
    }
    EXPECT_EQ(values, Values("p" + std::to_string(p), 5));
  }

  // One line per record, and the claims of the one session.
  const auto infos = log.Messages("INFO");
  const std::string claims = "map[" + *topic + ":[0 1 2 3]]";
  EXPECT_THAT(WithPrefix(infos, "Setup consuming session claim: "),
              ElementsAre("Setup consuming session claim: " + claims));
  EXPECT_THAT(WithPrefix(infos, "Cleanup consuming session claim: "),
              ElementsAre("Cleanup consuming session claim: " + claims));
  // The total after each record: every value from the one before plus 1 to plus 20, once.
  std::set<std::string> want_lines, got_lines;
  std::set<uint64_t> want_totals, got_totals;
  for (const SeenRecord& r : seen) {
    want_lines.insert("Message topic:\"" + *topic + "\" partition:" + std::to_string(r.partition) +
                      " offset:" + std::to_string(r.offset) + ". Total:");
  }
  for (uint64_t n = 1; n <= 20; ++n) want_totals.insert(total_before + n);
  for (const std::string& line : WithPrefix(infos, "Message topic:")) {
    size_t at = line.find("Total:") + 6;
    got_lines.insert(line.substr(0, at));
    got_totals.insert(std::stoull(line.substr(at)));
  }
  EXPECT_EQ(WithPrefix(infos, "Message topic:").size(), 20u);
  EXPECT_EQ(got_lines, want_lines);
  EXPECT_EQ(got_totals, want_totals);
  EXPECT_THAT(log.Messages("INFO"),
              ::testing::Contains("Created kafka consumer group:g-" + *topic));
}

// A record whose processing failed is marked all the same: a later member of the group does not
// get it again.
TEST_F(ConsumerGroupIntegrationTest, FailedRecordsAreMarkedAndNotDeliveredAgain) {
  auto topic = Broker().CreateTopic("ids-host", 4);
  ASSERT_TRUE(topic.ok()) << topic.error().message;
  for (int32_t p = 0; p < 4; ++p) ProduceTo(*topic, p, Values("old" + std::to_string(p), 2));
  const std::string group_id = "g-" + *topic;
  {
    Recorder failing(Error{"cannot decode"});
    LogCapture log;
    auto group = NewGroup(group_id, failing);
    ConsumeLoop loop(*group, {*topic});
    ASSERT_TRUE(failing.WaitFor(8, 30s));
    EXPECT_THAT(loop.Stop(), ElementsAre("stopped"));
    EXPECT_TRUE(group->Close().ok());
    EXPECT_EQ(log.Messages("ERROR"),
              std::vector<std::string>(8, "Error handling ids-data. cannot decode"));
  }
  for (int32_t p = 0; p < 4; ++p) ProduceTo(*topic, p, {"new" + std::to_string(p)});
  Recorder later;
  auto group = NewGroup(group_id, later);
  {
    ConsumeLoop loop(*group, {*topic});
    ASSERT_TRUE(later.WaitFor(4, 30s));
    loop.Stop();
  }
  // Each partition's new record comes after its old ones, so any old record would show here.
  std::vector<std::string> values;
  for (const SeenRecord& r : later.Seen()) values.push_back(r.value);
  std::sort(values.begin(), values.end());
  EXPECT_THAT(values, ElementsAre("new0", "new1", "new2", "new3"));
}

// Two members in one process share the partitions; the total counts the records of both.
TEST_F(ConsumerGroupIntegrationTest, TwoMembersSplitThePartitions) {
  auto topic = Broker().CreateTopic("ids-host", 4);
  ASSERT_TRUE(topic.ok()) << topic.error().message;
  const std::string group_id = "g-" + *topic;
  Recorder first_seen, second_seen;
  LogCapture log;
  auto first = NewGroup(group_id, first_seen);
  auto second = NewGroup(group_id, second_seen);
  ConsumeLoop first_loop(*first, {*topic});
  ConsumeLoop second_loop(*second, {*topic});

  // Wait for the session in which the range assignor gives each member two partitions.
  const std::string setup = "Setup consuming session claim: map[" + *topic + ":";
  const auto split_by = std::chrono::steady_clock::now() + 30s;
  auto split = [&] {
    auto lines = WithPrefix(log.Messages("INFO"), setup);
    return std::count(lines.begin(), lines.end(), setup + "[0 1]]") > 0 &&
           std::count(lines.begin(), lines.end(), setup + "[2 3]]") > 0;
  };
  while (!split() && std::chrono::steady_clock::now() < split_by) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(split()) << ::testing::PrintToString(log.Messages("INFO"));

  const uint64_t total_before = SharedTotal().Read();
  for (int32_t p = 0; p < 4; ++p) ProduceTo(*topic, p, Values("v" + std::to_string(p), 3));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (first_seen.Seen().size() + second_seen.Seen().size() < 12 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  first_loop.Stop();
  second_loop.Stop();

  auto first_parts = ByPartition(first_seen.Seen());
  auto second_parts = ByPartition(second_seen.Seen());
  EXPECT_EQ(first_parts.size(), 2u);
  EXPECT_EQ(second_parts.size(), 2u);
  std::set<int32_t> all;
  for (const auto& [p, records] : first_parts) all.insert(p);
  for (const auto& [p, records] : second_parts) all.insert(p);
  EXPECT_EQ(all, (std::set<int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(first_seen.Seen().size() + second_seen.Seen().size(), 12u);
  EXPECT_EQ(SharedTotal().Read() - total_before, 12u);
}

// A stop request lets the record in hand finish and be marked before Consume returns.
TEST_F(ConsumerGroupIntegrationTest, StopFinishesTheRecordInHand) {
  auto topic = Broker().CreateTopic("ids-host", 1);
  ASSERT_TRUE(topic.ok()) << topic.error().message;
  ProduceTo(*topic, 0, Values("r", 3));
  const std::string group_id = "g-" + *topic;

  Recorder slow;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  slow.SetBefore([&](const ConsumedRecord&) {
    if (calls++ == 0) {
      entered.set_value();
      released.wait();
    }
  });
  auto group = NewGroup(group_id, slow);
  ConsumeLoop loop(*group, {*topic});
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);
  group->RequestStop();
  EXPECT_FALSE(loop.WaitDone(300ms)) << "Consume returned while a record was in hand";
  release.set_value();
  ASSERT_TRUE(loop.WaitDone(10s));
  EXPECT_THAT(loop.Stop(), ElementsAre("stopped"));
  EXPECT_EQ(calls.load(), 1);
  ASSERT_EQ(slow.Seen().size(), 1u);
  EXPECT_EQ(slow.Seen()[0].value, "r-0");
  EXPECT_EQ(Describe(group->Consume({*topic})), "closed");

  Recorder next;
  auto successor = NewGroup(group_id, next);
  ConsumeLoop next_loop(*successor, {*topic});
  ASSERT_TRUE(next.WaitFor(2, 30s));
  next_loop.Stop();
  std::vector<std::string> values;
  for (const SeenRecord& r : next.Seen()) values.push_back(r.value);
  EXPECT_THAT(values, ElementsAre("r-1", "r-2"));
}

// A member that gets no partition still has its session, with empty claims.
TEST_F(ConsumerGroupIntegrationTest, MemberWithoutPartitionsLogsEmptyClaims) {
  auto topic = Broker().CreateTopic("ids-host", 1);
  ASSERT_TRUE(topic.ok()) << topic.error().message;
  const std::string group_id = "g-" + *topic;
  Recorder first_seen, second_seen;
  LogCapture log;
  auto first = NewGroup(group_id, first_seen);
  auto second = NewGroup(group_id, second_seen);
  {
    ConsumeLoop first_loop(*first, {*topic});
    ConsumeLoop second_loop(*second, {*topic});
    const std::string setup = "Setup consuming session claim: ";
    auto both = [&] {
      auto lines = log.Messages("INFO");
      return std::count(lines.begin(), lines.end(), setup + "map[]") > 0 &&
             std::count(lines.begin(), lines.end(), setup + "map[" + *topic + ":[0]]") > 0;
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!both() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(both()) << ::testing::PrintToString(log.Messages("INFO"));
  }
  EXPECT_THAT(log.Messages("INFO"), ::testing::Contains("Cleanup consuming session claim: map[]"));
}

// A subscribed topic that does not exist ends the attempt with the client's error; the next
// attempt joins afresh and gets the topic's records once it exists.
TEST_F(ConsumerGroupIntegrationTest, MissingTopicFailsTheAttemptUntilItExists) {
  auto named = Broker().CreateTopic("ids-name", 1);  // only for a unique name
  ASSERT_TRUE(named.ok()) << named.error().message;
  const std::string topic = *named + "-later";
  Recorder recorder;
  auto group = NewGroup("g-" + topic, recorder);
  for (int attempt_no = 0; attempt_no < 2;
       ++attempt_no) {  // every attempt fails, not only the first
    auto attempt =
        std::async(std::launch::async, [&] { return Describe(group->Consume({topic})); });
    if (attempt.wait_for(20s) != std::future_status::ready) group->RequestStop();
    EXPECT_THAT(attempt.get(), ::testing::HasSubstr("Unknown topic or partition")) << attempt_no;
  }

  // The broker creates the topic when it is first written.
  ASSERT_TRUE(ProduceValues(Broker().Plaintext(), topic, {"first"}, 20s).ok());
  ConsumeLoop loop(*group, {topic});
  ASSERT_TRUE(recorder.WaitFor(1, 30s));
  loop.Stop();
  EXPECT_EQ(recorder.Seen()[0].value, "first");
}

// The value of `series` (name and labels) in the exposition, if it is there.
std::optional<double> Sample(const std::string& series) {
  const std::string text = metrics::Service().registry.Render();
  const size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return std::nullopt;
  return std::stod(text.substr(at + series.size() + 2));
}

// A committed offset that the broker does not hold (past the end here; below the log start after
// retention gets the same answer) is reset to the oldest offset, so the records are read again;
// the reset is logged and counted. librdkafka's periodic commits go only forwards, so the offsets
// stored after the reset wait behind the committed one, and the partition's commit wait shows it;
// the series leaves with the group, whose close commits them after all.
TEST_F(ConsumerGroupIntegrationTest, CommittedOffsetOutOfRangeIsResetToTheOldestLoggedAndCounted) {
  auto topic = Broker().CreateTopic("ids-host", 1);
  ASSERT_TRUE(topic.ok()) << topic.error().message;
  ProduceTo(*topic, 0, Values("r", 3));
  const std::string group_id = "g-" + *topic;
  CommitOffset(group_id, *topic, 0, 100);

  metrics::Counter& resets = metrics::Service().consumerErrors.offsetReset;
  const uint64_t resets_before = resets.Value();
  const std::string labels = "{partition=\"0\",topic=\"" + *topic + "\"}";
  const std::string pending = "ids_consumer_commit_pending_seconds" + labels;
  Recorder recorder;
  LogCapture log;
  {
    auto group = NewKafkaConsumerGroup(
        {Broker().bootstrap}, 10000, group_id, recorder.Processor(),
        GroupOptions{.druidTopic = "ids-druid-out", .statisticsEvery = 100ms});
    ASSERT_TRUE(group.ok()) << group.error().message;
    ConsumeLoop loop(**group, {*topic});
    ASSERT_TRUE(recorder.WaitFor(3, 30s));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    auto stuck = [&] { return Sample(pending).value_or(0) > 1; };
    while (!stuck() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(stuck()) << metrics::Service().registry.Render();
    EXPECT_EQ(Sample("ids_consumer_committed_offset" + labels), 100);
    EXPECT_THAT(loop.Stop(), ElementsAre("stopped"));
  }
  EXPECT_EQ(Sample(pending), std::nullopt);

  std::vector<std::string> values;
  for (const SeenRecord& r : recorder.Seen()) values.push_back(r.value);
  EXPECT_THAT(values, ElementsAre("r-0", "r-1", "r-2"));
  EXPECT_EQ(resets.Value() - resets_before, 1u);
  EXPECT_THAT(WithPrefix(log.Messages("WARN"), "Kafka client: "),
              ElementsAre(::testing::AllOf(
                  ::testing::StartsWith("Kafka client: OFFSET: [thrd:main]: " + *topic +
                                        " [0]: offset reset (at offset 100, broker "),
                  ::testing::HasSubstr(") to BEGINNING: "),
                  ::testing::EndsWith(": Broker: Offset out of range"))));
  EXPECT_THAT(log.Messages("ERROR"), IsEmpty());

  ProduceTo(*topic, 0, {"r-3"});
  Recorder next;
  auto successor = NewGroup(group_id, next);
  {
    ConsumeLoop next_loop(*successor, {*topic});
    ASSERT_TRUE(next.WaitFor(1, 30s));
    next_loop.Stop();
  }
  ASSERT_EQ(next.Seen().size(), 1u);
  EXPECT_EQ(next.Seen()[0].value, "r-3");
  EXPECT_EQ(resets.Value() - resets_before, 1u);
}

// A stop requested before any Consume ends it without a session.
TEST_F(ConsumerGroupIntegrationTest, StopWithoutASession) {
  auto topic = Broker().CreateTopic("ids-host", 1);
  ASSERT_TRUE(topic.ok()) << topic.error().message;
  Recorder unused;
  LogCapture log;
  auto early = NewGroup("g-early-" + *topic, unused);
  early->RequestStop();
  EXPECT_EQ(Describe(early->Consume({*topic})), "stopped");
  ASSERT_TRUE(early->Close().ok());
  EXPECT_EQ(Describe(early->Consume({*topic})), "closed");
  EXPECT_THAT(WithPrefix(log.Messages("INFO"), "Setup consuming"), IsEmpty());
  EXPECT_THAT(unused.Seen(), IsEmpty());
}

}  // namespace
}  // namespace ids::kafkautil
