#include "internal/kafkautil/producer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/http_server.h"
#include "testsupport/log_capture.h"

namespace ids::kafkautil {
namespace {

using ::testing::ElementsAre;
using testsupport::LogCapture;
using testsupport::LogEntry;

const std::string kTimedOut =
    "kafka: Failed to produce message to topic ids-druid: Local: Message timed out";

// A broker address that refuses connections: every record fails once its delivery time is up,
// and the failures come back through later writes and Close, never silently.
TEST(ProducerTest, FailuresOfARefusingBrokerComeBackThroughLaterWritesAndClose) {
  const std::string refused = "127.0.0.1:" + std::to_string(testsupport::RefusedPort());
  auto producer = NewKafkaProducer(
      {refused}, ProducerOptions{.message_timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(producer.ok()) << producer.error().message;
  Producer& p = **producer;
  LogCapture log;

  for (int i = 0; i < 3; ++i) EXPECT_TRUE(p.WriteIdsEventMessage("ids-druid", "{}").ok());
  EXPECT_TRUE(p.Flush(std::chrono::seconds(10)).ok());
  EXPECT_THAT(log.Entries(),
              ElementsAre(LogEntry{"DEBUG", "Ids event sent"}, LogEntry{"DEBUG", "Ids event sent"},
                          LogEntry{"DEBUG", "Ids event sent"}));

  // The write keeps its own record and reports one of the three earlier failures.
  EXPECT_TRUE(p.WriteIdsEventMessage("ids-druid", "{\"n\":4}").ok());
  EXPECT_THAT(log.Messages("ERROR"), ElementsAre("Error writing ids event: " + kTimedOut));

  // Two failures nobody took, and the fourth record, which fails too.
  Status closed = p.Close();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message, "kafka: Failed to deliver 3 messages.");
  EXPECT_TRUE(p.Close().ok());

  Status late = p.WriteIdsEventMessage("ids-druid", "{}");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message,
            "kafka: Failed to produce message to topic ids-druid: producer is closed");
}

// Records still queued when Close gives up waiting are dropped, and counted as failures.
TEST(ProducerTest, CloseCountsRecordsItHadToDrop) {
  const std::string refused = "127.0.0.1:" + std::to_string(testsupport::RefusedPort());
  auto producer =
      NewKafkaProducer({refused}, ProducerOptions{.close_wait = std::chrono::milliseconds(100)});
  ASSERT_TRUE(producer.ok()) << producer.error().message;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE((*producer)->WriteIdsEventMessage("t", "v").ok());
  Status closed = (*producer)->Close();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message, "kafka: Failed to deliver 2 messages.");
}

TEST(ProducerTest, FlushNamesWhatIsStillQueued) {
  const std::string refused = "127.0.0.1:" + std::to_string(testsupport::RefusedPort());
  auto producer =
      NewKafkaProducer({refused}, ProducerOptions{.close_wait = std::chrono::milliseconds(100)});
  ASSERT_TRUE(producer.ok()) << producer.error().message;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE((*producer)->WriteIdsEventMessage("t", "v").ok());
  Status flushed = (*producer)->Flush(std::chrono::milliseconds(50));
  ASSERT_FALSE(flushed.ok());
  EXPECT_EQ(flushed.error().message, "kafka: 2 messages still queued after flush");
}

}  // namespace
}  // namespace ids::kafkautil
