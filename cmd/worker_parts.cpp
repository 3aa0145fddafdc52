/*
 * Turns one configuration into the plain settings and the maker functions from which a worker
 * builds its clients. The makers hold copies of the values they need, so they can run long after
 * this code has returned, and more than once: a worker that drops its clients calls them again for
 * fresh ones. The producer has to be made before the consumer group, whose maker takes the
 * finished sink, uses it for dead letters and asks it for its transactions. The cache, query
 * flights, message total and producer roster are passed on as plain pointers and stay owned by the
 * process.
 */
#include "cmd/worker_parts.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <utility>

#include "internal/datautil/druid_access.h"
#include "internal/datautil/druid_client.h"
#include "internal/service/sitelookup/site_lookup.h"
#include "internal/utils/aws_metadata/availability_zone.h"

namespace ids::cmd {

server::WorkerSettings WorkerSettingsFrom(const config::IdsConfig& config) {
  return server::WorkerSettings{
      .hostTopic = config.KafkaHostTopic,
      .consumerRetry = config.KafkaConsumerRetry,
      .converter = {.eventTimeToleranceSec = config.EventTimeToleranceInSec,
                    .batchLookups = config.DruidBatchLookups},
  };
}

// Adds up the limits of stages that follow one another, so a new wait on the stop path needs its
// own term here. With a delivery timeout of 5000 ms and the group's 5000 ms close, the sum is
// 10000 ms plus the Druid attempt and the purge; exactly-once adds the least transaction wait
// twice.
std::chrono::milliseconds StopBudget(const config::IdsConfig& config) {
  // In transactions a commit, or an abort after it failed, may each need their least wait past
  // the hand-over.
  const std::chrono::milliseconds transaction = config.KafkaProducerExactlyOnce
                                                    ? 2 * kafkautil::kTransactionLeastWait
                                                    : std::chrono::milliseconds(0);
  return std::chrono::milliseconds(config.KafkaProducerDeliveryTimeout) +
         datautil::kDruidAttemptTimeout + kGroupCloseWait + kafkautil::kProducerPurgeWait +
         transaction;
}

// The worker number is appended to a configured prefix too, because Kafka fences off the older of
// two producers that use one id. Numbers start at 0 in each process, so a configured prefix must
// differ between processes. Without one, group "ids" on host "pod-0" gives worker 2 the id
// "ids-pod-0-2".
std::string TransactionalId(const config::IdsConfig& config, uint32_t worker) {
  std::string prefix = config.KafkaProducerTransactionalIdPrefix;
  if (prefix.empty()) {
    std::array<char, 256> host{};
    // Passing one byte less than the zero-filled buffer holds keeps a terminator at its end even
    // when a long name is cut. On failure the host part is empty.
    if (::gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
    prefix = config.KafkaConsumerGroupId + "-" + host.data();
  }
  return prefix + "-" + std::to_string(worker);
}

server::WorkerParts RealWorkerParts(const config::IdsConfig& config, const ProcessShared& shared,
                                    health::WorkerHealth* health, uint32_t worker) {
  // The broker setting is one address, not split into a list.
  const std::vector<std::string> brokers{config.KafkaBroker};
  const kafkautil::KafkaTls tls{
      .enabled = config.KafkaSslEnabled,
      .keyFile = config.SslKeyFile,
      .certificateFile = config.SslCertificateFile,
      .truststoreFile = config.SslTruststoreFile,
  };
  // Used twice below, as the producer's message timeout and as the group's hand-over wait, so the
  // group waits as long as a record may take to be delivered or fail. StopBudget counts this same
  // setting once.
  const std::chrono::milliseconds delivery_timeout(config.KafkaProducerDeliveryTimeout);
  // The site service gets the same key, certificate and truststore files as Kafka, whether or not
  // TLS is enabled for Kafka.
  const sitelookup::LookupInputs sites{
      .service_name = config.SiteServiceName,
      .service_port = config.SiteServicePort,
      .base_path = config.SiteServiceBasePath,
      .key_file = config.SslKeyFile,
      .cert_file = config.SslCertificateFile,
      .truststore_file = config.SslTruststoreFile,
      .role_name = config.RestClientRoleName,
  };
  // The transactional id is worked out here, as the lambda is created, and not on each call. A
  // producer made again by the same worker therefore returns under the same id, which lets the
  // broker end a transaction its predecessor left open. It is empty when exactly-once is off.
  return server::WorkerParts{
      .filter = [path = config.FilterHostsFile] { return filterhost::NewFilterHostFromFile(path); },
      .defaultSite =
          [sites](const server::Pause& pause) {
            return sitelookup::GetDefaultSiteId(sites, pause);
          },
      .producer = [brokers, tls, delivery_timeout, config, roster = shared.producers,
                   transactional_id =
                       config.KafkaProducerExactlyOnce
                           ? TransactionalId(config, worker)
                           : std::string()]() -> Result<std::unique_ptr<kafkautil::RecordSink>> {
        // The settings wait borrows the consumer's timeout, so a change to that setting reaches
        // the producer as well.
        auto made = kafkautil::NewKafkaProducer(
            brokers, kafkautil::ProducerOptions{
                         .tls = tls,
                         .message_timeout = delivery_timeout,
                         .max_in_flight = config.KafkaProducerMaxInFlight,
                         .max_in_flight_bytes = config.KafkaProducerMaxInFlightBytes,
                         .dead_letter_topic = config.KafkaDeadLetterTopic,
                         .druid_topic = config.KafkaDruidTopic,
                         .settings_wait = std::chrono::milliseconds(config.KafkaConsumerTimeout),
                         .roster = roster,
                         .transactional_id = transactional_id,
                         .batching =
                             {
                                 .compression = config.KafkaProducerCompression,
                                 .linger = std::chrono::milliseconds(config.KafkaProducerLingerMs),
                                 .batch_bytes = config.KafkaProducerBatchSize,
                             },
                     });
        if (!made.ok()) return made.error();
        return std::unique_ptr<kafkautil::RecordSink>(std::move(made).value());
      },
      .consumerGroup = [brokers, tls, delivery_timeout, config, total = shared.messageTotal, health,
                        worker](kafkautil::messageProcessor processor, kafkautil::RecordSink& sink)
          -> Result<std::unique_ptr<kafkautil::RecordSource>> {
        // The group keeps a pointer to the sink, so the sink must outlive it. A negative
        // uncommitted limit becomes 0, since casting -1 to size_t would give a huge number, and
        // the commit interval is at least 1 ms. Static members of one group need distinct instance
        // ids, hence the worker suffix: "ids" becomes "ids-2" for worker 2, while an empty setting
        // stays empty.
        auto made = kafkautil::NewKafkaConsumerGroup(
            brokers, config.KafkaConsumerTimeout, config.KafkaConsumerGroupId, std::move(processor),
            kafkautil::GroupOptions{
                .tls = tls,
                .rackId =
                    [config] {
                      return aws_metadata::GetAvailabilityZone(config.AvailabilityZoneUrl,
                                                               config.RestClientRoleName);
                    },
                .druidTopic = config.KafkaDruidTopic,
                .deadLetters = &sink,
                .handOverWait = delivery_timeout,
                .closeWait = kGroupCloseWait,
                .maxUncommitted =
                    static_cast<size_t>(std::max<int64_t>(config.KafkaConsumerMaxUncommitted, 0)),
                .health = health,
                .messageTotal = total,
                .transactions = sink.Transactions(),
                .commitInterval = std::chrono::milliseconds(
                    std::max<int64_t>(config.KafkaProducerCommitInterval, 1)),
                .groupInstanceId =
                    config.KafkaConsumerGroupInstanceId.empty()
                        ? std::string()
                        : config.KafkaConsumerGroupInstanceId + "-" + std::to_string(worker),
            });
        if (!made.ok()) return made.error();
        return std::unique_ptr<kafkautil::RecordSource>(std::move(made).value());
      },
      .inventory = [config]() -> Result<std::unique_ptr<datautil::DBAccessInterface>> {
        // Negative limits become 0 before the cast, which would otherwise wrap them to huge
        // values. The process entry already refuses an answer limit of 0 or less; other callers of
        // this maker do not get that check.
        return datautil::NewDruidAccess(
            config.DruidUrl, config.DruidEndpoint, config.DruidCaPath,
            {.queryContextId = config.DruidQueryContextId,
             .limits = {
                 .max_answer_bytes =
                     static_cast<size_t>(std::max<int64_t>(config.DruidMaxAnswerBytes, 0)),
                 .max_retry_after =
                     std::chrono::milliseconds(std::max<int64_t>(config.DruidMaxRetryAfter, 0)),
             }});
      },
      .cache = shared.cache,
      .flights = shared.flights,
      .now = clock::WallSeconds,
      .pause = nullptr,
  };
}

}  // namespace ids::cmd
