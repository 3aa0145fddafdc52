#pragma once

// Process settings: a three-layer store (environment, YAML file, defaults) with case-insensitive
// dotted keys, the IdsConfig record built from it once at start-up, and a watcher that re-applies
// the log level when the file changes.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result/result.h"

namespace ids::config {

struct IdsConfig {
  std::string KafkaHostTopic;
  std::string KafkaDruidTopic;
  std::string KafkaBroker;
  int32_t KafkaConsumerTimeout = 0;
  std::string KafkaConsumerGroupId;
  int64_t KafkaConsumerRetry = 0;
  std::string SslKeyFile;
  std::string SslCertificateFile;
  std::string SslTruststoreFile;
  std::string DruidUrl;
  std::string DruidEndpoint;
  std::string DruidCaPath;
  std::string DruidQueryContextId;
  bool CacheEnabled = false;
  uint64_t CacheSize = 0;
  int64_t CacheTTL = 0;
  std::string LogLevel;
  uint32_t NumThread = 0;
  int64_t EventTimeToleranceInSec = 0;
  std::string SiteServiceName;
  std::string SiteServicePort;
  std::string SiteServiceBasePath;
  // Where records that can never be delivered or handled are copied; empty: nowhere.
  std::string KafkaDeadLetterTopic;
  // Output records one worker may hold unacknowledged.
  int64_t KafkaProducerMaxInFlight = 0;
  // Bytes of output records one worker may hold queued and unacknowledged.
  int64_t KafkaProducerMaxInFlightBytes = 0;
  // Milliseconds one delivery attempt may take before the record is queued again.
  int64_t KafkaProducerDeliveryTimeout = 0;
  // Codec of the output records' produce requests: none, gzip, snappy, lz4 or zstd.
  std::string KafkaProducerCompression = "none";
  // Milliseconds an output record may wait for others to share its produce request; 0: none.
  int64_t KafkaProducerLingerMs = 0;
  // Largest batch of output records in bytes; 0: as large as the output topics take.
  int64_t KafkaProducerBatchSize = 0;
  // Host records a partition may hold taken and not yet committable; 0: no bound.
  int64_t KafkaConsumerMaxUncommitted = 0;
  // Port of the admin endpoint (metrics, liveness, readiness); 0: no endpoint.
  int32_t AdminPort = 0;
  // Address the admin endpoint binds; 0.0.0.0 (the default) is every address.
  std::string AdminAddress;
  // Ask Druid for the addresses of a whole batch up front.
  bool DruidBatchLookups = false;
  // Seconds an address that no compute owned is answered from the cache; 0: asked every time.
  int64_t CacheUnknownTTL = 0;
  // Bytes each table of the address cache may hold; 0: no bound.
  uint64_t CacheMaxBytes = 0;
  // Bytes of one Druid answer, after decoding; a longer answer fails its query.
  int64_t DruidMaxAnswerBytes = 0;
  // Milliseconds a Druid Retry-After is honoured up to.
  int64_t DruidMaxRetryAfter = 0;
  // Workers missing the same address at once share one Druid query.
  bool DruidCoalesceLookups = false;
  // Whether the Kafka clients speak TLS; read strictly, since a typo would mean plain text.
  bool KafkaSslEnabled = false;
  // The host filter file.
  std::string FilterHostsFile;
  // The instance-metadata document that names the availability zone.
  std::string AvailabilityZoneUrl;
  // Role name that the in-cluster REST client claims in its requests.
  std::string RestClientRoleName;
  // Output records, dead letters and input offsets are committed together in Kafka transactions;
  // read strictly, like the TLS switch.
  bool KafkaProducerExactlyOnce = false;
  // Milliseconds a transaction stays open before it is committed.
  int64_t KafkaProducerCommitInterval = 0;
  // Worker i's transactional.id is "<prefix>-<i>"; unique per process. Empty: "<group id>-<host
  // name>", which a StatefulSet keeps across restarts.
  std::string KafkaProducerTransactionalIdPrefix;
  // Worker i's group.instance.id is "<id>-<i>" (static membership); empty: dynamic membership.
  std::string KafkaConsumerGroupInstanceId;

  bool operator==(const IdsConfig&) const = default;
};

class Settings;  // defined in settings.h

// The process-wide settings store.
Settings& Store();

// The defaults of the settings that have one.
void SetDefaults(Settings& store);

// Finds and reads the configuration file, turns on defaults, environment overrides and the
// watcher. An unreadable file ends the process (fatal "Not able to read config.").
void Load(std::string_view dir, std::string_view name);

// Builds the record from the store and makes it the current configuration. Fails, changing
// nothing, on a security setting that does not read as what it must be.
Result<IdsConfig> LoadConfig();

// The record that `store` gives, without making it current; fails as LoadConfig does.
Result<IdsConfig> ConfigFrom(const Settings& store);

// The record LoadConfig built last (an empty record before that). Never changes afterwards.
std::shared_ptr<const IdsConfig> CurrentConfig();

}  // namespace ids::config
