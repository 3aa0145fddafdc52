/*
 * Drives the client's event callback and partition error reports with hand-made events, then
 * compares the captured log lines and the growth of the consumer error counters. Counters belong
 * to the process and keep their values between tests, so each check takes a reading first and
 * compares the difference. Tests of the rate limit pass in a clock of their own, while the table
 * tests build a new object for each case so that no earlier line can hold a later one back. The
 * log capture has to exist before the events are sent.
 */
#include "internal/kafkautil/client_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/metrics/service_metrics.h"
#include "testsupport/log_capture.h"

namespace ids::kafkautil {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::LogCapture;
using testsupport::LogEntry;
using Ev = RdKafka::Event;

// Stands in for an event that librdkafka would build, returning the values given to the
// constructor. The callback under test reads type, severity, facility, text, error code and fatal
// flag; the throttle time and broker answers are fixed because it does not look at them.
class FakeEvent final : public RdKafka::Event {
 public:
  FakeEvent(Type type, Severity severity, std::string fac, std::string text,
            RdKafka::ErrorCode err = RdKafka::ERR_NO_ERROR, bool fatal = false)
      : type_(type),
        severity_(severity),
        fac_(std::move(fac)),
        text_(std::move(text)),
        err_(err),
        fatal_(fatal) {}

  Type type() const override { return type_; }
  RdKafka::ErrorCode err() const override { return err_; }
  Severity severity() const override { return severity_; }
  std::string fac() const override { return fac_; }
  std::string str() const override { return text_; }
  int throttle_time() const override { return 0; }
  std::string broker_name() const override { return ""; }
  int broker_id() const override { return -1; }
  bool fatal() const override { return fatal_; }

 private:
  Type type_;
  Severity severity_;
  std::string fac_;
  std::string text_;
  RdKafka::ErrorCode err_;
  bool fatal_;
};

// The error code stays at its default, since the log branch of the callback goes by severity and
// facility alone.
FakeEvent Log(Ev::Severity severity, std::string fac, std::string text) {
  return FakeEvent(Ev::EVENT_LOG, severity, std::move(fac), std::move(text));
}

// The severity given here has no effect on the outcome: for error events the callback takes the
// level from the fatal flag, so a non-fatal one is expected as WARN despite its ERROR severity.
FakeEvent ClientError(RdKafka::ErrorCode err, std::string text, bool fatal = false) {
  return FakeEvent(Ev::EVENT_ERROR, Ev::EVENT_SEVERITY_ERROR, "", std::move(text), err, fatal);
}

// A clock that the test moves by hand.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  // The returned function keeps a pointer to this object, so the clock must outlive the events
  // object that uses it and must not be moved. The tests declare the clock first for that reason.
  clock::SteadyNow Now() {
    return [this] { return now; };
  }
};

// librdkafka 2.0.2's warning for a committed offset the broker no longer holds.
std::string ResetText(const std::string& partition) {
  // The part before ": offset reset (" becomes part of the rate limit key, so a different
  // partition text gives a different key. The match also needs the facility OFFSET.
  return "[thrd:main]: " + partition +
         ": offset reset (at offset 100, broker 1) to BEGINNING: fetch failed due to requested "
         "offset not available on the broker: Broker: Offset out of range";
}

TEST(ClientEvents, WarningsAndErrorsReachTheLogAsOneHarmlessLine) {
  struct Case {
    std::string name;
    FakeEvent event;
    std::vector<LogEntry> want;
  };
  // Shared by two cases: as a log event with facility FAIL this text must stay out, and as an
  // error event it must be written.
  const std::string refused =
      "127.0.0.1:1/bootstrap: Connect to ipv4#127.0.0.1:1 failed: Connection refused (after 0ms "
      "in state CONNECT)";
  // The cases cover both sides of the severity cut, the two levels above it, and the event types
  // that are dropped. Trailing line breaks vanish while inner control bytes are escaped, in the
  // facility as well as in the text: "X\tY" comes out as X\x09Y.
  const std::vector<Case> cases = {
      {"debug", Log(Ev::EVENT_SEVERITY_DEBUG, "FETCH", "[thrd:main]: fetching"), {}},
      {"info", Log(Ev::EVENT_SEVERITY_INFO, "CONFWARN", "[thrd:app]: note"), {}},
      {"notice", Log(Ev::EVENT_SEVERITY_NOTICE, "REQTMOUT", "[thrd:main]: timed out"), {}},
      {"warning",
       Log(Ev::EVENT_SEVERITY_WARNING, "CONFWARN", "[thrd:app]: property ignored\n"),
       {{"WARN", "Kafka client: CONFWARN: [thrd:app]: property ignored"}}},
      {"error",
       Log(Ev::EVENT_SEVERITY_ERROR, "SSL", "[thrd:app]: bad key\r\n"),
       {{"ERROR", "Kafka client: SSL: [thrd:app]: bad key"}}},
      {"emergency",
       Log(Ev::EVENT_SEVERITY_EMERG, "ASSERT", "[thrd:main]: oops"),
       {{"ERROR", "Kafka client: ASSERT: [thrd:main]: oops"}}},
      {"control characters inside",
       Log(Ev::EVENT_SEVERITY_WARNING, "X\tY", "a\tb\x1b[31mc\nd\x7f\n\n"),
       {{"WARN", "Kafka client: X\\x09Y: a\\x09b\\x1b[31mc\\x0ad\\x7f"}}},
      // The same text comes again as an error event.
      {"broker failure log", Log(Ev::EVENT_SEVERITY_ERROR, "FAIL", "[thrd:b]: " + refused), {}},
      {"error event",
       ClientError(RdKafka::ERR__TRANSPORT, refused),
       {{"WARN", "Kafka client: Local: Broker transport failure: " + refused}}},
      {"fatal error event",
       ClientError(RdKafka::ERR__FATAL, "producer fenced", true),
       {{"ERROR", "Kafka client: fatal: Local: Fatal error: producer fenced"}}},
      {"statistics", FakeEvent(Ev::EVENT_STATS, Ev::EVENT_SEVERITY_INFO, "", "{}"), {}},
      {"throttle", FakeEvent(Ev::EVENT_THROTTLE, Ev::EVENT_SEVERITY_INFO, "", ""), {}},
  };
  // Each case is copied because the callback takes a non-const event and the table is const.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    ClientEvents events;
    LogCapture log;
    events.event_cb(c.event);
    EXPECT_EQ(log.Entries(), c.want);
  }
}

TEST(ClientEvents, AtMostOneLinePerErrorCodeOrFacilityEveryTenSeconds) {
  FakeClock clock;
  ClientEvents events(clock.Now());
  LogCapture log;
  // The time is counted from the clock's zero point, not from the previous call. The event is
  // taken by value so that the callback has an lvalue to bind to.
  auto at = [&](std::chrono::milliseconds t, FakeEvent e) {
    clock.now = std::chrono::steady_clock::time_point{} + t;
    events.event_cb(e);
  };
  // Error events are limited by code. "a" is written at 0 s, "b" and "e" are held back, and "f" at
  // exactly 10 s is written because the window excludes its end; it reports the 2 held lines and
  // resets that count.
  at(0ms, ClientError(RdKafka::ERR__TRANSPORT, "a"));
  at(1000ms, ClientError(RdKafka::ERR__TRANSPORT, "b"));
  // A different error code has a window of its own, so this line appears although the transport
  // error is still being held back.
  at(2000ms, ClientError(RdKafka::ERR__ALL_BROKERS_DOWN, "1/1 brokers are down"));
  at(3000ms, Log(Ev::EVENT_SEVERITY_WARNING, "CONFWARN", "c"));
  // The key is the facility without the severity, so this ERROR is held back by the WARN written
  // one second earlier. "g", 11 s after "c", then reports 1 suppressed line.
  at(4000ms, Log(Ev::EVENT_SEVERITY_ERROR, "CONFWARN", "d"));
  at(9999ms, ClientError(RdKafka::ERR__TRANSPORT, "e"));
  at(10000ms, ClientError(RdKafka::ERR__TRANSPORT, "f"));
  at(14000ms, Log(Ev::EVENT_SEVERITY_WARNING, "CONFWARN", "g"));
  // Nothing was held back since "f", so the line carries no suffix.
  at(25000ms, ClientError(RdKafka::ERR__TRANSPORT, "h"));
  EXPECT_THAT(log.Entries(),
              ElementsAre(LogEntry{"WARN", "Kafka client: Local: Broker transport failure: a"},
                          LogEntry{"WARN",
                                   "Kafka client: Local: All broker connections are down: 1/1 "
                                   "brokers are down"},
                          LogEntry{"WARN", "Kafka client: CONFWARN: c"},
                          LogEntry{"WARN",
                                   "Kafka client: Local: Broker transport failure: f (2 more like "
                                   "it suppressed)"},
                          LogEntry{"WARN", "Kafka client: CONFWARN: g (1 more like it suppressed)"},
                          LogEntry{"WARN", "Kafka client: Local: Broker transport failure: h"}));
}

// With auto.offset.reset=earliest, librdkafka's warning is all that tells of a reset.
TEST(ClientEvents, OffsetResetsAreCountedAndEachPartitionHasItsLine) {
  FakeClock clock;
  ClientEvents events(clock.Now());
  LogCapture log;
  auto& resets = metrics::Service().consumerErrors.offsetReset;
  const uint64_t before = resets.Value();
  // The clock stands still, so the second reset of partition 0 falls within the window of the
  // first: it is counted but writes no line. Three events thus give a count of 3 and two lines.
  for (const char* partition : {"ids-host [0]", "ids-host [1]", "ids-host [0]"}) {
    FakeEvent reset = Log(Ev::EVENT_SEVERITY_WARNING, "OFFSET", ResetText(partition));
    events.event_cb(reset);
  }
  // A group without a committed offset starts at the oldest one: debug only, no reset.
  FakeEvent first_start = Log(Ev::EVENT_SEVERITY_DEBUG, "OFFSET", ResetText("ids-host [2]"));
  // Severity is checked before the text is searched, so a debug event is neither counted nor
  // logged even when it contains the reset wording.
  events.event_cb(first_start);
  // Facility OFFSET without the reset wording uses the plain facility key. It gets its line
  // although both partition lines were just written, and it leaves the counter alone.
  FakeEvent other = Log(Ev::EVENT_SEVERITY_WARNING, "OFFSET", "[thrd:main]: something else");
  events.event_cb(other);

  EXPECT_EQ(resets.Value() - before, 3u);
  EXPECT_THAT(log.Entries(),
              ElementsAre(LogEntry{"WARN", "Kafka client: OFFSET: " + ResetText("ids-host [0]")},
                          LogEntry{"WARN", "Kafka client: OFFSET: " + ResetText("ids-host [1]")},
                          LogEntry{"WARN", "Kafka client: OFFSET: [thrd:main]: something else"}));
}

TEST(ClientEvents, PartitionErrorsAreLoggedAndCountedByKind) {
  auto& errors = metrics::Service().consumerErrors;
  struct Case {
    RdKafka::ErrorCode err;
    std::string text;
    metrics::Counter* counter;
    std::string want;
  };
  // One case for each counter, plus one where the text is empty and the line falls back on
  // librdkafka's description of the code. The authorization error has no entry of its own in the
  // mapping, so it lands in the fetch counter.
  const std::vector<Case> cases = {
      {RdKafka::ERR__AUTO_OFFSET_RESET,
       "fetch failed due to requested offset not available on the broker: Broker: Offset out of "
       "range (broker 1)",
       &errors.offsetReset,
       "Kafka consumer error on topic:\"ids-host\" partition:3 offset:100: fetch failed due to "
       "requested offset not available on the broker: Broker: Offset out of range (broker 1)"},
      {RdKafka::ERR__BAD_MSG, "Message at offset 100 is corrupt\n", &errors.badRecord,
       "Kafka consumer error on topic:\"ids-host\" partition:3 offset:100: Message at offset 100 "
       "is corrupt"},
      {RdKafka::ERR_INVALID_MSG, "", &errors.badRecord,
       "Kafka consumer error on topic:\"ids-host\" partition:3 offset:100: Broker: Invalid "
       "message"},
      {RdKafka::ERR_TOPIC_AUTHORIZATION_FAILED,
       "Fetch from broker 1 failed: Broker: Topic authorization failed", &errors.fetch,
       "Kafka consumer error on topic:\"ids-host\" partition:3 offset:100: Fetch from broker 1 "
       "failed: Broker: Topic authorization failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ClientEvents events;
    LogCapture log;
    // Read again for every case, as two of them share the bad record counter.
    const uint64_t before = c.counter->Value();
    events.PartitionError(c.err, "ids-host", 3, 100, c.text);
    EXPECT_THAT(log.Entries(), ElementsAre(LogEntry{"WARN", c.want}));
    EXPECT_EQ(c.counter->Value() - before, 1u);
  }
}

// A fetch error of every partition at once writes one line; resets have one per partition.
TEST(ClientEvents, PartitionErrorsShareTheLimitByCodeButResetsNot) {
  FakeClock clock;
  ClientEvents events(clock.Now());
  LogCapture log;
  const uint64_t fetches = metrics::Service().consumerErrors.fetch.Value();
  // The two codes alternate over three partitions at one moment. The authorization error shares
  // one key, so partitions 1 and 2 are held back; a reset's key includes topic and partition, so
  // all three are written, making 4 lines from 6 reports.
  for (int32_t p = 0; p < 3; ++p) {
    events.PartitionError(RdKafka::ERR_TOPIC_AUTHORIZATION_FAILED, "t", p, -1001, "denied");
    events.PartitionError(RdKafka::ERR__AUTO_OFFSET_RESET, "t", p, 7, "reset");
  }
  // Counting happens before the limiter is asked, so held-back reports count too.
  EXPECT_EQ(metrics::Service().consumerErrors.fetch.Value() - fetches, 3u);
  std::vector<std::string> lines;
  for (const LogEntry& e : log.Entries()) lines.push_back(e.message);
  EXPECT_THAT(lines,
              ElementsAre("Kafka consumer error on topic:\"t\" partition:0 offset:-1001: "
                          "denied",
                          "Kafka consumer error on topic:\"t\" partition:0 offset:7: reset",
                          "Kafka consumer error on topic:\"t\" partition:1 offset:7: reset",
                          "Kafka consumer error on topic:\"t\" partition:2 offset:7: reset"));
}

// librdkafka's threads and the partition threads report at the same time.
TEST(ClientEvents, ReportsFromManyThreadsAreEachCountedAndLimitedTogether) {
  const auto start = std::chrono::steady_clock::time_point{};
  // This clock never advances, so no window can end during the test and the number of lines does
  // not depend on how fast the threads run.
  ClientEvents events([start] { return start; });
  LogCapture log;
  auto& resets = metrics::Service().consumerErrors.offsetReset;
  auto& fetches = metrics::Service().consumerErrors.fetch;
  const uint64_t resets_before = resets.Value();
  const uint64_t fetches_before = fetches.Value();
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&events, t] {
      // Each thread has its own events and its own partition number, leaving the object under test
      // as what they share.
      FakeEvent reset = Log(Ev::EVENT_SEVERITY_WARNING, "OFFSET",
                            ResetText("ids-host [" + std::to_string(t) + "]"));
      FakeEvent down = ClientError(RdKafka::ERR__ALL_BROKERS_DOWN, "1/1 brokers are down");
      for (int i = 0; i < kEach; ++i) {
        events.event_cb(reset);
        events.event_cb(down);
        events.PartitionError(RdKafka::ERR_UNKNOWN_TOPIC_OR_PART, "ids-host", t, i, "gone");
      }
    });
  }
  // All threads must have finished before the counters and the captured lines are read.
  for (auto& thread : threads) thread.join();
  // 8 threads with 500 rounds each give 4000 resets, and likewise 4000 fetch errors; a lost update
  // would show up as a smaller difference.
  EXPECT_EQ(resets.Value() - resets_before, uint64_t{kThreads * kEach});
  EXPECT_EQ(fetches.Value() - fetches_before, uint64_t{kThreads * kEach});
  // One line per partition's reset, one for the error event, one for the fetch error.
  EXPECT_EQ(log.Entries().size(), size_t{kThreads + 2});
}

TEST(ClientText, KeepsPrintableTextAndEscapesControlBytes) {
  // Bytes of 0x80 and above pass unchanged, so UTF-8 text survives.
  EXPECT_EQ(ClientText("plain text, ünïcode"), "plain text, ünïcode");
  EXPECT_EQ(ClientText("two lines\r\n\n"), "two lines");
  // The explicit length of 13 keeps the embedded zero byte; built from the bare literal, the
  // string would end after "nul".
  EXPECT_EQ(ClientText(std::string("nul\0and bell\a", 13)), "nul\\x00and bell\\x07");
  EXPECT_THAT(ClientText("\n\r\n"), IsEmpty());
}

}  // namespace
}  // namespace ids::kafkautil
