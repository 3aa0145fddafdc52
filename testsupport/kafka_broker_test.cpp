/*
 * Checks the test broker helper by sending values through it and reading them back, over its
 * plaintext and its TLS settings. The fixture gets the broker from KafkaBroker::Ensure before a
 * test body runs; the round-trip tests then create a topic, write with ProduceValues and read with
 * ConsumeValues. The refusal tests reuse that fixture but strip or swap the client certificate,
 * and expect both directions to fail. Failures are judged by the text of the error message, so
 * rewording those messages in the helper breaks tests here.
 */
#include "testsupport/kafka_broker.h"

#include <gtest/gtest.h>
#include <librdkafka/rdkafkacpp.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace ids::testsupport {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Numbers the values from 0, so n = 3 with prefix "tls-" gives tls-0, tls-1, tls-2. Callers
// compare the list with sorted output, which works up to n = 10; from 11 on, "plain-10" sorts
// before "plain-2" and the comparison would need a sorted copy.
std::vector<std::string> Values(int n, const std::string& prefix) {
  std::vector<std::string> values;
  for (int i = 0; i < n; ++i) values.push_back(prefix + std::to_string(i));
  return values;
}

// Asks the broker itself for the topic's metadata, independently of the helper under test. Returns
// -1 when no producer or no metadata could be had. It uses EXPECT rather than ASSERT because
// gtest's ASSERT macros return without a value and so need a void function.
int PartitionCount(const std::string& bootstrap, const std::string& topic) {
  std::string err;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  EXPECT_EQ(conf->set("bootstrap.servers", bootstrap, err), RdKafka::Conf::CONF_OK);
  // The producer works from a copy of the configuration, so conf keeps ownership of its object.
  std::unique_ptr<RdKafka::Producer> producer(RdKafka::Producer::create(conf.get(), err));
  if (!producer) return -1;
  // Declared after the producer so that it is destroyed first; librdkafka needs topic handles gone
  // before their client.
  std::unique_ptr<RdKafka::Topic> handle(
      RdKafka::Topic::create(producer.get(), topic, nullptr, err));
  // The call allocates the metadata and leaves it to the caller to delete, hence the hand-over to
  // a unique_ptr. On failure raw stays null, which the check below catches. With false and a topic
  // handle the request covers that one topic, so exactly one entry is expected.
  RdKafka::Metadata* raw = nullptr;
  EXPECT_EQ(producer->metadata(false, handle.get(), &raw, 10000), RdKafka::ERR_NO_ERROR);
  std::unique_ptr<RdKafka::Metadata> metadata(raw);
  if (!metadata || metadata->topics()->size() != 1) return -1;
  return static_cast<int>(metadata->topics()->at(0)->partitions()->size());
}

class KafkaBrokerTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so Broker() is not reached with a null
  // pointer. The pointer refers into the result that Ensure returns, which therefore has to
  // outlive the test.
  void SetUp() override {
    const auto& broker = KafkaBroker::Ensure();
    ASSERT_TRUE(broker.ok()) << broker.error().message;
    broker_ = &*broker;
  }
  const KafkaBroker& Broker() const { return *broker_; }

 private:
  const KafkaBroker* broker_ = nullptr;
};

// Values written to a topic of several partitions come back complete through a consumer group
// that had to join and get the partitions assigned.
TEST_F(KafkaBrokerTest, PlaintextTopicRoundTripThroughConsumerGroup) {
  auto topic = Broker().CreateTopic("kafka-broker-test", 4);
  ASSERT_TRUE(topic.ok()) << topic.error().message;
  EXPECT_EQ(PartitionCount(Broker().bootstrap, *topic), 4);

  auto values = Values(10, "plain-");
  Status produced = ProduceValues(Broker().Plaintext(), *topic, values, seconds(30));
  ASSERT_TRUE(produced.ok()) << produced.error().message;
  auto consumed = ConsumeValues(Broker().Plaintext(), *topic, values.size(), seconds(60));
  ASSERT_TRUE(consumed.ok()) << consumed.error().message;
  // Kafka keeps order within a partition but not across the four of this topic, so the values are
  // sorted before comparing.
  std::sort(consumed->begin(), consumed->end());
  EXPECT_EQ(*consumed, values);
}

// The same round trip with the TLS properties as the helper hands them out, client certificate and
// key included. It is the counterpart to the refusal tests below: it shows that the unaltered
// properties work, so a refusal there comes from the changed certificate.
TEST_F(KafkaBrokerTest, MutualTlsRoundTrip) {
  auto topic = Broker().CreateTopic("kafka-broker-tls-test", 2);
  ASSERT_TRUE(topic.ok()) << topic.error().message;

  auto values = Values(5, "tls-");
  Status produced = ProduceValues(Broker().Tls(), *topic, values, seconds(30));
  ASSERT_TRUE(produced.ok()) << produced.error().message;
  auto consumed = ConsumeValues(Broker().Tls(), *topic, values.size(), seconds(60));
  ASSERT_TRUE(consumed.ok()) << consumed.error().message;
  std::sort(consumed->begin(), consumed->end());
  EXPECT_EQ(*consumed, values);
}

// One value is written and two are asked for, so the read can end only by running out of its three
// seconds. The message must say how far it got, which tells a short topic from a broker that
// cannot be reached.
TEST_F(KafkaBrokerTest, ReadingMoreValuesThanTheTopicHoldsFailsAtTheDeadline) {
  auto topic = Broker().CreateTopic("kafka-broker-short-test", 1);
  ASSERT_TRUE(topic.ok()) << topic.error().message;
  ASSERT_TRUE(ProduceValues(Broker().Plaintext(), *topic, {"only"}, seconds(30)).ok());

  auto consumed = ConsumeValues(Broker().Plaintext(), *topic, 2, seconds(3));
  ASSERT_FALSE(consumed.ok());
  EXPECT_NE(consumed.error().message.find("read 1 of 2 values"), std::string::npos)
      << consumed.error().message;
}

// One way of being turned away by the TLS listener. Set cert and key together: the test looks at
// cert alone to decide whether to install both.
struct RefusedClient {
  const char* name;
  const char* cert;  // file in the certificate directory, or empty for none
  const char* key;
};

// gtest finds this by argument-dependent lookup and shows the name in failures instead of the raw
// bytes of the struct.
void PrintTo(const RefusedClient& client, std::ostream* out) { *out << client.name; }

// Uses WithParamInterface because the fixture is already a testing::Test; TestWithParam would
// bring in a second Test base.
class KafkaTlsRefusalTest : public KafkaBrokerTest,
                            public ::testing::WithParamInterface<RefusedClient> {};

// The TLS listener demands a certificate from the broker's CA: clients without one, or with one
// from another CA, neither write nor read, and find out within the time they were given.
TEST_P(KafkaTlsRefusalTest, ProduceAndConsumeFailInBoundedTime) {
  const RefusedClient& client = GetParam();
  KafkaProperties properties = Broker().Tls();
  // Starting from working properties and removing just the client identity keeps the CA setting,
  // so the client still trusts the broker and the refusal comes from the broker's side.
  properties.erase("ssl.certificate.location");
  properties.erase("ssl.key.location");
  if (*client.cert != '\0') {
    // Keeps the path up to and including the last slash: "/tmp/c/ca.pem" gives "/tmp/c/". The
    // other certificates are expected beside the CA file.
    std::string dir = Broker().ca.substr(0, Broker().ca.rfind('/') + 1);
    properties["ssl.certificate.location"] = dir + client.cert;
    properties["ssl.key.location"] = dir + client.key;
  }
  const milliseconds timeout = seconds(3);

  auto start = std::chrono::steady_clock::now();
  Status produced = ProduceValues(properties, "kafka-broker-refused-test", {"x"}, timeout);
  ASSERT_FALSE(produced.ok());
  // The broker's TLS alert, not some unrelated failure, is what stops the client.
  EXPECT_NE(produced.error().message.find("SSL alert"), std::string::npos)
      << produced.error().message;
  // The margin leaves room for client start and shutdown around the timeout: 3 s + 10 s, so the
  // call must return in under 13 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, timeout + seconds(10));

  // The clock restarts so that the read gets its own limit, whatever the write took.
  start = std::chrono::steady_clock::now();
  auto consumed = ConsumeValues(properties, "kafka-broker-refused-test", 1, timeout);
  ASSERT_FALSE(consumed.ok());
  EXPECT_NE(consumed.error().message.find("read 0 of 1"), std::string::npos)
      << consumed.error().message;
  EXPECT_NE(consumed.error().message.find("SSL alert"), std::string::npos)
      << consumed.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, timeout + seconds(10));
}

// The names become part of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Clients, KafkaTlsRefusalTest,
                         ::testing::Values(RefusedClient{"NoCertificate", "", ""},
                                           RefusedClient{"OtherCa", "other-client.pem",
                                                         "other-client.key"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace ids::testsupport
