// A worker whose producer fails fatally stops its clients in order and starts again with fresh
// ones: what the failed producer held is read again from the committed offsets, and every alert
// reaches the druid topic. On librdkafka's mock cluster, with an inventory in memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/worker_parts.h"
#include "ids_event.pb.h"
#include "internal/app/server/ids_server.h"
#include "internal/app/server/server_test_fakes.h"
#include "internal/kafkautil/mock_cluster.h"
#include "internal/kafkautil/producer.h"
#include "testsupport/eventually.h"
#include "testsupport/log_capture.h"

namespace ids::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

constexpr char kHost[] = "ids-host";
constexpr char kDruid[] = "ids-druid";
constexpr uint64_t kAlertTime = 1750000000;

// Serializes one host record whose alerts differ only in signature id, counted up from `first`:
// Batch(4, 3) holds 4, 5 and 6. The test tells alerts apart by these ids alone, so its batches
// must not overlap.
std::string Batch(uint32_t first, uint32_t count) {
  EventInfoMsg batch;
  for (uint32_t i = 0; i < count; ++i) {
    EventInfo* e = batch.add_event_info();
    e->mutable_source_ip_address()->set_ipv4(0x0a01000b);
    e->mutable_destination_ip_address()->set_ipv4(0x0a010015);
    e->set_event_time(kAlertTime);
    e->set_signature_id(first + i);
  }
  return batch.SerializeAsString();
}

// Collecting into a set hides repeats, so an alert written once before the failure and again after
// it counts once. A record that is not JSON or lacks the field throws.
std::set<uint32_t> SignatureIds(const std::vector<std::string>& records) {
  std::set<uint32_t> ids;
  for (const std::string& r : records) {
    ids.insert(nlohmann::json::parse(r).at("signatureId").get<uint32_t>());
  }
  return ids;
}

// Six alerts pass through the first producer, which is then made to fail; three more follow and
// need a second producer to get out.
TEST(WorkerRestartTest, FatalProducerErrorStartsTheClientsAgain) {
  auto made = kafkautil::testing::MockCluster::Start(1);
  ASSERT_TRUE(made.ok()) << made.error().message;
  kafkautil::testing::MockCluster& cluster = **made;
  ASSERT_TRUE(cluster.CreateTopic(kHost, 1, 1).ok());
  ASSERT_TRUE(cluster.CreateTopic(kDruid, 1, 1).ok());
  ASSERT_TRUE(cluster.ProduceTo(kHost, 0, {Batch(1, 3), Batch(4, 3)}, 10s).ok());

  config::IdsConfig cfg;
  cfg.KafkaBroker = cluster.Bootstrap();
  cfg.KafkaHostTopic = kHost;
  cfg.KafkaDruidTopic = kDruid;
  cfg.KafkaConsumerGroupId = "restart";
  cfg.KafkaConsumerTimeout = 10000;
  cfg.KafkaConsumerRetry = 3;
  cfg.KafkaProducerMaxInFlight = 100;
  cfg.KafkaProducerDeliveryTimeout = 5000;
  cfg.EventTimeToleranceInSec = 60;
  // An empty ProcessShared leaves its pointers null, so this worker runs without a cache, shared
  // queries, message total or roster.
  server::WorkerParts parts = RealWorkerParts(cfg, ProcessShared{});
  std::atomic<int> producers{0};
  std::promise<kafkautil::Producer*> first_producer;
  // Wraps the real maker, whose copy is captured before the assignment replaces it, so the call
  // does not recurse. Only successful makes are counted, and only the first fulfils the promise,
  // because setting it twice would throw.
  parts.producer = [made_producer = parts.producer, &producers, &first_producer] {
    auto producer = made_producer();
    if (producer.ok() && producers++ == 0) {
      first_producer.set_value(dynamic_cast<kafkautil::Producer*>(producer->get()));
    }
    return producer;
  };
  // This part and the next two stand in for the hosts file, the site service and Druid, leaving
  // Kafka as the only real client under test.
  parts.filter = [] { return Result<filterhost::FilterHost>(filterhost::FilterHost()); };
  parts.defaultSite = [](const server::Pause&) { return std::string("site-1"); };
  parts.inventory = []() -> Result<std::unique_ptr<datautil::DBAccessInterface>> {
    std::unique_ptr<datautil::DBAccessInterface> inventory =
        std::make_unique<server::FakeInventory>(std::vector<server::FakeInventory::Row>{});
    return inventory;
  };
  testsupport::LogCapture log("WARN");
  server::IdsServer worker(WorkerSettingsFrom(cfg), std::move(parts));
  // Run blocks until the worker is stopped, so it needs a thread of its own.
  auto run = std::async(std::launch::async, [&] { return worker.Run(); });

  auto first = first_producer.get_future();
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  // Borrowed from the worker, which destroys this producer when it replaces it; the pointer must
  // not be used once the error below has been raised.
  kafkautil::Producer* failing = first.get();
  // Waiting for all six outputs, three from each of the two records, proves the first producer
  // worked before it is broken.
  ASSERT_TRUE(Eventually(
      [&] {
        auto out = cluster.ReadAll(kDruid, 1, 5s);
        return out.ok() && out->size() == 6;
      },
      30s));
  // librdkafka's test hook puts the live producer into its fatal state, as a lost sequence would;
  // the return code only says that the error was raised.
  ASSERT_EQ(rd_kafka_test_fatal_error(failing->Handle(),
                                      RD_KAFKA_RESP_ERR_OUT_OF_ORDER_SEQUENCE_NUMBER, "lost"),
            RD_KAFKA_RESP_ERR_NO_ERROR);
  ASSERT_TRUE(cluster.ProduceTo(kHost, 0, {Batch(7, 3)}, 10s).ok());

  std::set<uint32_t> ids;
  // Counts distinct ids, 1 to 9, and not records, because input whose offsets were not yet
  // committed is read again and may be written twice.
  ASSERT_TRUE(Eventually(
      [&] {
        auto out = cluster.ReadAll(kDruid, 1, 5s);
        if (out.ok()) ids = SignatureIds(*out);
        return ids.size() == 9;
      },
      60s))
      << ids.size() << " of 9 alerts arrived";
  // Exactly two makes mean one restart, with no further loop of failures.
  EXPECT_EQ(producers.load(), 2);
  // Stop has to come before the wait, since Run would not return without it.
  worker.Stop();
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(run.get().ok());
  EXPECT_THAT(log.Messages("WARN"),
              ::testing::Contains("Starting the Kafka clients again after a fatal producer error"));
}

}  // namespace
}  // namespace ids::cmd
