#include "internal/app/server/ids_server.h"

#include <thread>

#include "internal/datautil/druid_access.h"
#include "internal/kafkautil/consumer_group.h"
#include "internal/kafkautil/producer.h"
#include "internal/service/sitelookup/site_lookup.h"
#include "internal/utils/logger.h"

namespace ids::server {
namespace {

using utils::Log;

// How long a stopping worker waits for its queued output to be delivered.
constexpr std::chrono::seconds kStopDeliveryLimit{30};

}  // namespace

WorkerHooks RealWorkerHooks() {
  return WorkerHooks{
      .now =
          [] { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); },
      .pause = nullptr,
      .defaultSiteLookup = [](const Pause& pause) { return sitelookup::GetDefaultSiteId(pause); },
  };
}

IdsServer::IdsServer(std::shared_ptr<const config::IdsConfig> cfg,
                     ttlcache::IpComputeTTLCache* cache, bool use_cache, WorkerHooks worker_hooks)
    : ipComputeCache(cache),
      useCache(use_cache && cache != nullptr),
      config(std::move(cfg)),
      kafkaConsumerRetry(config->KafkaConsumerRetry),
      hooks(std::move(worker_hooks)) {}

IdsServer::~IdsServer() = default;

Status IdsServer::setUpKafka() {
  const std::vector<std::string> brokers{config->KafkaBroker};
  const std::chrono::milliseconds delivery_timeout(config->KafkaProducerDeliveryTimeout);
  auto made_producer =
      kafkautil::NewKafkaProducer(brokers, kafkautil::ProducerOptions{
                                               .message_timeout = delivery_timeout,
                                               .max_in_flight = config->KafkaProducerMaxInFlight,
                                               .dead_letter_topic = config->KafkaDeadLetterTopic,
                                           });
  if (!made_producer.ok()) return made_producer.error();
  auto group = kafkautil::NewKafkaConsumerGroup(
      brokers, config->KafkaConsumerTimeout, config->KafkaConsumerGroupId,
      [this](const kafkautil::ConsumedRecord& record, const std::string& topic) {
        return processMessage(record, topic);
      },
      kafkautil::GroupOutput{.deadLetters = made_producer->get(),
                             .handOverWait = delivery_timeout});
  if (!group.ok()) return group.error();
  kafkaProducer = std::move(made_producer).value();
  producer = kafkaProducer.get();
  std::lock_guard<std::mutex> lock(stopLock);
  consumerGroup = std::move(group).value();
  if (stopRequested) consumerGroup->RequestStop();
  return {};
}

void IdsServer::cleanKafka() {
  // The consumer commits only what was delivered: give the output in flight its chance first.
  if (kafkaProducer != nullptr) {
    if (Status flushed = kafkaProducer->Flush(kStopDeliveryLimit); !flushed.ok()) {
      Log().Error("Error delivering queued ids events: %v", flushed.error());
    }
  }
  if (consumerGroup != nullptr) {
    if (Status closed = consumerGroup->Close(); !closed.ok()) {
      Log().Fatal("Failed to close consumer: %v", closed.error());
    }
    Log().Info("Closed consumer.");
  }
  if (kafkaProducer != nullptr) {
    if (Status closed = kafkaProducer->Close(); !closed.ok()) {
      Log().Fatal("Failed to close producer: %v", closed.error());
    }
    Log().Info("Closed producer.");
  }
}

void IdsServer::Stop() {
  std::lock_guard<std::mutex> lock(stopLock);
  stopRequested = true;
  stopSignal.notify_all();
  if (consumerGroup != nullptr) consumerGroup->RequestStop();
}

bool IdsServer::stopping() {
  std::lock_guard<std::mutex> lock(stopLock);
  return stopRequested;
}

void IdsServer::pauseUnlessStopping(std::chrono::seconds d) {
  if (hooks.pause) return hooks.pause(d);
  std::unique_lock<std::mutex> lock(stopLock);
  stopSignal.wait_for(lock, d, [this] { return stopRequested; });
}

void IdsServer::Run() {
  auto filter = filterhost::NewFilterHost();
  if (filter.ok()) {
    filterHost = std::move(filter).value();
  } else {
    Log().Warn("Error initiating filter host %v", filter.error());
  }
  {
    std::string site =
        hooks.defaultSiteLookup([this](std::chrono::seconds d) { pauseUnlessStopping(d); });
    std::lock_guard<std::mutex> lock(defaultSiteLock);
    defaultSiteId = std::move(site);
  }
  // Stopped while it had no clients yet: nothing to drain or close.
  if (stopping()) return;

  // From here on the Kafka clients are closed however Run ends, a panic included.
  struct CleanUp {
    IdsServer* worker;
    ~CleanUp() { worker->cleanKafka(); }
  } clean_up{this};

  if (Status kafka = setUpKafka(); !kafka.ok()) Log().Panic("SetupKafka failed: %v", kafka.error());
  auto druid =
      datautil::NewDruidAccess(config->DruidUrl, config->DruidEndpoint, config->DruidCaPath);
  if (!druid.ok()) Log().Panic("Create druid access failed: %v", druid.error());
  druidAccess = std::move(druid).value();

  const std::vector<std::string> topics{config->KafkaHostTopic};
  for (;;) {
    auto session = consumerGroup->Consume(topics);
    if (session.ok()) {
      // Stopped or closed: the clean-up delivers the output, then commits and leaves the group.
      if (*session != kafkautil::SessionEnd::kRebalance) break;
      kafkaConsumerRetry = config->KafkaConsumerRetry;
      continue;
    }
    Log().Error("Error starting consumer group: %v. Retrying remain: %v", session.error(),
                kafkaConsumerRetry);
    if (kafkaConsumerRetry-- == 1) {
      Log().Fatal("Error starting consumer group. Max retry reached: %v", session.error());
    }
    pauseUnlessStopping(std::chrono::seconds(1));
  }
}

}  // namespace ids::server
