// A stop request reaches a worker that is still setting itself up: pauses end at once and no
// Kafka client is made.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "internal/app/server/ids_server.h"

namespace ids::server {
namespace {

using namespace std::chrono_literals;

TEST(WorkerStopTest, StopCutsTheSiteLookupShortAndSkipsKafka) {
  std::atomic<int> pauses{0};
  std::promise<void> first_pause;
  std::atomic<int> kafka_made{0};
  WorkerParts parts;
  parts.filter = [] { return Result<filterhost::FilterHost>(filterhost::FilterHost()); };
  parts.defaultSite = [&](const Pause& pause) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (pauses++ == 0) first_pause.set_value();
      pause(5s);
    }
    return std::string("UNKNOWN");
  };
  parts.producer = [&]() -> Result<std::unique_ptr<kafkautil::RecordSink>> {
    ++kafka_made;
    return Error{"never made"};
  };
  IdsServer worker(WorkerSettings{}, std::move(parts));

  auto run = std::async(std::launch::async, [&] { EXPECT_TRUE(worker.Run().ok()); });
  ASSERT_EQ(first_pause.get_future().wait_for(10s), std::future_status::ready);
  worker.Stop();
  // Five pauses of 5 s would take 25 s; stopped, they take none.
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pauses.load(), 5);
  EXPECT_EQ(kafka_made.load(), 0);
}

}  // namespace
}  // namespace ids::server
