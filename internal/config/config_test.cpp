/*
 * Takes the process-wide configuration through its whole life in one test: empty record, load from
 * file, environment and defaults, a good edit, a broken edit, and refused settings. These steps
 * share the store, the current record, the logger and the metrics, so each builds on the state the
 * one before left, and their order matters. The watcher works on its own thread, so the effects of
 * an edit are polled for. Start-up failures end the process and are therefore tested in child
 * processes.
 */
#include "internal/config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "internal/config/settings.h"
#include "internal/config/test_util.h"
#include "internal/metrics/service_metrics.h"
#include "internal/utils/logger.h"

namespace ids::config {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The scalars are spelled in unusual ways on purpose of the expected record: '010' is read as
// octal 8, '0x3c' as 60, 300.0 as 300 and enabled: 1 as true. Settings missing here, such as
// cache.maxBytes, must come from the defaults. The two parameters are what an edit changes: one
// setting that is applied live and one that is not.
std::string ConfigYaml(const std::string& level, const std::string& druid_topic) {
  return "kafka:\n"
         "  topics:\n"
         "    hostTopic: ids-host\n"
         "    druidTopic: " +
         druid_topic +
         "\n"
         "    deadLetterTopic: ids-dead\n"
         "  producer:\n"
         "    maxInFlight: 500\n"
         "    exactlyOnce: true\n"
         "    commitInterval: 250\n"
         "    transactionalIdPrefix: ids-a\n"
         "    lingerMs: 5\n"
         "    batchSize: 262144\n"
         "  broker: file-broker:9092\n"
         "  consumer:\n"
         "    timeout: '010'\n"
         "    groupId: ids-group\n"
         "    retry: 5\n"
         "    groupInstanceId: ids-pod-0\n"
         "  sslKeyFile: /certs/client.key\n"
         "  sslCertificateFile: /certs/client.crt\n"
         "  sslTruststoreFile: /certs/ca.crt\n"
         "  sslEnabled: true\n"
         "druid:\n"
         "  url: https://druid:8281\n"
         "  endpoint: /druid/v2\n"
         "  caPath: /certs/druid-ca.crt\n"
         "  queryContextId: ids-query\n"
         "  batchLookups: true\n"
         "  maxRetryAfter: 5000\n"
         "  coalesceLookups: true\n"
         "cache:\n"
         "  enabled: 1\n"
         "  size: 100000\n"
         "  ttl: 300.0\n"
         "  unknownTtl: 60\n"
         "log:\n"
         "  level: " +
         level +
         "\n"
         "server:\n"
         "  numThread: 4\n"
         "  eventTimeToleranceInSec: '0x3c'\n"
         "  adminPort: 9464\n"
         "siteService:\n"
         "  serviceName: sites.default.svc\n"
         "  port: 8443\n"
         "  basePath: /api/v1\n";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The condition is tested before the deadline, so it runs at least once even if the thread was
// held up for longer than five seconds.
bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(ConfigTest, LoadConfigFillsTheRecordAndOnlyTheLogLevelFollowsChanges) {
  // Holds only while nothing in this process has called LoadConfig successfully.
  EXPECT_EQ(*CurrentConfig(), IdsConfig{});

  TempDir dir;
  TempDir log_dir;
  dir.Write("ids_config.yaml", ConfigYaml("DEBUG", "ids-druid"));
  // The environment name is the key in upper case with its dot kept. It must win over the file's
  // file-broker:9092.
  ScopedEnv broker("KAFKA.BROKER", "env-broker:9093");
  const std::string log_path = log_dir.File("log.txt");
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(log_fd, 0);
  utils::InitLogger("INFO", log_fd);

  Load(dir.Path().string(), "ids_config");
  // Expected result of all three layers: the broker from the environment, most values from the
  // file, the rest from SetDefaults, such as 64 << 20 for the 67108864 in-flight bytes. The
  // availability zone URL is in none of them and stays empty. Designated initialisers must follow
  // the order of the fields in IdsConfig.
  const IdsConfig want{
      .KafkaHostTopic = "ids-host",
      .KafkaDruidTopic = "ids-druid",
      .KafkaBroker = "env-broker:9093",
      .KafkaConsumerTimeout = 8,
      .KafkaConsumerGroupId = "ids-group",
      .KafkaConsumerRetry = 5,
      .SslKeyFile = "/certs/client.key",
      .SslCertificateFile = "/certs/client.crt",
      .SslTruststoreFile = "/certs/ca.crt",
      .DruidUrl = "https://druid:8281",
      .DruidEndpoint = "/druid/v2",
      .DruidCaPath = "/certs/druid-ca.crt",
      .DruidQueryContextId = "ids-query",
      .CacheEnabled = true,
      .CacheSize = 100000,
      .CacheTTL = 300,
      .LogLevel = "DEBUG",
      .NumThread = 4,
      .EventTimeToleranceInSec = 60,
      .SiteServiceName = "sites.default.svc",
      .SiteServicePort = "8443",
      .SiteServiceBasePath = "/api/v1",
      .KafkaDeadLetterTopic = "ids-dead",
      .KafkaProducerMaxInFlight = 500,
      .KafkaProducerMaxInFlightBytes = 64 << 20,
      .KafkaProducerDeliveryTimeout = 30000,
      .KafkaProducerCompression = "none",
      .KafkaProducerLingerMs = 5,
      .KafkaProducerBatchSize = 262144,
      .KafkaConsumerMaxUncommitted = 10000,
      .AdminPort = 9464,
      .AdminAddress = "0.0.0.0",
      .DruidBatchLookups = true,
      .CacheUnknownTTL = 60,
      .CacheMaxBytes = 256 << 20,
      .DruidMaxAnswerBytes = 16777216,
      .DruidMaxRetryAfter = 5000,
      .DruidCoalesceLookups = true,
      .KafkaSslEnabled = true,
      .FilterHostsFile = "/filter_hosts.json",
      .AvailabilityZoneUrl = "",
      .RestClientRoleName = "ids-server",
      .KafkaProducerExactlyOnce = true,
      .KafkaProducerCommitInterval = 250,
      .KafkaProducerTransactionalIdPrefix = "ids-a",
      .KafkaConsumerGroupInstanceId = "ids-pod-0",
  };
  auto loaded = LoadConfig();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(*loaded, want);
  EXPECT_EQ(*CurrentConfig(), want);
  EXPECT_NE(ReadAll(log_path).find("Config file loaded: " + dir.Path().string() + "/ids_config"),
            std::string::npos);

  // The counters belong to the whole process, so the checks compare against these starting values.
  const uint64_t reloads = metrics::Service().configReloads.Value();
  const uint64_t failures = metrics::Service().configReloadFailures.Value();
  dir.Write("ids_config.yaml", ConfigYaml("ERROR", "new-druid"));
  // The reload callback sets the log level last. Once the new threshold shows, the store has been
  // read again and the reload already counted, so the checks below need no waiting of their own.
  ASSERT_TRUE(Eventually([] { return utils::Log().Threshold() == utils::Level::Error; }));
  EXPECT_NE(ReadAll(log_path).find("Setting log level to: error"), std::string::npos);
  EXPECT_EQ(Store().GetString("kafka.topics.druidTopic"), "new-druid");
  // The store follows the file, but the record is a snapshot that only another successful
  // LoadConfig replaces.
  EXPECT_EQ(CurrentConfig()->KafkaDruidTopic, "ids-druid");
  EXPECT_EQ(metrics::Service().configReloads.Value(), reloads + 1);
  EXPECT_EQ(metrics::Service().configReloadFailures.Value(), failures);

  // A broken edit is logged with the parser's reason, counted apart, and changes nothing.
  dir.Write("ids_config.yaml", "log: [unclosed\n");
  ASSERT_TRUE(
      Eventually([&] { return metrics::Service().configReloadFailures.Value() > failures; }));
  const std::string log = ReadAll(log_path);
  const auto failed = log.find("Configuration reload failed, keeping the previous settings: " +
                               dir.File("ids_config.yaml") + ": ");
  ASSERT_NE(failed, std::string::npos) << log;
  // Start of the log line that holds the message. If no newline comes before it, rfind gives npos
  // and adding 1 wraps to 0, the start of the log.
  const auto line = log.rfind('\n', failed) + 1;
  EXPECT_NE(log.substr(line, failed - line).find("ERROR"), std::string::npos) << log;
  EXPECT_NE(log.find("line", failed), std::string::npos) << "no reason given: " << log;
  EXPECT_EQ(metrics::Service().configReloads.Value(), reloads + 1);
  EXPECT_EQ(Store().GetString("kafka.topics.druidTopic"), "new-druid");
  // The broken file names no level, so the threshold must still be the one from the last good
  // edit.
  EXPECT_EQ(utils::Log().Threshold(), utils::Level::Error);
  // The process-wide watcher would otherwise outlive the test as a leaked thread.
  Store().StopWatching();

  // A setting that reads as something else than it says, or that no client could be made with,
  // fails the load and leaves the record as it was: a switch that reads as no boolean (a typo in
  // the exactly-once switch must not quietly mean at-least-once), a codec the client does not
  // know, a linger or batch size beyond the client's bounds.
  const struct {
    // Environment name of the setting; it overrides the valid value in the file for one round.
    const char* key;
    const char* value;
    // The whole error text, compared exactly. The numeric cases sit one step outside their range,
    // such as 2147483648 against a limit of 2147483647.
    const char* message;
  } refusals[] = {
      {"KAFKA.SSLENABLED", "yes", "kafka.sslEnabled is \"yes\", not a boolean (true or false)"},
      {"KAFKA.PRODUCER.EXACTLYONCE", "on",
       "kafka.producer.exactlyOnce is \"on\", not a boolean (true or false)"},
      {"KAFKA.PRODUCER.COMPRESSION", "LZ4 ",
       "kafka.producer.compression is \"LZ4 \", not a codec (none, gzip, snappy, lz4 or zstd)"},
      {"KAFKA.PRODUCER.LINGERMS", "-1", "kafka.producer.lingerMs is -1, not between 0 and 900000"},
      {"KAFKA.PRODUCER.LINGERMS", "900001",
       "kafka.producer.lingerMs is 900001, not between 0 and 900000"},
      {"KAFKA.PRODUCER.BATCHSIZE", "-1",
       "kafka.producer.batchSize is -1, not between 0 and 2147483647"},
      {"KAFKA.PRODUCER.BATCHSIZE", "2147483648",
       "kafka.producer.batchSize is 2147483648, not between 0 and 2147483647"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(std::string(r.key) + "=" + r.value);
    // Each override must be gone before the next round: ConfigFrom checks kafka.sslEnabled first,
    // so a leftover "yes" would hide every later refusal behind its own message.
    ScopedEnv bad(r.key, r.value);
    auto refused = LoadConfig();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, r.message);
    // The store already holds new-druid from the edit, so equality with the old record shows that
    // the failed load published nothing.
    EXPECT_EQ(*CurrentConfig(), want);
  }
}

// GoogleTest runs suites whose names end in DeathTest before the others, so this one precedes the
// test above. Load runs only in the child processes and leaves this process's store and record
// untouched.
TEST(ConfigDeathTest, UnreadableConfigurationEndsTheProcess) {
  const struct {
    const char* label;
    const char* content;  // nullptr: no file at all
  } cases[] = {
      {"no file", nullptr},
      {"invalid YAML", "kafka: [unclosed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    if (c.content != nullptr) dir.Write("ids_config.yaml", c.content);
    // The child logs to stderr because that is the stream the pattern is matched against. The
    // message matters as well as the code: Load also exits with 1 when the watcher cannot be
    // created, but then says nothing.
    EXPECT_EXIT(
        {
          utils::InitLogger("INFO", STDERR_FILENO);
          Load(dir.Path().string(), "ids_config");
        },
        ::testing::ExitedWithCode(1), "Not able to read config\\.");
  }
}

}  // namespace
}  // namespace ids::config
