// The producer against librdkafka's mock cluster, whose answers to produce requests the tests
// script: a destination that refuses everything for a while, a record that only its
// destination refuses, and a producer that fails fatally.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>

#include "internal/kafkautil/mock_cluster.h"
#include "internal/kafkautil/producer.h"
#include "internal/metrics/service_metrics.h"
#include "testsupport/eventually.h"
#include "testsupport/log_capture.h"

namespace ids::kafkautil {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::Eventually;
using testsupport::LogCapture;
using namespace std::chrono_literals;

constexpr char kDruid[] = "ids-druid";
constexpr char kDead[] = "ids-dead";
// Bounds each wait for what the mock broker does at once.
constexpr auto kWait = 10s;

// A one-broker mock cluster with the druid and dead-letter topics.
std::unique_ptr<testing::MockCluster> Cluster() {
  auto cluster = testing::MockCluster::Start(1);
  EXPECT_TRUE(cluster.ok()) << cluster.error().message;
  if (!cluster.ok()) return nullptr;
  for (const char* topic : {kDruid, kDead}) EXPECT_TRUE((*cluster)->CreateTopic(topic, 1, 1).ok());
  return std::move(cluster).value();
}

ProducerOptions Options() {
  return ProducerOptions{.message_timeout = 5s,
                         .dead_letter_topic = kDead,
                         .refusal_backoff = 300ms,
                         .refusal_backoff_max = 1s};
}

// A destination that refuses every record is an outage: the records are held and sent again
// until it takes them, never dead-lettered or released before; one outage writes one error line
// and one recovery line.
TEST(ProducerRefusalTest, RefusingDestinationHoldsItsRecordsUntilItTakesThem) {
  auto made = Cluster();
  ASSERT_NE(made, nullptr);
  testing::MockCluster& cluster = *made;
  auto& m = metrics::Service();
  const uint64_t refused = m.deliveryFailures.refused.Value();
  const uint64_t permanent = m.deliveryFailures.permanent.Value();
  const uint64_t produced = m.alertsProduced.Value();
  LogCapture log("INFO");
  cluster.AnswerProduce({RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED,
                         RD_KAFKA_RESP_ERR_POLICY_VIOLATION, RD_KAFKA_RESP_ERR_INVALID_RECORD,
                         RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED});
  PartitionLedger ledger("ids-alerts", 0);
  auto producer = NewKafkaProducer({cluster.Bootstrap()}, Options());
  ASSERT_TRUE(producer.ok()) << producer.error().message;
  TrackedRecord& source = ledger.Begin(7);
  ASSERT_TRUE((*producer)->WriteIdsEventMessage(kDruid, R"({"a":1})", &source).ok());
  source.Release();

  ASSERT_TRUE(Eventually([&] { return m.deliveryFailures.refused.Value() >= refused + 2; }, kWait));
  EXPECT_EQ(ledger.TakeCommittable(), std::nullopt) << "released while refused";
  ASSERT_TRUE((*producer)->Flush(20s).ok());
  EXPECT_EQ(ledger.TakeCommittable(), 8);
  EXPECT_GE(m.deliveryFailures.refused.Value(), refused + 4);
  EXPECT_EQ(m.deliveryFailures.permanent.Value(), permanent);
  EXPECT_EQ(m.alertsProduced.Value(), produced + 1);
  const auto errors = log.Messages("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("Broker: Topic authorization failed"));
  EXPECT_THAT(log.Messages("INFO"), ElementsAre(HasSubstr("Created kafka producer."),
                                                "Delivery of ids events recovered; 0 waiting"));
  EXPECT_TRUE((*producer)->Close().ok());
}

// A record that its destination refuses again and again while it takes other records is refused
// for what it is: it is reported, dead-lettered and released.
TEST(ProducerRefusalTest, RecordRefusedWhileOthersGetThroughIsSetAside) {
  auto made = Cluster();
  ASSERT_NE(made, nullptr);
  testing::MockCluster& cluster = *made;
  auto& m = metrics::Service();
  const uint64_t permanent = m.deliveryFailures.permanent.Value();
  const uint64_t refused = m.deliveryFailures.refused.Value();
  const uint64_t dead = m.deadLetters.Value();
  PartitionLedger ledger("ids-alerts", 3);
  auto producer = NewKafkaProducer({cluster.Bootstrap()}, Options());
  ASSERT_TRUE(producer.ok()) << producer.error().message;
  Producer& p = **producer;
  LogCapture log("ERROR");

  TrackedRecord& bad = ledger.Begin(10);
  cluster.AnswerProduce({RD_KAFKA_RESP_ERR_INVALID_RECORD});
  ASSERT_TRUE(p.WriteIdsEventMessage(kDruid, "bad", &bad).ok());
  bad.Release();
  ASSERT_TRUE(Eventually([&] { return m.deliveryFailures.refused.Value() == refused + 1; }, kWait));
  // Each good record reaches the topic alone and ends the refusal; the held record is sent again
  // at once and refused again.
  for (int64_t round = 0; round < 2; ++round) {
    cluster.AnswerProduce({RD_KAFKA_RESP_ERR_NO_ERROR, RD_KAFKA_RESP_ERR_INVALID_RECORD});
    TrackedRecord& good = ledger.Begin(11 + round);
    ASSERT_TRUE(p.WriteIdsEventMessage(kDruid, "good", &good).ok());
    good.Release();
    const uint64_t want = refused + 2 + static_cast<uint64_t>(round);
    ASSERT_TRUE(Eventually(
        [&] {
          return m.deliveryFailures.refused.Value() == want ||
                 m.deliveryFailures.permanent.Value() > permanent;
        },
        kWait));
  }
  ASSERT_TRUE(Eventually([&] { return m.deadLetters.Value() == dead + 1; }, kWait))
      << "refused " << m.deliveryFailures.refused.Value() - refused << " permanent "
      << m.deliveryFailures.permanent.Value() - permanent << " in flight " << p.InFlight();
  EXPECT_EQ(m.deliveryFailures.permanent.Value(), permanent + 1);
  EXPECT_EQ(ledger.TakeCommittable(), 13);
  EXPECT_THAT(
      log.Messages("ERROR").back(),
      HasSubstr("Broker: Broker failed to validate record. Source topic:\"ids-alerts\" partition:3 "
                "offset:10"));
  EXPECT_TRUE(p.Close().ok());
}

// A producer that fails fatally tells its owner once, abandons what it holds (whether the broker
// took it is unknown) and takes no more.
TEST(ProducerRefusalTest, FatalErrorAbandonsRecordsAndTellsTheOwner) {
  auto made = Cluster();
  ASSERT_NE(made, nullptr);
  testing::MockCluster& cluster = *made;
  ASSERT_TRUE(cluster.SetRtt(1, 2s).ok());  // the first record is still in flight below
  PartitionLedger ledger("ids-alerts", 0);
  auto producer = NewKafkaProducer({cluster.Bootstrap()}, Options());
  ASSERT_TRUE(producer.ok()) << producer.error().message;
  Producer& p = **producer;
  std::atomic<int> told{0};
  p.OnFatal([&](const Error&) { ++told; });
  LogCapture log("ERROR");
  TrackedRecord& first = ledger.Begin(0);
  ASSERT_TRUE(p.WriteIdsEventMessage(kDruid, "x", &first).ok());
  first.Release();

  ASSERT_EQ(rd_kafka_test_fatal_error(p.Handle(), RD_KAFKA_RESP_ERR_OUT_OF_ORDER_SEQUENCE_NUMBER,
                                      "sequence lost"),
            RD_KAFKA_RESP_ERR_NO_ERROR);
  // The client refuses this one: the producer learns of its failure here at the latest.
  TrackedRecord& second = ledger.Begin(1);
  (void)p.WriteIdsEventMessage(kDruid, "y", &second);
  second.Release();
  ASSERT_TRUE(Eventually([&] { return ledger.Settled(); }, kWait));
  EXPECT_EQ(told.load(), 1);
  EXPECT_TRUE(first.Abandoned());
  EXPECT_TRUE(second.Abandoned());
  TrackedRecord& third = ledger.Begin(2);
  EXPECT_FALSE(p.WriteIdsEventMessage(kDruid, "z", &third).ok());
  EXPECT_TRUE(third.Abandoned());
  third.Release();
  EXPECT_EQ(ledger.TakeCommittable(), std::nullopt);
  EXPECT_EQ(p.InFlight(), 0);
  ASSERT_TRUE(p.Fatal().has_value());
  EXPECT_THAT(p.Fatal()->message, HasSubstr("sequence lost"));
  EXPECT_THAT(log.Messages("ERROR"), Contains(HasSubstr("Kafka producer failed fatally")));
  (void)p.Close();
}

}  // namespace
}  // namespace ids::kafkautil
