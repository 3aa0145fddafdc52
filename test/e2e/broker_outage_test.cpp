// A broker that goes away while the service runs and comes back: the service rides it out and
// handles what arrives afterwards. The broker is this test's own, so stopping it disturbs no one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "test/e2e/e2e_support.h"

namespace ids::e2e {
namespace {

using testing::ElementsAre;
using testing::SizeIs;

constexpr std::chrono::seconds kWait{30};

// Free loopback ports, all bound at once so that they differ, then released for the broker.
std::vector<uint16_t> FreePorts(int count) {
  std::vector<int> fds;
  std::vector<uint16_t> ports;
  for (int i = 0; i < count; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no free port";
    }
    fds.push_back(fd);
    ports.push_back(ntohs(addr.sin_port));
  }
  for (int fd : fds) close(fd);
  return ports;
}

// A single-node broker in a directory of its own, driven by kafka.sh; stopped when it goes.
class OwnBroker {
 public:
  OwnBroker() : ports_(FreePorts(3)) {}
  ~OwnBroker() { static_cast<void>(Stop()); }
  OwnBroker(const OwnBroker&) = delete;
  OwnBroker& operator=(const OwnBroker&) = delete;

  Status Start() {
    return Run("start --dir '" + dir_.Path().string() + "' --port " + std::to_string(ports_[0]) +
               " --tls-port " + std::to_string(ports_[1]) + " --controller-port " +
               std::to_string(ports_[2]));
  }
  Status Stop() { return Run("stop --dir '" + dir_.Path().string() + "'"); }

  testsupport::KafkaBroker Addresses() const {
    return {
        .bootstrap = "127.0.0.1:" + std::to_string(ports_[0]),
        .tls_bootstrap = "127.0.0.1:" + std::to_string(ports_[1]),
        .ca = dir_.File("certs/ca.pem"),
        .client_cert = dir_.File("certs/client.pem"),
        .client_key = dir_.File("certs/client.key"),
    };
  }

 private:
  Status Run(const std::string& args) {
    const std::string command =
        "'" IDS_KAFKA_SCRIPT "' " + args + " >>'" + dir_.File("kafka-sh.log") + "' 2>&1";
    int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return Error{command + " failed with status " + std::to_string(status)};
    }
    return Status::Ok();
  }

  testsupport::TempDir dir_;  // first, so that it outlives the broker
  std::vector<uint16_t> ports_;
};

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
