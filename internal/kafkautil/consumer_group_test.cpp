/*
 * Drives IdsDataHandler directly, without a broker: each test builds a handler from a Recorder's
 * processor, an optional dead-letter writer and a MessageTotal, then passes records straight to
 * handleRecord. The outcome is read back from what the Recorder saw, the total and the captured
 * log lines. The dead-letter test adds a sink in place of the producer and a real PartitionLedger,
 * since the handler's choice there depends on the state of the tracked record.
 */
#include "internal/kafkautil/consumer_group.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/kafkautil/test_util.h"
#include "testsupport/log_capture.h"

namespace ids::kafkautil {
namespace {

using testing::Recorder;
using testsupport::LogCapture;
using testsupport::LogEntry;

// Recorder and MessageTotal are new for each case, so the expected INFO line ends in "Total:1"
// every time. A failing record is still counted and logged at INFO; its error only adds one ERROR
// line.
TEST(IdsDataHandlerTest, CountsLogsAndProcessesEachRecord) {
  struct Case {
    std::string name;
    std::string topic;
    Status answer;
    // The topic as the INFO line shows it, outer quotes included: an inner quote becomes \" and a
    // tab becomes \t.
    std::string quoted_topic;
    std::vector<std::string> want_errors;
  };
  const std::vector<Case> cases = {
      {"processed", "ids-alerts", Status::Ok(), "\"ids-alerts\"", {}},
      {"processing fails",
       "ids-alerts",
       Error{"bad batch"},
       "\"ids-alerts\"",
       {"Error handling ids-data. bad batch"}},
      {"topic with quotes", "a\"b\tc", Status::Ok(), "\"a\\\"b\\tc\"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder(c.answer);
    MessageTotal total;
    IdsDataHandler handler{recorder.Processor(), nullptr, &total};
    const std::vector<uint8_t> value = {0, 1, 255};
    LogCapture log;
    handler.handleRecord(ConsumedRecord{c.topic, 3, 42, value}, "druid-out");
    EXPECT_EQ(total.Read(), 1u);

    auto seen = recorder.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].topic, c.topic);
    EXPECT_EQ(seen[0].partition, 3);
    EXPECT_EQ(seen[0].offset, 42);
    // The length is given because the value starts with a zero byte, where a plain C string would
    // end.
    EXPECT_EQ(seen[0].value, std::string("\0\1\xff", 3));
    EXPECT_EQ(seen[0].output_topic, "druid-out");

    EXPECT_THAT(log.Messages("INFO"), ::testing::ElementsAre("Message topic:" + c.quoted_topic +
                                                             " partition:3 offset:42. Total:1"));
    EXPECT_EQ(log.Messages("ERROR"), c.want_errors);
  }
}

// Handlers that share a total all add to it, from any thread.
TEST(IdsDataHandlerTest, TotalCountsRecordsOfAllHandlersAndThreads) {
  Recorder recorder;
  MessageTotal total;
  IdsDataHandler first{recorder.Processor(), nullptr, &total};
  IdsDataHandler second{recorder.Processor(), nullptr, &total};
  {
    LogCapture log("ERROR");
    std::vector<std::thread> threads;
    // Each handler runs on two threads, so both the handler and the total are used concurrently: 4
    // threads of 250 records make 1000.
    for (const IdsDataHandler* h : {&first, &second, &first, &second}) {
      threads.emplace_back([h] {
        for (int i = 0; i < 250; ++i) h->handleRecord(ConsumedRecord{"t", 0, i, {}}, "out");
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(total.Read(), 1000u);
  EXPECT_EQ(recorder.Seen().size(), 1000u);
}

// Captures dead letters; the handler writes nothing else through it.
class DeadLetterSink final : public ProducerUtils {
 public:
  Status WriteIdsEventMessage(std::string_view, std::string_view, TrackedRecord*) override {
    ADD_FAILURE() << "the handler writes only dead letters";
    return Status::Ok();
  }
  void WriteDeadLetter(std::string_view value, const Error& cause, TrackedRecord& source) override {
    // The value is copied because a view need not outlive the call, while the letters are compared
    // after the handler returns.
    letters.push_back({std::string(value), cause.message, source.Offset()});
  }
  struct Letter {
    std::string value, cause;
    int64_t offset;
    bool operator==(const Letter&) const = default;
  };
  std::vector<Letter> letters;
};

// A record that fails is copied to the dead-letter topic, unless its output was cut short: then
// the partition's next owner reads it again.
TEST(IdsDataHandlerTest, FailedRecordsGoToTheDeadLetterTopicUnlessCutShort) {
  struct Case {
    std::string name;
    Status answer;
    bool cut_short;
    std::vector<DeadLetterSink::Letter> want;
  };
  const std::vector<Case> cases = {
      {"processed", Status::Ok(), false, {}},
      {"fails", Error{"proto: bad"}, false, {{std::string("\x0a\xff", 2), "proto: bad", 9}}},
      {"output cut short", Error{"kafka: cut short"}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeadLetterSink sink;
    Recorder recorder(c.answer);
    if (c.cut_short) {
      // The mark is set during processing, so it is already there when the handler gets the error
      // and decides about the dead letter.
      recorder.SetBefore([](const ConsumedRecord& r) { r.source->Abandon(); });
    }
    MessageTotal total;
    IdsDataHandler handler{recorder.Processor(), &sink, &total};
    PartitionLedger ledger("ids-alerts", 0);
    TrackedRecord& source = ledger.Begin(9);
    const std::vector<uint8_t> value = {0x0a, 0xff};
    LogCapture log("FATAL");
    handler.handleRecord(ConsumedRecord{"ids-alerts", 0, 9, value, &source}, "out");
    EXPECT_EQ(sink.letters, c.want);
    // Drops the hold that Begin gave the record. Unless the record was abandoned, settling removes
    // it from the ledger, so source must not be used after this.
    source.Release();
  }
}

}  // namespace
}  // namespace ids::kafkautil
