// A worker made from the configuration, against the real local broker: set-up failures end the
// process at panic level after the clean-up, and exhausted consume retries end it at fatal level.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "cmd/worker_parts.h"
#include "internal/app/server/ids_server.h"
#include "internal/utils/logger.h"
#include "testsupport/kafka_broker.h"
#include "testsupport/test_certs.h"

namespace ids::cmd {
namespace {

class WorkerRunDeathTest : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto& broker = testsupport::KafkaBroker::Ensure();
    ASSERT_TRUE(broker.ok()) << broker.error().message;
    bootstrap_ = broker->bootstrap;
  }

  std::shared_ptr<config::IdsConfig> Config() const {
    auto cfg = std::make_shared<config::IdsConfig>();
    cfg->KafkaBroker = bootstrap_;
    cfg->KafkaConsumerTimeout = 10000;
    cfg->KafkaConsumerGroupId = "worker-run-" + std::to_string(::getpid());
    cfg->KafkaHostTopic = "never-created-" + std::to_string(::getpid());
    cfg->KafkaConsumerRetry = 3;
    cfg->DruidUrl = "https://127.0.0.1:1";
    cfg->DruidCaPath = testsupport::GeneratedCerts().ca;
    return cfg;
  }

  // Runs a worker whose log goes to standard error, where the death test reads it.
  static void RunWorker(std::shared_ptr<const config::IdsConfig> cfg) {
    utils::InitLogger("INFO", STDERR_FILENO);
    server::WorkerParts parts = RealWorkerParts(*cfg, ProcessShared{});
    parts.pause = [](std::chrono::milliseconds d) { utils::Log().Info("pause %v ms", d.count()); };
    parts.defaultSite = [](const server::Pause&) { return std::string("site-1"); };
    utils::RunUntilPanic([&] {
      server::IdsServer worker(WorkerSettingsFrom(*cfg), std::move(parts));
      (void)worker.Run();
    });
  }

  std::string bootstrap_;
};

TEST_F(WorkerRunDeathTest, ExhaustedRetriesEndTheProcess) {
  EXPECT_EXIT(
      RunWorker(Config()), testing::ExitedWithCode(1),
      "Retrying remain: 3.*pause 1000 ms.*Retrying remain: 2.*pause 1000 ms.*Retrying remain: 1"
      ".*Max retry reached");
}

TEST_F(WorkerRunDeathTest, KafkaSetUpFailureIsAPanic) {
  auto cfg = Config();
  cfg->KafkaConsumerTimeout = 0;  // the client rejects it
  EXPECT_EXIT(RunWorker(cfg), testing::ExitedWithCode(2), "PANIC.*SetupKafka failed");
}

TEST_F(WorkerRunDeathTest, DruidSetUpFailureClosesKafkaFirst) {
  auto cfg = Config();
  cfg->DruidCaPath = "/nonexistent/ca.pem";
  EXPECT_EXIT(RunWorker(cfg), testing::ExitedWithCode(2),
              "PANIC.*Create druid access failed.*Closed consumer\\..*Closed producer\\.");
}

}  // namespace
}  // namespace ids::cmd
