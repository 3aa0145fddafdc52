// The producer, and both clients over mutual TLS, against the local Kafka broker
// (scripts/kafka/kafka.sh).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafkacpp.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/kafkautil/consumer_group.h"
#include "internal/kafkautil/integration_test_util.h"
#include "internal/kafkautil/producer.h"
#include "internal/kafkautil/test_util.h"
#include "testsupport/kafka_broker.h"
#include "testsupport/log_capture.h"
#include "testsupport/temp_dir.h"

namespace ids::kafkautil {
namespace {

using testing::Broker;
using testing::ConsumeLoop;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::KafkaTls;
using testing::NewGroup;
using testing::Recorder;
using testing::SeenRecord;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;
using testsupport::LogCapture;
using testsupport::ProduceValues;
using testsupport::TempDir;
using namespace std::chrono_literals;

struct StoredRecord {
  bool has_key;
  std::string value;
  int32_t partition;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Reads `count` records of `topic` from the start of each of its `partitions`.
std::vector<StoredRecord> ReadRecords(const std::string& topic, int32_t partitions, size_t count) {
  std::string err;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  conf->set("bootstrap.servers", Broker().bootstrap, err);
  conf->set("group.id", "reader-" + topic, err);
  conf->set("enable.auto.commit", "false", err);
  std::unique_ptr<RdKafka::KafkaConsumer> consumer(RdKafka::KafkaConsumer::create(conf.get(), err));
  EXPECT_TRUE(consumer) << err;
  if (!consumer) return {};
  std::vector<std::unique_ptr<RdKafka::TopicPartition>> owned;
  std::vector<RdKafka::TopicPartition*> assignment;
  for (int32_t p = 0; p < partitions; ++p) {
    owned.emplace_back(RdKafka::TopicPartition::create(topic, p, RdKafka::Topic::OFFSET_BEGINNING));
    assignment.push_back(owned.back().get());
  }
  consumer->assign(assignment);
  std::vector<StoredRecord> out;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::unique_ptr<RdKafka::Message> msg(consumer->consume(100));
    if (msg->err() != RdKafka::ERR_NO_ERROR) continue;
    const char* data = static_cast<const char*>(msg->payload());
    std::vector<std::pair<std::string, std::string>> headers;
    if (const RdKafka::Headers* h = msg->headers()) {
      for (const auto& header : h->get_all()) {
        headers.emplace_back(header.key(), std::string(static_cast<const char*>(header.value()),
                                                       header.value_size()));
      }
    }
    out.push_back({msg->key_pointer() != nullptr,
                   data == nullptr ? std::string() : std::string(data, msg->len()),
                   msg->partition(), std::move(headers)});
  }
  consumer->close();
  return out;
}

std::unique_ptr<Producer> NewProducer(const std::string& brokers, ProducerOptions options = {}) {
  auto producer = NewKafkaProducer({brokers}, options);
  EXPECT_TRUE(producer.ok()) << producer.error().message;
  return std::move(producer).value();
}

TEST(ProducerIntegrationTest, RecordsArriveUnchangedWithoutKeyOnRandomPartitions) {
  auto topic = Broker().CreateTopic("ids-druid", 4);
  ASSERT_TRUE(topic.ok()) << topic.error().message;
  std::vector<std::string> values = {"", std::string("\0\x01\xff", 3), "{\"a\":\"\\u00e9\"}"};
  for (int i = 0; i < 37; ++i) values.push_back("{\"n\":" + std::to_string(i) + "}");

  auto producer = NewProducer(Broker().bootstrap);
  // One source record per value: the acknowledgements finish all of them.
  PartitionLedger ledger("ids-alerts", 0);
  for (size_t i = 0; i < values.size(); ++i) {
    TrackedRecord& source = ledger.Begin(static_cast<int64_t>(i));
    ASSERT_TRUE(producer->WriteIdsEventMessage(*topic, values[i], &source).ok());
    source.Release();
  }
  EXPECT_TRUE(producer->Flush(20s).ok());
  EXPECT_EQ(ledger.TakeCommittable(), static_cast<int64_t>(values.size()));
  EXPECT_TRUE(producer->Close().ok());

  auto stored = ReadRecords(*topic, 4, values.size());
  std::vector<std::string> got;
  std::set<int32_t> partitions;
  for (const StoredRecord& r : stored) {
    EXPECT_FALSE(r.has_key) << r.value;
    got.push_back(r.value);
    partitions.insert(r.partition);
  }
  EXPECT_THAT(got, UnorderedElementsAreArray(values));
  // Forty keyless records all on one of four partitions would not be random.
  EXPECT_GT(partitions.size(), 1u);
}

// A record the broker will never take (an invalid topic name) is reported with its source,
// copied unchanged to the dead-letter topic with headers naming the failure and the source, and
// passed: the source finishes once the copy is acknowledged, and later records flow.
TEST(ProducerIntegrationTest, RecordTheBrokerRefusesGoesToTheDeadLetterTopic) {
  auto good = Broker().CreateTopic("ids-druid", 1);
  ASSERT_TRUE(good.ok()) << good.error().message;
  auto small = Broker().CreateTopic("ids-small", 1, {{"max.message.bytes", "2000"}});
  ASSERT_TRUE(small.ok()) << small.error().message;
  auto dead = Broker().CreateTopic("ids-dead", 1);
  ASSERT_TRUE(dead.ok()) << dead.error().message;
  const std::string& bad = *small;
  const std::string large = "{\"lost\":\"" + std::string(3000, 'x') + "\"}";
  auto producer =
      NewProducer(Broker().bootstrap, {.message_timeout = 5s, .dead_letter_topic = *dead});
  PartitionLedger ledger("ids-alerts", 2);
  LogCapture log("ERROR");
  TrackedRecord& refused = ledger.Begin(7);
  ASSERT_TRUE(producer->WriteIdsEventMessage(bad, large, &refused).ok());
  refused.Release();
  TrackedRecord& next = ledger.Begin(8);
  ASSERT_TRUE(producer->WriteIdsEventMessage(*good, "{\"kept\":true}", &next).ok());
  next.Release();
  EXPECT_TRUE(producer->Flush(20s).ok());
  EXPECT_EQ(ledger.TakeCommittable(), 9);

  const std::string failure =
      "kafka: Failed to produce message to topic " + bad + ": Broker: Message size too large";
  EXPECT_THAT(log.Messages("ERROR"),
              ElementsAre("Error writing ids event: " + failure +
                          ". Source topic:\"ids-alerts\" partition:2 offset:7"));
  EXPECT_TRUE(producer->Close().ok());
  auto copies = ReadRecords(*dead, 1, 1);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].value, large);
  EXPECT_THAT(copies[0].headers,
              ElementsAre(std::pair<std::string, std::string>{"ids.error", failure},
                          std::pair<std::string, std::string>{"ids.source.topic", "ids-alerts"},
                          std::pair<std::string, std::string>{"ids.source.partition", "2"},
                          std::pair<std::string, std::string>{"ids.source.offset", "7"}));
  auto stored = ReadRecords(*good, 1, 1);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].value, "{\"kept\":true}");
}

// The topic's settings are read at start: batches of many small records stay below its
// max.message.bytes, so that none of them is refused for a size that is not its own, and a
// single-copy topic is warned about.
TEST(ProducerIntegrationTest, BatchesStayBelowTheTopicsLimit) {
  auto topic = Broker().CreateTopic("ids-druid", 1, {{"max.message.bytes", "4000"}});
  ASSERT_TRUE(topic.ok()) << topic.error().message;
  LogCapture log("WARN");
  auto producer = NewProducer(Broker().bootstrap, {.message_timeout = 10s, .druid_topic = *topic});
  EXPECT_THAT(log.Messages("WARN"),
              ElementsAre("Topic " + *topic +
                          " has replication factor 1 and min.insync.replicas 1: an acknowledged "
                          "record may exist in one copy only"));
  PartitionLedger ledger("ids-alerts", 0);
  std::vector<std::string> values;
  for (int i = 0; i < 300; ++i) values.push_back(std::to_string(i) + std::string(500, 'v'));
  for (size_t i = 0; i < values.size(); ++i) {
    TrackedRecord& source = ledger.Begin(static_cast<int64_t>(i));
    ASSERT_TRUE(producer->WriteIdsEventMessage(*topic, values[i], &source).ok());
    source.Release();
  }
  EXPECT_TRUE(producer->Flush(20s).ok());
  EXPECT_EQ(ledger.TakeCommittable(), 300);
  EXPECT_TRUE(producer->Close().ok());
  std::vector<std::string> got;
  for (const StoredRecord& r : ReadRecords(*topic, 1, values.size())) got.push_back(r.value);
  EXPECT_THAT(got, UnorderedElementsAreArray(values));
}

// Writers held at the bound go on once enough has drained, none is left waiting: at a bound of
// one record (resumed at none in flight) and of 40 (resumed at 30).
TEST(ProducerIntegrationTest, WritesWaitForRoomAtTheInFlightBound) {
  for (const int64_t bound : {1, 40}) {
    SCOPED_TRACE(bound);
    auto topic = Broker().CreateTopic("ids-druid", 2);
    ASSERT_TRUE(topic.ok()) << topic.error().message;
    auto producer = NewProducer(Broker().bootstrap, {.max_in_flight = bound});
    std::vector<std::string> values;
    for (int i = 0; i < 400; ++i) values.push_back("v" + std::to_string(i));
    // Two writers at once, as the partition threads of a worker write.
    std::thread other([&] {
      for (size_t i = values.size() / 2; i < values.size(); ++i) {
        EXPECT_TRUE(producer->WriteIdsEventMessage(*topic, values[i], nullptr).ok());
      }
    });
    for (size_t i = 0; i < values.size() / 2; ++i)
      EXPECT_TRUE(producer->WriteIdsEventMessage(*topic, values[i], nullptr).ok());
    other.join();
    EXPECT_TRUE(producer->Flush(20s).ok());
    EXPECT_TRUE(producer->Close().ok());
    std::vector<std::string> got;
    for (const StoredRecord& r : ReadRecords(*topic, 2, values.size())) got.push_back(r.value);
    EXPECT_THAT(got, UnorderedElementsAreArray(values));
  }
}

// An intermediate CA under the broker's CA, and a client certificate it issued; the certificate
// file holds the certificate followed by the intermediate.
struct ChainFiles {
  std::string key;
  std::string chain;
};

// Arguments: output directory, CA certificate, CA key.
constexpr char kChainScript[] = R"(set -e
cd "$1"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }
key inter.key
openssl req -new -key inter.key -subj '/CN=ids test intermediate' -out inter.csr
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' >inter.ext
openssl x509 -req -in inter.csr -CA "$2" -CAkey "$3" -set_serial 4242 -days 2 \
  -extfile inter.ext -out inter.pem
key leaf.key
openssl req -new -key leaf.key -subj '/CN=ids chained client' -out leaf.csr
printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n' >leaf.ext
printf 'extendedKeyUsage=clientAuth\n' >>leaf.ext
openssl x509 -req -in leaf.csr -CA inter.pem -CAkey inter.key -set_serial 4243 -days 2 \
  -extfile leaf.ext -out leaf.pem
cat leaf.pem inter.pem >chain.pem
)";

ChainFiles MakeChain(const TempDir& dir) {
  const std::string ca = Broker().ca;
  const std::string ca_key = ca.substr(0, ca.rfind('/')) + "/ca.key";
  const std::string script = dir.Write("make-chain.sh", kChainScript);
  const std::string command = "bash '" + script + "' '" + dir.Path().string() + "' '" + ca + "' '" +
                              ca_key + "' >/dev/null 2>&1";
  int status = std::system(command.c_str());
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  return {dir.File("leaf.key"), dir.File("chain.pem")};
}

// Both clients over the mutual-TLS listener, with the client certificate alone or with its chain.
TEST(KafkaTlsIntegrationTest, ClientsWorkOverMutualTls) {
  TempDir dir;
  const ChainFiles chained = MakeChain(dir);
  struct Case {
    std::string name;
    std::string key, cert;
  };
  const std::vector<Case> cases = {
      {"client certificate", Broker().client_key, Broker().client_cert},
      {"certificate with chain", chained.key, chained.chain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto topic = Broker().CreateTopic("ids-tls", 2);
    ASSERT_TRUE(topic.ok()) << topic.error().message;
    auto tls = KafkaTls(c.key, c.cert, Broker().ca);
    const std::vector<std::string> values = {"a", "b", "c"};

    auto producer = NewProducer(Broker().tls_bootstrap, {.tls = tls, .message_timeout = 10s});
    for (const std::string& v : values)
      ASSERT_TRUE(producer->WriteIdsEventMessage(*topic, v, nullptr).ok());
    EXPECT_TRUE(producer->Flush(20s).ok());
    EXPECT_TRUE(producer->Close().ok());

    Recorder recorder;
    auto group = NewGroup("g-" + *topic, recorder, Broker().tls_bootstrap, tls);
    ConsumeLoop loop(*group, {*topic});
    EXPECT_TRUE(recorder.WaitFor(values.size(), 30s));
    loop.Stop();
    std::vector<std::string> got;
    for (const SeenRecord& r : recorder.Seen()) got.push_back(r.value);
    EXPECT_THAT(got, UnorderedElementsAreArray(values));
  }
}

// The listener demands a client certificate: without one nothing gets through, the producer
// reports its undelivered record at Close, and the consumer group does not start.
TEST(KafkaTlsIntegrationTest, NoClientCertificateGetsNothingThrough) {
  auto topic = Broker().CreateTopic("ids-tls", 1);
  ASSERT_TRUE(topic.ok()) << topic.error().message;
  auto tls = KafkaTls("", "", Broker().ca);

  auto producer = NewProducer(Broker().tls_bootstrap, {.tls = tls, .message_timeout = 1s});
  ASSERT_TRUE(producer->WriteIdsEventMessage(*topic, "{}", nullptr).ok());
  Status closed = producer->Close();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message, "kafka: Failed to deliver 1 messages.");

  LogCapture log;
  auto group = NewKafkaConsumerGroup(
      {Broker().tls_bootstrap}, 2000, "g-" + *topic, [](auto&, auto&) { return Status::Ok(); },
      GroupOptions{.tls = tls});
  ASSERT_FALSE(group.ok());
  EXPECT_THAT(group.error().message, ::testing::HasSubstr("no broker reachable"));
}

}  // namespace
}  // namespace ids::kafkautil
