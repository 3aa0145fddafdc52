// A broker that goes away while the service runs and comes back: the service rides it out and
// handles what arrives afterwards. The broker is this test's own, so stopping it disturbs no one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "test/e2e/e2e_support.h"

namespace ids::e2e {
namespace {

using testing::ElementsAre;
using testing::SizeIs;

constexpr std::chrono::seconds kWait{30};

TEST_F(ServiceTest, BrokerThatGoesAwayAndComesBack) {
  OwnBroker own;
  Status started = own.Start();
  ASSERT_TRUE(started.ok()) << started.error().message;
  const testsupport::KafkaBroker broker = own.Addresses();
  auto config = NewConfig(1, 1, &broker);
  ASSERT_TRUE(config.ok()) << config.error().message;
  ASSERT_TRUE(testsupport::ProduceValues(broker.Plaintext(), config->host_topic,
                                         {NumberedBatch(901, 1).SerializeAsString()}, kWait)
                  .ok());
  ServiceProcess* service = Start(*config, "service");
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(service->WaitForLines("Processed 1 events", 1, kWait));
  // The first record's offset is on the broker before it goes, so it is not read again.
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto committed = CommittedOffsets(broker.Plaintext(), config->group_id, config->host_topic,
                                          1, std::chrono::seconds(5));
        return committed.ok() && (*committed)[0] == 1;
      },
      std::chrono::seconds(10)));

  Status stopped = own.Stop();
  ASSERT_TRUE(stopped.ok()) << stopped.error().message;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_FALSE(service->Poll().has_value()) << "the service ended while the broker was away";
  started = own.Start();
  ASSERT_TRUE(started.ok()) << started.error().message;

  ASSERT_TRUE(testsupport::ProduceValues(broker.Plaintext(), config->host_topic,
                                         {NumberedBatch(902, 1).SerializeAsString()}, kWait)
                  .ok());
  ASSERT_TRUE(service->WaitForLines("Processed 1 events", 2, std::chrono::seconds(60)));
  EXPECT_EQ(service->Stop(kStopTimeout), ExitStatus::Exited(0));
  auto out = ReadTopic(broker.Plaintext(), config->druid_topic, kWait);
  ASSERT_TRUE(out.ok()) << out.error().message;
  auto ids = SignatureIds(Values(*out));
  ASSERT_TRUE(ids.ok()) << ids.error().message;
  EXPECT_THAT(*ids, ElementsAre(901u, 902u));
  EXPECT_THAT(service->Lines("Message topic:"), SizeIs(2));
}

}  // namespace
}  // namespace ids::e2e
