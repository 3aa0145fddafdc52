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
  WorkerHooks hooks = RealWorkerHooks();
  hooks.defaultSiteLookup = [&](const Pause& pause) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (pauses++ == 0) first_pause.set_value();
      pause(5s);
    }
    return std::string("UNKNOWN");
  };
  auto cfg = std::make_shared<config::IdsConfig>();
  cfg->KafkaBroker = "127.0.0.1:1";  // never reached
  IdsServer worker(cfg, nullptr, false, hooks);

  auto run = std::async(std::launch::async, [&] { worker.Run(); });
  ASSERT_EQ(first_pause.get_future().wait_for(10s), std::future_status::ready);
  worker.Stop();
  // Five pauses of 5 s would take 25 s; stopped, they take none.
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pauses.load(), 5);
}

}  // namespace
}  // namespace ids::server
