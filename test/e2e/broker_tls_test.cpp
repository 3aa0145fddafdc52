// Mutual TLS towards the broker: the service's client certificate opens the TLS listener, and one
// from a CA the broker does not trust gets nothing through and fails the start-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/e2e/e2e_support.h"
#include "testsupport/test_certs.h"

namespace ids::e2e {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::SizeIs;

constexpr std::chrono::seconds kWait{30};

TEST_F(ServiceTest, MutualTlsToTheBrokerCarriesRecords) {
  auto config = NewConfig(1, 1);
  ASSERT_TRUE(config.ok()) << config.error().message;
  config->broker = Broker().tls_bootstrap;
  config->ssl_enabled = true;
  ASSERT_TRUE(Produce(config->host_topic, {NumberedBatch(701, 2).SerializeAsString()}).ok());
  ServiceProcess* service = Start(*config, "service");
  ASSERT_NE(service, nullptr);

  auto out = AwaitOutput(config->druid_topic, 2);
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(service->Stop(kStopTimeout), ExitStatus::Exited(0));
  auto ids = SignatureIds(*out);
  ASSERT_TRUE(ids.ok()) << ids.error().message;
  EXPECT_THAT(*ids, ElementsAre(701u, 702u));
}

TEST_F(ServiceTest, ClientCertificateOfAnotherCaGetsNothingThrough) {
  auto config = NewConfig(1, 1);
  ASSERT_TRUE(config.ok()) << config.error().message;
  config->broker = Broker().tls_bootstrap;
  config->ssl_enabled = true;
  config->ssl_cert = testsupport::GeneratedCerts().other_client_cert;
  config->ssl_key = testsupport::GeneratedCerts().other_client_key;
  ASSERT_TRUE(Produce(config->host_topic, {NumberedBatch(711, 1).SerializeAsString()}).ok());
  ServiceProcess* service = Start(*config, "service");
  ASSERT_NE(service, nullptr);

  // The producer's start asks for the topics' settings and the consumer group's for metadata,
  // each within the read timeout (10 s): the refused handshake leaves the first without an
  // answer (a warning) and fails the second, and a failed start is a panic.
  EXPECT_EQ(service->WaitExit(std::chrono::seconds(30)), ExitStatus::Exited(2));
  EXPECT_THAT(service->Lines("SetupKafka failed: no broker reachable at " + Broker().tls_bootstrap),
              SizeIs(1));
  EXPECT_THAT(service->Lines("Message topic:"), IsEmpty());
  auto out = ReadTopic(Broker().Plaintext(), config->druid_topic, kWait);
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_THAT(*out, IsEmpty());
}

}  // namespace
}  // namespace ids::e2e
