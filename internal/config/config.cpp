#include "internal/config/config.h"

#include <atomic>
#include <cstdlib>

#include "internal/config/settings.h"
#include "internal/metrics/service_metrics.h"
#include "internal/utils/logger.h"

namespace ids::config {

namespace {

std::atomic<std::shared_ptr<const IdsConfig>>& Current() {
  // Never destroyed: workers may read it until the process ends.
  static auto* const current =
      new std::atomic<std::shared_ptr<const IdsConfig>>(std::make_shared<const IdsConfig>());
  return *current;
}

// The codecs of the Kafka protocol; a typo would otherwise surface only when the producer is made.
bool IsCompressionCodec(std::string_view name) {
  for (std::string_view codec : {"none", "gzip", "snappy", "lz4", "zstd"}) {
    if (name == codec) return true;
  }
  return false;
}

}  // namespace

Settings& Store() {
  // Never destroyed: the watcher thread uses the store until the process ends.
  static auto* const store = new Settings();
  return *store;
}

void SetDefaults(Settings& store) {
  store.SetDefault("FILTER_HOSTS_FILE", "/filter_hosts.json");
  // Role name that the in-cluster REST client claims in its requests.
  store.SetDefault("restClient.roleName", "ids-server");
  // Enough to keep a worker at full speed against a local broker's acknowledgement delay; a
  // worker then stays near 100 MB resident (10000: near 75 MB, at about a fifth less speed).
  store.SetDefault("kafka.producer.maxInFlight", "30000");
  // Well above a full in-flight count of ordinary records (about 1.3 KB each), and some 25 of the
  // largest output records a host record can make (about 2.4 MB each).
  store.SetDefault("kafka.producer.maxInFlightBytes", "67108864");
  store.SetDefault("kafka.producer.deliveryTimeout", "30000");
  store.SetDefault("kafka.producer.compression", "none");
  // Each record is sent as soon as the client can.
  store.SetDefault("kafka.producer.lingerMs", "0");
  store.SetDefault("kafka.producer.batchSize", "0");
  store.SetDefault("kafka.consumer.maxUncommitted", "10000");
  store.SetDefault("kafka.producer.exactlyOnce", "false");
  store.SetDefault("kafka.producer.commitInterval", "1000");
  store.SetDefault("server.adminAddress", "0.0.0.0");
  // About 700,000 IPv4 entries: far more than a site's addresses, far less than memory.
  store.SetDefault("cache.maxBytes", "268435456");
  store.SetDefault("druid.maxAnswerBytes", "16777216");
  store.SetDefault("druid.maxRetryAfter", "10000");
}

void Load(std::string_view dir, std::string_view name) {
  Settings& store = Store();
  store.SetConfigLocation(dir, name);
  if (!store.ReadInConfig().ok()) utils::Log().Fatal("Not able to read config.");
  utils::Log().Info("Config file loaded: %v/%v", dir, name);
  SetDefaults(store);
  store.AutomaticEnv();
  Status watching = store.WatchConfig([](const Status& read) {
    if (!read.ok()) {
      utils::Log().Error(metrics::Service().configReloadFailures,
                         "Configuration reload failed, keeping the previous settings: %v",
                         read.error());
      return;
    }
    metrics::Service().configReloads.Inc();
    utils::SetLogLevel(Store().GetString("log.level"));
  });
  // A watcher that cannot even be created (e.g. the inotify instance limit) ends the process
  // without a message.
  if (!watching.ok()) std::_Exit(1);
}

Result<IdsConfig> LoadConfig() {
  Result<IdsConfig> c = ConfigFrom(Store());
  if (c.ok()) Current().store(std::make_shared<const IdsConfig>(*c));
  return c;
}

Result<IdsConfig> ConfigFrom(const Settings& s) {
  IdsConfig c;
  Result<bool> ssl = s.GetStrictBool("kafka.sslEnabled");
  if (!ssl.ok()) return ssl.error();
  c.KafkaSslEnabled = *ssl;
  Result<bool> exactly_once = s.GetStrictBool("kafka.producer.exactlyOnce");
  if (!exactly_once.ok()) return exactly_once.error();
  c.KafkaProducerExactlyOnce = *exactly_once;
  c.KafkaHostTopic = s.GetString("kafka.topics.hostTopic");
  c.KafkaDruidTopic = s.GetString("kafka.topics.druidTopic");
  c.KafkaBroker = s.GetString("kafka.broker");
  c.KafkaConsumerTimeout = s.GetInt32("kafka.consumer.timeout");
  c.KafkaConsumerGroupId = s.GetString("kafka.consumer.groupId");
  c.KafkaConsumerRetry = s.GetInt64("kafka.consumer.retry");
  c.SslKeyFile = s.GetString("kafka.sslKeyFile");
  c.SslCertificateFile = s.GetString("kafka.sslCertificateFile");
  c.SslTruststoreFile = s.GetString("kafka.sslTruststoreFile");
  c.DruidUrl = s.GetString("druid.url");
  c.DruidEndpoint = s.GetString("druid.endpoint");
  c.DruidCaPath = s.GetString("druid.caPath");
  c.DruidQueryContextId = s.GetString("druid.queryContextId");
  c.CacheEnabled = s.GetBool("cache.enabled");
  c.CacheSize = s.GetUint64("cache.size");
  c.CacheTTL = s.GetInt64("cache.ttl");
  c.LogLevel = s.GetString("log.level");
  c.NumThread = s.GetUint32("server.numThread");
  c.EventTimeToleranceInSec = s.GetInt64("server.eventTimeToleranceInSec");
  c.SiteServiceName = s.GetString("siteService.serviceName");
  c.SiteServicePort = s.GetString("siteService.port");
  c.SiteServiceBasePath = s.GetString("siteService.basePath");
  c.KafkaDeadLetterTopic = s.GetString("kafka.topics.deadLetterTopic");
  c.KafkaProducerMaxInFlight = s.GetInt64("kafka.producer.maxInFlight");
  c.KafkaProducerMaxInFlightBytes = s.GetInt64("kafka.producer.maxInFlightBytes");
  c.KafkaProducerDeliveryTimeout = s.GetInt64("kafka.producer.deliveryTimeout");
  c.KafkaProducerCompression = s.GetString("kafka.producer.compression");
  if (!IsCompressionCodec(c.KafkaProducerCompression)) {
    return Error{"kafka.producer.compression is \"" + c.KafkaProducerCompression +
                 "\", not a codec (none, gzip, snappy, lz4 or zstd)"};
  }
  // The client's own bounds; beyond them no producer could be made, and no worker would start.
  c.KafkaProducerLingerMs = s.GetInt64("kafka.producer.lingerMs");
  if (c.KafkaProducerLingerMs < 0 || c.KafkaProducerLingerMs > 900000) {
    return Error{"kafka.producer.lingerMs is " + std::to_string(c.KafkaProducerLingerMs) +
                 ", not between 0 and 900000"};
  }
  c.KafkaProducerBatchSize = s.GetInt64("kafka.producer.batchSize");
  if (c.KafkaProducerBatchSize < 0 || c.KafkaProducerBatchSize > 2147483647) {
    return Error{"kafka.producer.batchSize is " + std::to_string(c.KafkaProducerBatchSize) +
                 ", not between 0 and 2147483647"};
  }
  c.KafkaConsumerMaxUncommitted = s.GetInt64("kafka.consumer.maxUncommitted");
  c.AdminPort = s.GetInt32("server.adminPort");
  c.AdminAddress = s.GetString("server.adminAddress");
  c.DruidBatchLookups = s.GetBool("druid.batchLookups");
  c.CacheUnknownTTL = s.GetInt64("cache.unknownTtl");
  c.CacheMaxBytes = s.GetUint64("cache.maxBytes");
  c.DruidMaxAnswerBytes = s.GetInt64("druid.maxAnswerBytes");
  c.DruidMaxRetryAfter = s.GetInt64("druid.maxRetryAfter");
  c.DruidCoalesceLookups = s.GetBool("druid.coalesceLookups");
  c.FilterHostsFile = s.GetString("FILTER_HOSTS_FILE");
  c.AvailabilityZoneUrl = s.GetString("aws.availabilityZone.url");
  c.RestClientRoleName = s.GetString("restClient.roleName");
  c.KafkaProducerCommitInterval = s.GetInt64("kafka.producer.commitInterval");
  c.KafkaProducerTransactionalIdPrefix = s.GetString("kafka.producer.transactionalIdPrefix");
  c.KafkaConsumerGroupInstanceId = s.GetString("kafka.consumer.groupInstanceId");
  return c;
}

std::shared_ptr<const IdsConfig> CurrentConfig() { return Current().load(); }

}  // namespace ids::config
