#pragma once

// What the end-to-end tests share: the service's configuration file, alert batches, reading and
// writing topics of the local broker, and a fixture with the stand-ins that the service calls
// (the sites service with mutual TLS and Druid with a small compute inventory).

#include <gtest/gtest.h>
#include <librdkafka/rdkafkacpp.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result/result.h"
#include "ids_event.pb.h"
#include "test/e2e/service_process.h"
#include "testsupport/druid_standin.h"
#include "testsupport/http_server.h"
#include "testsupport/kafka_broker.h"
#include "testsupport/temp_dir.h"

namespace ids::e2e {

using testsupport::KafkaProperties;

// Site of the batches that carry one, and its owners in the inventory.
inline constexpr uint64_t kSiteLeft = 0x3c1f0b628d7e4a5bULL;
inline constexpr uint64_t kSiteRight = 0x9f216e0d4c7a9b13ULL;
inline constexpr char kSite[] = "3c1f0b62-8d7e-4a5b-9f21-6e0d4c7a9b13";
// The site that the sites stand-in names first.
inline constexpr char kDefaultSite[] = "site-default";
// Transport node of most batches.
inline constexpr uint64_t kNodeLeft = 0x0123456789abcdefULL;
inline constexpr uint64_t kNodeRight = 0xfedcba9876543210ULL;
inline constexpr char kNode[] = "01234567-89ab-cdef-fedc-ba9876543210";
// A past alert time (2025-06-15T15:06:40Z), inside every inventory interval.
inline constexpr uint64_t kAlertTime = 1750000000;

inline constexpr std::chrono::seconds kStopTimeout{30};
// Part of the line that the service writes for each host record it has handled.
inline constexpr char kProcessedLine[] = "events in current msg";

// The settings that the tests vary; everything else of the file is fixed.
struct ServiceConfig {
  std::string broker;
  std::string host_topic;
  std::string druid_topic;
  std::string group_id;
  int64_t retry = 3;
  uint32_t num_thread = 1;
  bool ssl_enabled = false;
  std::string ssl_key;
  std::string ssl_cert;
  std::string ssl_truststore;
  std::string druid_url;
  std::string druid_ca;
  bool cache_enabled = true;
  int64_t tolerance_sec = 60;
  std::string site_port;
  // Transport nodes of the host-filter file; the file holds null when absent.
  std::optional<std::vector<std::string>> filter_hosts;
  // Left out of the file when empty or absent, so that the service's defaults apply.
  std::string dead_letter_topic;
  std::optional<int64_t> max_in_flight;
  std::optional<int64_t> delivery_timeout_ms;
  std::optional<int64_t> druid_max_retry_after_ms;
  uint16_t admin_port = 0;  // 0: no admin endpoint
  // Transactions into the druid topic; the settings after it are left out when empty or absent.
  bool exactly_once = false;
  std::optional<int64_t> commit_interval_ms;
  std::string transactional_id_prefix;
  std::string group_instance_id;
};

std::string ConfigYaml(const ServiceConfig& config);

// The compute inventory that the tests' Druid serves.
std::vector<testsupport::InventoryRow> StandinInventory();

// Free loopback ports, all bound at once so that they differ, then released for their user.
std::vector<uint16_t> FreePorts(int count);

void SetUuid(UuidMsg* msg, uint64_t left, uint64_t right);
void SetIp(IpAddressMsg* msg, const std::string& text);  // IPv4 or IPv6 text
// Appends an alert with the two addresses and the time.
EventInfo* AddAlert(EventInfoMsg& batch, const std::string& src, const std::string& dst,
                    uint64_t time);
// A batch of `count` alerts with the signature ids first, first + 1, ...: site kSite, transport
// node kNode, edge IDS, from 10.1.0.11 to 10.1.0.21 at kAlertTime.
EventInfoMsg NumberedBatch(uint32_t first, uint32_t count);
// The signature ids of `first` .. `first + count - 1`.
std::vector<uint32_t> IdRange(uint32_t first, uint32_t count);

// The "signatureId" of every output record, in order; an error for a record that is no JSON
// object with that key.
Result<std::vector<uint32_t>> SignatureIds(const std::vector<std::string>& records);

struct TopicRecord {
  int32_t partition = 0;
  int64_t offset = 0;
  std::optional<std::string> key;
  std::vector<std::pair<std::string, std::string>> headers;  // in record order
  std::string value;
};
// The value of the header `name`; absent when the record has none or several of that name.
std::optional<std::string> Header(const TopicRecord& record, std::string_view name);

// Every record of `topic` up to its current end, ordered by partition and offset.
// A name part no other call of this process or another one makes.
std::string Unique();
// A client configuration with `properties` set.
Result<std::unique_ptr<RdKafka::Conf>> MakeConf(const KafkaProperties& properties);

Result<std::vector<TopicRecord>> ReadTopic(const KafkaProperties& properties,
                                           const std::string& topic,
                                           std::chrono::milliseconds timeout);
std::vector<std::string> Values(const std::vector<TopicRecord>& records);

// The signature ids of every output record of `topic`, sorted; a failure to read them fails the
// test.
std::vector<uint32_t> OutputIds(const testsupport::KafkaBroker& broker, const std::string& topic);

// How often each signature id is in `topic`.
std::map<uint32_t, int> IdCounts(const testsupport::KafkaBroker& broker, const std::string& topic);
// Writes each value to the partition paired with it, in order, and waits for every delivery.
Status ProduceToPartitions(const KafkaProperties& properties, const std::string& topic,
                           const std::vector<std::pair<int32_t, std::string>>& values,
                           std::chrono::milliseconds timeout);

// The batches of a back-log: batch b holds the signature ids 1 + b * alerts onwards and goes to
// partition b % partitions, so every partition gets batches / partitions records.
std::vector<std::pair<int32_t, std::string>> Backlog(uint32_t batches, uint32_t alerts,
                                                     int partitions);

// Host input written while the service runs, in batches of the ids that come next, spread over
// the partitions in turn. Kept a number of records ahead of the service, so that a back-log is
// there however fast this build is, and a last run has little left to drain.
class Feed {
 public:
  Feed(const testsupport::KafkaBroker& broker, std::string topic, int partitions, uint32_t alerts);

  // Writes batches until `lead` records wait beyond the `handled` ones.
  Status TopUp(int64_t handled, int64_t lead);

  uint32_t Alerts() const { return static_cast<uint32_t>(written_ * alerts_); }
  // The end offset of each partition.
  const std::map<int32_t, int64_t>& Ends() const { return ends_; }

 private:
  const testsupport::KafkaBroker& broker_;
  std::string topic_;
  int partitions_;
  uint32_t alerts_;
  int64_t written_ = 0;
  std::map<int32_t, int64_t> ends_;
};

// Checks that every one of the ids 1 .. `count` came out and nothing else did; gives back how
// many records were repeats.
int64_t ExpectAllOnceOrMore(const std::map<uint32_t, int>& counts, uint32_t count);

// The committed offset of each partition of `topic` for `group` (-1001 when it has none).
Result<std::map<int32_t, int64_t>> CommittedOffsets(const KafkaProperties& properties,
                                                    const std::string& group,
                                                    const std::string& topic, int partitions,
                                                    std::chrono::milliseconds timeout);

// Waits until the group of `config` has committed `ends` on its host topic: each of these offsets
// is only committed once the output of every record before it is on the broker.
bool AwaitCommitted(const testsupport::KafkaBroker& broker, const ServiceConfig& config,
                    const std::map<int32_t, int64_t>& ends, std::chrono::milliseconds timeout);
// A parsed "Message topic:... partition:P offset:O. Total:T" line.
struct ReceivedLine {
  int32_t partition = 0;
  int64_t offset = 0;
  uint64_t total = 0;
};
std::vector<ReceivedLine> Received(ServiceProcess& process);
// The partitions of each "Setup consuming session claim" line for `topic`, in order.
std::vector<std::vector<int32_t>> SetupClaims(ServiceProcess& process, const std::string& topic);

// The peak resident memory of `pid` in KiB (VmHWM), 0 when unreadable.
int64_t PeakResidentKib(pid_t pid);

// The answer to one plain HTTP request.
struct HttpAnswer {
  int status = 0;
  std::string body;
};
// A loopback connection to `port` that sends and reads raw bytes, with 10 s time-outs.
class Socket {
 public:
  explicit Socket(uint16_t port);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool Connected() const { return connected_; }
  // Sends what it can; the peer may close early.
  void Send(const std::string& data);
  std::string ReadAll();

 private:
  int fd_;
  bool connected_ = false;
};
// One GET of `target` from 127.0.0.1:`port` on a connection of its own; nothing when no
// connection or no answer.
std::optional<HttpAnswer> HttpGet(uint16_t port, const std::string& target);

// A single-node broker in a directory of its own, driven by kafka.sh, for tests that stop or
// freeze it without disturbing the shared one, or that need settings of their own
// (auto.create.topics.enable, say). Stopped when it goes.
class OwnBroker {
 public:
  explicit OwnBroker(std::map<std::string, std::string> settings = {});
  ~OwnBroker();
  OwnBroker(const OwnBroker&) = delete;
  OwnBroker& operator=(const OwnBroker&) = delete;

  Status Start();
  Status Stop();
  // SIGSTOP and SIGCONT: a paused broker keeps its connections open but answers nothing, which
  // is what a hung or overloaded broker looks like to its clients.
  Status Pause();
  Status Resume();

  testsupport::KafkaBroker Addresses() const;

 private:
  Status Run(const std::string& args);
  Status Signal(int signal);

  testsupport::TempDir dir_;  // first, so that it outlives the broker
  std::vector<uint16_t> ports_;
  std::map<std::string, std::string> settings_;
  bool paused_ = false;
};

// Per test: fresh topics and group, the stand-ins, and the service processes it starts. After a
// failure the output of every process is printed.
class ServiceTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Fresh topics with these partition counts and a fresh group, on `broker` (the shared one when
  // null).
  Result<ServiceConfig> NewConfig(int host_partitions, int druid_partitions,
                                  const testsupport::KafkaBroker* broker = nullptr);
  // Writes the configuration (directory `name`) and starts the service; null after a failure,
  // which is recorded.
  ServiceProcess* Start(const ServiceConfig& config, const std::string& name);

  const testsupport::KafkaBroker& Broker() const { return *broker_; }
  Status Produce(const std::string& topic, const std::vector<std::string>& values);
  // Waits for `count` output records of `topic`: they are read by a fresh group, so this also
  // works while the service is still running.
  Result<std::vector<std::string>> AwaitOutput(const std::string& topic, std::size_t count);

  const testsupport::KafkaBroker* broker_ = nullptr;
  testsupport::TempDir dir_;
  std::string trust_bundle_;  // CAs of the broker and of the stand-ins' certificates
  std::unique_ptr<testsupport::HttpServer> sites_;
  std::unique_ptr<testsupport::DruidStandin> druid_;
  std::vector<std::unique_ptr<ServiceProcess>> processes_;
};

}  // namespace ids::e2e
