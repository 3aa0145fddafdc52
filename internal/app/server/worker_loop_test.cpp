// The worker's loop over fakes at its seams: sessions that fail, rebalance and stop; the retry
// count; a producer that fails fatally and is replaced; the order of the clean-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "internal/app/server/ids_server.h"
#include "internal/app/server/server_test_fakes.h"
#include "internal/utils/logger.h"
#include "testsupport/log_capture.h"

namespace ids::server {
namespace {

using namespace std::chrono_literals;
using Session = FakeSource::Session;
using ::testing::ElementsAre;

// Makes the worker's parts over fakes. The n-th consumer group made plays `scripts[n]` (an empty
// script past the end); pauses are recorded, not waited.
class Fakes {
 public:
  explicit Fakes(std::vector<std::vector<Session>> scripts) : scripts_(std::move(scripts)) {}

  // The parts hold lambdas that capture this object, so a Fakes must outlive the worker built from
  // them; the tests declare it first for that reason.
  WorkerParts Parts() {
    WorkerParts parts;
    parts.filter = [] { return Result<filterhost::FilterHost>(filterhost::FilterHost()); };
    parts.defaultSite = [](const Pause&) { return std::string("site-1"); };
    parts.producer = [this]() -> Result<std::unique_ptr<kafkautil::RecordSink>> {
      std::lock_guard<std::mutex> lock(mu_);
      // The number is the count before the push below, so the first sink is "producer 0" and its
      // number is also its index for Sink().
      auto sink = std::make_unique<FakeSink>(journal, "producer " + std::to_string(sinks_.size()));
      journal.Add("make producer " + std::to_string(sinks_.size()));
      // Only a plain pointer is kept, since the sink itself is handed to the worker: Sink(n) is
      // usable just as long as the worker keeps that producer.
      sinks_.push_back(sink.get());
      return std::unique_ptr<kafkautil::RecordSink>(std::move(sink));
    };
    // The message processor and the sink passed in are ignored, so no record flows in these tests;
    // only the life of the clients is played.
    parts.consumerGroup =
        [this](kafkautil::messageProcessor,
               kafkautil::RecordSink&) -> Result<std::unique_ptr<kafkautil::RecordSource>> {
      std::lock_guard<std::mutex> lock(mu_);
      const size_t n = sources_.size();
      auto source =
          std::make_unique<FakeSource>(journal, "group " + std::to_string(n),
                                       n < scripts_.size() ? scripts_[n] : std::vector<Session>{});
      journal.Add("make group " + std::to_string(n));
      sources_.push_back(source.get());
      return std::unique_ptr<kafkautil::RecordSource>(std::move(source));
    };
    parts.inventory = [this]() -> Result<std::unique_ptr<datautil::DBAccessInterface>> {
      // The flag is read when the worker asks for the inventory, not when Parts() is called, so a
      // test may clear it any time before the run.
      if (!inventory_ok) return Error{"druid: no such host"};
      return std::unique_ptr<datautil::DBAccessInterface>(
          std::make_unique<FakeInventory>(std::vector<FakeInventory::Row>{}));
    };
    parts.now = [] { return Seconds{}; };
    // Returning at once keeps the tests fast, while the recorded lengths still show how often and
    // how long the worker would have waited.
    parts.pause = [this](std::chrono::milliseconds d) {
      std::lock_guard<std::mutex> lock(mu_);
      pauses_.push_back(d);
    };
    return parts;
  }

  // The lock covers the lookup only, and at() throws when the n-th group has not been made yet, so
  // call AwaitSession(n) first.
  FakeSource& Source(size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    return *sources_.at(n);
  }
  FakeSink& Sink(size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    return *sinks_.at(n);
  }
  // Waits until the n-th group runs a session past its script.
  void AwaitSession(size_t n) {
    // The group is made on the worker's thread, so this polls for it. The lock is dropped before
    // each sleep, or the factories could not take it to add the group.
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (sources_.size() > n) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    // Source() takes the same non-recursive mutex, so it must be called after the loop's lock has
    // gone.
    Source(n).AwaitRunning();
  }
  std::vector<std::chrono::milliseconds> Pauses() {
    std::lock_guard<std::mutex> lock(mu_);
    return pauses_;
  }

  // All fakes write to this one journal, which is what lets a test compare the order of events
  // across producers and groups.
  Journal journal;
  bool inventory_ok = true;

 private:
  const std::vector<std::vector<Session>> scripts_;
  std::mutex mu_;
  std::vector<FakeSource*> sources_;
  std::vector<FakeSink*> sinks_;
  std::vector<std::chrono::milliseconds> pauses_;
};

WorkerSettings Settings(int64_t retries) {
  return WorkerSettings{.hostTopic = "ids-host", .consumerRetry = retries};
}

TEST(WorkerLoopTest, FailedSessionsPauseARebalanceResetsTheRetriesAndAStopCleansUpInOrder) {
  // With two retries, two failures in a row would end the process; a rebalance between them
  // gives the count back.
  Fakes fakes({{Session::kFails, Session::kRebalanced, Session::kFails, Session::kRebalanced}});
  testsupport::LogCapture log("INFO");
  IdsServer worker(Settings(2), fakes.Parts());
  // The future from std::async waits for its task when destroyed. Being declared after the worker,
  // it goes first, so the worker is not destroyed under a running Run().
  auto run = std::async(std::launch::async, [&] { return worker.Run(); });
  // Waiting for the session past the script ensures that all four scripted sessions have been
  // played before the stop.
  fakes.AwaitSession(0);
  worker.Stop();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(run.get().ok());

  // Both messages say 2: without the reset by the rebalance, the second would say 1.
  EXPECT_THAT(
      log.Messages("ERROR"),
      ElementsAre("Error starting consumer group: kafka: brokers down. Retrying remain: 2",
                  "Error starting consumer group: kafka: brokers down. Retrying remain: 2"));
  // One pause follows each of the two failures; the two rebalances add none.
  EXPECT_THAT(fakes.Pauses(), ElementsAre(1000ms, 1000ms));
  // The group commits before the producer, which releases the group's records, is closed.
  EXPECT_THAT(fakes.journal.Events(),
              ElementsAre("make producer 0", "make group 0", "close group 0", "close producer 0"));
}

TEST(WorkerLoopTest, AProducerThatFailsFatallyIsReplacedWithFreshClients) {
  Fakes fakes({});
  testsupport::LogCapture log("WARN");
  IdsServer worker(Settings(3), fakes.Parts());
  auto run = std::async(std::launch::async, [&] { return worker.Run(); });
  fakes.AwaitSession(0);
  // The close error is set before the fatal failure, because that failure makes the worker close
  // the sink on its own thread and a later setting could miss it.
  fakes.Sink(0).CloseWith(Error{"kafka: Failed to deliver 3 messages."});
  fakes.Sink(0).FailFatally(Error{"kafka: out of order sequence number"});
  fakes.AwaitSession(1);
  worker.Stop();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  // What the failed producer dropped is read again from the committed offsets: no failure.
  EXPECT_TRUE(run.get().ok());

  // The old pair is closed completely before the new producer is made, so two generations of
  // clients never overlap.
  EXPECT_THAT(fakes.journal.Events(),
              ElementsAre("make producer 0", "make group 0", "close group 0", "close producer 0",
                          "make producer 1", "make group 1", "close group 1", "close producer 1"));
  EXPECT_THAT(fakes.Pauses(), ElementsAre(1000ms));
  // Contains leaves room for other warnings, such as one about the messages the closed producer
  // dropped.
  EXPECT_THAT(log.Messages("WARN"),
              ::testing::Contains("Starting the Kafka clients again after a fatal producer error"));
}

TEST(WorkerLoopTest, AClientThatCannotCloseCleanlyFailsTheRunAfterBothAreClosed) {
  const struct {
    const char* name;
    // Chooses which client reports an error on closing; the other one closes normally.
    bool group_fails;
    const char* want_error;
  } cases[] = {
      {"group", true, "Failed to close consumer: kafka: commit timed out"},
      {"producer", false, "Failed to close producer: kafka: Failed to deliver 2 messages."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes fakes({});
    testsupport::LogCapture log("ERROR");
    IdsServer worker(Settings(3), fakes.Parts());
    auto run = std::async(std::launch::async, [&] { return worker.Run(); });
    fakes.AwaitSession(0);
    if (c.group_fails) {
      fakes.Source(0).CloseWith(Error{"kafka: commit timed out"});
    } else {
      fakes.Sink(0).CloseWith(Error{"kafka: Failed to deliver 2 messages."});
    }
    // The close errors have to be in place by now, since the stop is what leads the worker to
    // close its clients.
    worker.Stop();
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(run.get().ok());
    EXPECT_THAT(log.Messages("ERROR"), ElementsAre(c.want_error));
    // Both closings are expected in either case: a group that fails to close must not keep the
    // producer from being closed.
    EXPECT_THAT(fakes.journal.Events(), ElementsAre("make producer 0", "make group 0",
                                                    "close group 0", "close producer 0"));
  }
}

// The worker's log goes to standard error, where the death test reads it.
void RunWorker(Fakes& fakes, int64_t retries) {
  utils::InitLogger("INFO", STDERR_FILENO);
  utils::RunUntilPanic([&] {
    IdsServer worker(Settings(retries), fakes.Parts());
    (void)worker.Run();
  });
}

TEST(WorkerLoopDeathTest, ExhaustedRetriesAndFailedSetUpEndTheProcess) {
  // This style runs the test binary anew for each death check instead of only forking, which suits
  // code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  {
    SCOPED_TRACE("three failed sessions in a row with three retries");
    Fakes fakes({{Session::kFails, Session::kFails, Session::kFails}});
    // The count is logged before it drops, so three failures show 3, 2 and 1 and then the process
    // ends with code 1; failed set-up below ends with 2.
    EXPECT_EXIT(RunWorker(fakes, 3), testing::ExitedWithCode(1),
                "Retrying remain: 3.*Retrying remain: 2.*Retrying remain: 1.*Max retry reached");
  }
  {
    SCOPED_TRACE("no Druid access: both clients are closed first");
    Fakes fakes({});
    fakes.inventory_ok = false;
    // The worker runs in a child process, whose journal the parent cannot see, so the order of
    // closing is checked through the log text.
    EXPECT_EXIT(
        RunWorker(fakes, 3), testing::ExitedWithCode(2),
        "Create druid access failed: druid: no such host.*Closed consumer.*Closed producer");
  }
}

}  // namespace
}  // namespace ids::server
