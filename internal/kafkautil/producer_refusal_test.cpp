// The producer against librdkafka's mock cluster, whose answers to produce requests the tests
// script: a destination that refuses everything for a while, and a record that only its
// destination refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>

#include "internal/kafkautil/producer.h"
#include "internal/metrics/service_metrics.h"
#include "testsupport/log_capture.h"

namespace ids::kafkautil {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::LogCapture;
using namespace std::chrono_literals;

constexpr char kDruid[] = "ids-druid";
constexpr char kDead[] = "ids-dead";

// A one-broker mock cluster with the druid and dead-letter topics, living in a handle of its own.
class MockCluster {
 public:
  MockCluster() {
    char errstr[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    handle_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    cluster_ = rd_kafka_mock_cluster_new(handle_, 1);
    for (const char* topic : {kDruid, kDead}) rd_kafka_mock_topic_create(cluster_, topic, 1, 1);
  }
  ~MockCluster() {
    rd_kafka_mock_cluster_destroy(cluster_);
    rd_kafka_destroy(handle_);
  }
  MockCluster(const MockCluster&) = delete;
  MockCluster& operator=(const MockCluster&) = delete;

  std::string Bootstrap() const { return rd_kafka_mock_cluster_bootstraps(cluster_); }

  // The answers of the next produce requests, in order; then the broker takes everything.
  void AnswerProduce(std::initializer_list<rd_kafka_resp_err_t> errors) {
    for (rd_kafka_resp_err_t err : errors) {
      rd_kafka_mock_push_request_errors(cluster_, 0 /* Produce */, 1, err);
    }
  }

 private:
  rd_kafka_t* handle_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
};

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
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
  MockCluster cluster;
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

  ASSERT_TRUE(Eventually([&] { return m.deliveryFailures.refused.Value() >= refused + 2; }));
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
  MockCluster cluster;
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
  ASSERT_TRUE(Eventually([&] { return m.deliveryFailures.refused.Value() == refused + 1; }));
  // Each good record reaches the topic alone and ends the refusal; the held record is sent again
  // at once and refused again.
  for (int64_t round = 0; round < 2; ++round) {
    cluster.AnswerProduce({RD_KAFKA_RESP_ERR_NO_ERROR, RD_KAFKA_RESP_ERR_INVALID_RECORD});
    TrackedRecord& good = ledger.Begin(11 + round);
    ASSERT_TRUE(p.WriteIdsEventMessage(kDruid, "good", &good).ok());
    good.Release();
    const uint64_t want = refused + 2 + static_cast<uint64_t>(round);
    ASSERT_TRUE(Eventually([&] {
      return m.deliveryFailures.refused.Value() == want ||
             m.deliveryFailures.permanent.Value() > permanent;
    }));
  }
  ASSERT_TRUE(Eventually([&] { return m.deadLetters.Value() == dead + 1; }))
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

}  // namespace
}  // namespace ids::kafkautil
