// The service process with a real Apache Druid behind its enrichment: alerts through the local
// Kafka broker, owners from the local Druid over HTTPS, and the exact records the stand-in gives.
#include <gtest/gtest.h>

#include <chrono>

#include "test/e2e/e2e_support.h"
#include "test/e2e/golden_records.h"
#include "testsupport/druid_cluster.h"

namespace ids::e2e {
namespace {

TEST_F(ServiceTest, RealDruidGivesTheSameExactRecords) {
  const auto& druid = testsupport::DruidCluster::Ensure();
  ASSERT_TRUE(druid.ok()) << druid.error().message;
  ASSERT_TRUE(druid->Load(StandinInventory()).ok());
  auto config = NewConfig(1, 1);
  ASSERT_TRUE(config.ok()) << config.error().message;
  config->druid_url = druid->url;
  config->druid_ca = druid->ca;
  ASSERT_TRUE(Produce(config->host_topic,
                      {SiteBatch().SerializeAsString(), DefaultSiteBatch().SerializeAsString()})
                  .ok());
  ServiceProcess* service = Start(*config, "service");
  ASSERT_NE(service, nullptr);

  auto out = AwaitOutput(config->druid_topic, GoldenRecords().size());
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(service->Stop(kStopTimeout), ExitStatus::Exited(0));
  auto all = ReadTopic(Broker().Plaintext(), config->druid_topic, std::chrono::seconds(30));
  ASSERT_TRUE(all.ok()) << all.error().message;
  EXPECT_EQ(Values(*all), GoldenRecords());
  EXPECT_EQ(service->Count("Execution failed"), 0u);
  EXPECT_EQ(service->Count("Execution error"), 0u);
  // Nothing reached the stand-in.
  EXPECT_TRUE(druid_->Queries().empty());
}

}  // namespace
}  // namespace ids::e2e
