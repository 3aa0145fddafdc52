#include "internal/kafkautil/producer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/http_server.h"
#include "testsupport/log_capture.h"

namespace ids::kafkautil {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::LogCapture;
using testsupport::LogEntry;
using namespace std::chrono_literals;

const std::string kTimedOut =
    "kafka: Failed to produce message to topic ids-druid: Local: Message timed out";

std::string RefusingBroker() { return "127.0.0.1:" + std::to_string(testsupport::RefusedPort()); }

// One outage: one error line, a summary per period while records wait, one line on recovery;
// the next outage starts over.
TEST(OutageLogTest, OneOutageWritesFewLines) {
  LogCapture log;
  OutageLog outage(10s);
  const OutageLog::Clock::time_point t0{};
  outage.Waiting(t0, 5);  // no outage yet
  outage.Delivered(5);
  outage.Failed(t0, Error{"first"});
  outage.Failed(t0 + 1s, Error{"second"});
  for (auto t : {2s, 9s, 10s, 15s, 19s, 20s, 21s}) outage.Waiting(t0 + t, 7);
  outage.Delivered(6);
  outage.Delivered(5);
  outage.Waiting(t0 + 40s, 5);
  outage.Failed(t0 + 50s, Error{"third"});
  EXPECT_THAT(log.Entries(), ElementsAre(LogEntry{"ERROR", "Error writing ids event: first"},
                                         LogEntry{"WARN", "Ids events waiting for delivery: 7"},
                                         LogEntry{"WARN", "Ids events waiting for delivery: 7"},
                                         LogEntry{"INFO",
                                                  "Delivery of ids events recovered; 6 "
                                                  "waiting"},
                                         LogEntry{"ERROR", "Error writing ids event: third"}));
}

// A broker that refuses connections: records that time out are sent again, never dropped, and
// their sources stay unfinished; Close gives up on them, and only then are they lost, counted and
// abandoned.
TEST(ProducerTest, RecordsOfARefusingBrokerWaitAndOnlyCloseDropsThem) {
  auto producer = NewKafkaProducer(
      {RefusingBroker()}, ProducerOptions{.message_timeout = 200ms, .outage_summary_every = 1h});
  ASSERT_TRUE(producer.ok()) << producer.error().message;
  Producer& p = **producer;
  PartitionLedger ledger("ids-alerts", 0);
  LogCapture log("INFO");

  for (int64_t offset = 0; offset < 3; ++offset) {
    TrackedRecord& source = ledger.Begin(offset);
    EXPECT_TRUE(p.WriteIdsEventMessage("ids-druid", "{}", &source).ok());
    source.Release();
  }
  // librdkafka looks for timed-out records once a second: several attempts fit.
  Status flushed = p.Flush(3s);
  ASSERT_FALSE(flushed.ok());
  EXPECT_EQ(flushed.error().message, "kafka: 3 messages still queued after flush");
  EXPECT_EQ(p.InFlight(), 3);
  EXPECT_EQ(ledger.TakeCommittable(), std::nullopt);
  EXPECT_FALSE(ledger.Settled());
  EXPECT_THAT(log.Messages("ERROR"), ElementsAre("Error writing ids event: " + kTimedOut));

  Status closed = p.Close();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message, "kafka: Failed to deliver 3 messages.");
  EXPECT_TRUE(ledger.Settled());
  EXPECT_EQ(ledger.TakeCommittable(), std::nullopt);
  EXPECT_TRUE(p.Close().ok());

  TrackedRecord& late = ledger.Begin(3);
  Status written = p.WriteIdsEventMessage("ids-druid", "{}", &late);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message,
            "kafka: Failed to produce message to topic ids-druid: producer is closed");
  EXPECT_TRUE(late.Abandoned());
}

// At the bound a write waits for room; once its partition's hand-over deadline has passed it
// gives up and abandons its source, which is then never finished.
TEST(ProducerTest, WriteAtTheBoundWaitsUntilItsHandOverDeadline) {
  // Before the producer, whose Close releases the records still in flight.
  PartitionLedger ledger("ids-alerts", 1);
  auto producer = NewKafkaProducer({RefusingBroker()}, ProducerOptions{.max_in_flight = 2});
  ASSERT_TRUE(producer.ok()) << producer.error().message;
  Producer& p = **producer;
  LogCapture log("ERROR");
  TrackedRecord& first = ledger.Begin(10);
  ASSERT_TRUE(p.WriteIdsEventMessage("ids-druid", "a", &first).ok());
  ASSERT_TRUE(p.WriteIdsEventMessage("ids-druid", "b", &first).ok());
  first.Release();

  TrackedRecord& second = ledger.Begin(11);
  std::optional<Status> third;
  std::thread writer([&] { third = p.WriteIdsEventMessage("ids-druid", "c", &second); });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(third.has_value()) << "the write did not wait for room";
  ledger.CancelAt(PartitionLedger::Clock::now());
  writer.join();
  ASSERT_TRUE(third.has_value());
  ASSERT_FALSE(third->ok());
  EXPECT_EQ(third->error().message,
            "kafka: Failed to produce message to topic ids-druid: output cut short by a "
            "hand-over");
  EXPECT_TRUE(second.Abandoned());
  EXPECT_EQ(p.InFlight(), 2);
}

// A record larger than any the client sends fails for good at once: it is reported with its
// source, copied to the dead-letter topic when one is set, and its source is released, or held
// by the copy.
TEST(ProducerTest, RecordTooLargeIsReportedWithItsSourceAndPassed) {
  const std::string huge(1000001, 'x');
  for (const std::string dead_letters : {"", "ids-dead"}) {
    SCOPED_TRACE(dead_letters);
    auto producer =
        NewKafkaProducer({RefusingBroker()}, ProducerOptions{.dead_letter_topic = dead_letters});
    ASSERT_TRUE(producer.ok()) << producer.error().message;
    PartitionLedger ledger("ids-alerts", 2);
    LogCapture log("ERROR");
    TrackedRecord& source = ledger.Begin(41);
    EXPECT_TRUE((*producer)->WriteIdsEventMessage("ids-druid", huge, &source).ok());
    source.Release();
    const std::string copy_failure =
        "kafka: Failed to produce message to topic ids-dead: Broker: Message size too large";
    std::vector<std::string> want = {
        "Error writing ids event: kafka: Failed to produce message to topic ids-druid: Broker: "
        "Message size too large. Source topic:\"ids-alerts\" partition:2 offset:41"};
    if (!dead_letters.empty()) {
      // The copy is as large, and fails for good too: it is reported, and the source goes on.
      want.push_back("Error writing ids event: " + copy_failure +
                     ". Source topic:\"ids-alerts\" partition:2 offset:41");
    }
    EXPECT_EQ(log.Messages("ERROR"), want);
    EXPECT_EQ(ledger.TakeCommittable(), 42);
    EXPECT_EQ((*producer)->InFlight(), 0);
  }
}

// A dead letter waits for its acknowledgement like any record, and holds its source meanwhile.
TEST(ProducerTest, DeadLetterHoldsItsSource) {
  const struct {
    std::string dead_letters;
    int64_t in_flight;
  } cases[] = {{"", 0}, {"ids-dead", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dead_letters);
    auto producer =
        NewKafkaProducer({RefusingBroker()}, ProducerOptions{.dead_letter_topic = c.dead_letters});
    ASSERT_TRUE(producer.ok()) << producer.error().message;
    PartitionLedger ledger("ids-alerts", 0);
    TrackedRecord& source = ledger.Begin(5);
    (*producer)->WriteDeadLetter("\x0a\xff", Error{"proto: bad"}, source);
    source.Release();
    EXPECT_EQ((*producer)->InFlight(), c.in_flight);
    EXPECT_EQ(ledger.Settled(), c.in_flight == 0);
    LogCapture quiet("FATAL");
    (void)(*producer)->Close();
  }
}

}  // namespace
}  // namespace ids::kafkautil
