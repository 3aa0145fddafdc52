#include "internal/kafkautil/kafka_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/kafkautil/consumer_group.h"
#include "internal/kafkautil/producer.h"
#include "internal/kafkautil/test_util.h"
#include "testsupport/http_server.h"
#include "testsupport/log_capture.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_certs.h"

namespace ids::kafkautil {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testsupport::GeneratedCerts;
using testsupport::LogCapture;
using testsupport::LogEntry;
using testsupport::TempDir;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A rack id source that counts how often it is asked.
struct RackIds {
  std::string rack;
  int asked = 0;
  std::function<std::string()> Source() {
    return [this] {
      ++asked;
      return rack;
    };
  }
};

TEST(KafkaSettingsTest, RackIdIsAskedOnceAndSetWhenThere) {
  for (const std::string rack : {"zone-1a", ""}) {
    SCOPED_TRACE(rack);
    RackIds ids{rack};
    auto settings = consumerSettings(5000, KafkaTls{}, ids.Source());
    ASSERT_TRUE(settings.ok()) << settings.error().message;
    EXPECT_EQ(settings->Get("client.rack"), rack);
    EXPECT_EQ(ids.asked, 1);
  }
}

TEST(KafkaSettingsTest, TlsMaterialFromTheConfiguredFiles) {
  const auto& certs = GeneratedCerts();
  TempDir dir;
  const std::string chain = dir.Write("chain.pem", Slurp(certs.client_cert) + Slurp(certs.ca));
  struct Case {
    std::string name;
    std::string enabled, key, cert, ca;
    std::string want_protocol, want_cert_pem, want_cert_location;
  };
  const std::vector<Case> cases = {
      // Off: the paths are not even read.
      {"off", "false", "/nonexistent/key", "/nonexistent/cert", "/nonexistent/ca", "plaintext", "",
       ""},
      {"server check only", "true", "", "", certs.ca, "ssl", "", ""},
      {"client certificate", "true", certs.client_key, certs.client_cert, certs.ca, "ssl",
       Slurp(certs.client_cert), ""},
      // librdkafka sends a chain only when it reads it from the file itself.
      {"client certificate with chain", "true", certs.client_key, chain, certs.ca, "ssl", "",
       chain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KafkaTls tls{c.enabled == "true", c.key, c.cert, c.ca};
    auto consumer = consumerSettings(5000, tls, nullptr);
    auto producer =
        producerSettings(tls, std::chrono::seconds(30), 100000, 64 << 20, 1000000, 1000000);
    for (auto* settings : {&consumer, &producer}) {
      ASSERT_TRUE(settings->ok()) << settings->error().message;
      KafkaSettings& s = settings->value();
      EXPECT_FALSE(s.Rejection().has_value());
      EXPECT_EQ(s.Get("security.protocol"), c.want_protocol);
      EXPECT_EQ(s.Get("ssl.ca.pem"), c.enabled == "true" ? Slurp(c.ca) : "");
      EXPECT_EQ(s.Get("ssl.certificate.pem"), c.want_cert_pem);
      EXPECT_EQ(s.Get("ssl.certificate.location"), c.want_cert_location);
      EXPECT_EQ(s.Get("ssl.endpoint.identification.algorithm"), "https");
    }
  }
}

// Each codec the setting names is built into this librdkafka: a producer is created with it.
// Another name is the settings' rejection.
TEST(KafkaSettingsTest, EveryCompressionCodecMakesAProducer) {
  for (const std::string codec : {"none", "gzip", "snappy", "lz4", "zstd"}) {
    SCOPED_TRACE(codec);
    auto settings = producerSettings(KafkaTls{}, std::chrono::seconds(30), 1000, 1 << 20, 1000000,
                                     1000000, {.compression = codec});
    ASSERT_TRUE(settings.ok()) << settings.error().message;
    ASSERT_FALSE(settings->Rejection().has_value()) << settings->Rejection()->message;
    EXPECT_EQ(settings->Get("compression.type"), codec);
    settings->Set("bootstrap.servers", "127.0.0.1:9");
    std::string errstr;
    const std::unique_ptr<RdKafka::Producer> producer(
        RdKafka::Producer::create(&settings->Conf(), errstr));
    EXPECT_NE(producer, nullptr) << errstr;
  }
  auto unknown = producerSettings(KafkaTls{}, std::chrono::seconds(30), 1000, 1 << 20, 1000000,
                                  1000000, {.compression = "brotli"});
  ASSERT_TRUE(unknown.ok());
  ASSERT_TRUE(unknown->Rejection().has_value());
  EXPECT_THAT(unknown->Rejection()->message, HasSubstr("brotli"));
}

// A linger lets records wait for others; a batch size of its own never lifts a batch past what the
// topics take, so that a size refusal stays one record's.
TEST(KafkaSettingsTest, LingerAndBatchSizeStayWithinWhatTheTopicsTake) {
  const struct {
    ProduceBatching batching;
    int64_t topics_batch;
    const char* linger;
    const char* batch_size;
  } cases[] = {
      {{}, 1048588, "0", "1000000"},  // records beyond the largest a topic takes never go out
      {{}, 65536, "0", "65536"},
      {{.linger = std::chrono::milliseconds(20), .batch_bytes = 262144}, 1048588, "20", "262144"},
      {{.batch_bytes = 262144}, 65536, "0", "65536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topics_batch);
    auto settings = producerSettings(KafkaTls{}, std::chrono::seconds(30), 1000, 1 << 20, 1000000,
                                     c.topics_batch, c.batching);
    ASSERT_TRUE(settings.ok()) << settings.error().message;
    ASSERT_FALSE(settings->Rejection().has_value()) << settings->Rejection()->message;
    EXPECT_EQ(settings->Get("queue.buffering.max.ms"), c.linger);
    EXPECT_EQ(settings->Get("batch.size"), c.batch_size);
  }
}

// A TLS failure stops either constructor before the client and, for the consumer, before the
// rack id is asked for.
TEST(KafkaSettingsTest, TlsFailureEndsConstruction) {
  const auto& certs = GeneratedCerts();
  const std::string missing_ca = certs.dir + "/missing-ca.pem";
  RackIds ids{"zone-1a"};
  const KafkaTls tls = testing::KafkaTls(certs.client_key, certs.client_cert, missing_ca);
  const std::vector<LogEntry> want_log = {
      {"ERROR", "Fail reading caFile=" + missing_ca},
      {"ERROR", "Failure in setting tls config for kafka."},
  };
  {
    LogCapture log;
    auto group = NewKafkaConsumerGroup(
        {"127.0.0.1:9"}, 5000, "g", [](auto&, auto&) { return Status::Ok(); },
        GroupOptions{.tls = tls, .rackId = ids.Source()});
    ASSERT_FALSE(group.ok());
    EXPECT_THAT(log.Entries(), ::testing::ContainerEq(want_log));
  }
  {
    LogCapture log;
    auto producer = NewKafkaProducer({"127.0.0.1:9"}, ProducerOptions{.tls = tls});
    ASSERT_FALSE(producer.ok());
    EXPECT_THAT(log.Entries(), ::testing::ContainerEq(want_log));
  }
  EXPECT_EQ(ids.asked, 0);
}

// librdkafka takes no read timeout below 10 ms; the rejection is reported as a failure to create
// the group, after the rest of the settings (and the rack id) were made.
TEST(KafkaSettingsTest, ReadTimeoutBelowTheClientMinimumFailsCreation) {
  for (int32_t timeout : {0, -1, 9}) {
    SCOPED_TRACE(timeout);
    RackIds ids{"zone-1a"};
    LogCapture log;
    auto group = NewKafkaConsumerGroup(
        {"127.0.0.1:9"}, timeout, "timeouts", [](auto&, auto&) { return Status::Ok(); },
        GroupOptions{.rackId = ids.Source()});
    ASSERT_FALSE(group.ok());
    EXPECT_THAT(group.error().message, HasSubstr("socket.timeout.ms"));
    EXPECT_THAT(group.error().message, ::testing::Not(::testing::EndsWith("\n")));
    auto errors = log.Messages("ERROR");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Failed creating consumer group timeouts. Err: " + group.error().message);
    EXPECT_EQ(ids.asked, 1);
  }
}

// The group fails to start without a broker that answers; the producer starts all the same (its
// records fail later, through its writes), and librdkafka's word that the broker refuses it
// reaches the log.
TEST(KafkaSettingsTest, OnlyTheGroupNeedsABrokerToStart) {
  LogCapture log;
  const std::string refused = "127.0.0.1:" + std::to_string(testsupport::RefusedPort());
  auto group = NewKafkaConsumerGroup({refused}, 1000, "ids-group",
                                     [](auto&, auto&) { return Status::Ok(); });
  ASSERT_FALSE(group.ok());
  EXPECT_THAT(group.error().message, HasSubstr("no broker reachable at " + refused));
  EXPECT_THAT(log.Messages("ERROR"), ElementsAre("Failed creating consumer group ids-group. Err: " +
                                                 group.error().message));
  auto producer = NewKafkaProducer({refused});
  ASSERT_TRUE(producer.ok()) << producer.error().message;
  EXPECT_THAT(log.Messages("INFO"), ::testing::Contains("Created kafka producer."));
  const std::string warning = "Kafka client: Local: Broker transport failure: " + refused;
  auto warned = [&] {
    for (const std::string& line : log.Messages("WARN")) {
      if (line.starts_with(warning)) return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!warned() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(warned()) << ::testing::PrintToString(log.Entries());
  EXPECT_TRUE((*producer)->Close().ok());
}

}  // namespace
}  // namespace ids::kafkautil
