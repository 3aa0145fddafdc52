#include "internal/app/server/ids_server.h"

#include "internal/metrics/service_metrics.h"
#include "internal/utils/logger.h"

namespace ids::server {
namespace {

using utils::Log;

}  // namespace

IdsServer::IdsServer(WorkerSettings given_settings, WorkerParts given_parts)
    : settings(std::move(given_settings)),
      parts(std::move(given_parts)),
      kafkaConsumerRetry(settings.consumerRetry),
      defaultSite([this] {
        return parts.defaultSite([this](std::chrono::milliseconds d) { pauseUnlessStopping(d); });
      }) {}

IdsServer::~IdsServer() = default;

Status IdsServer::processMessage(const kafkautil::ConsumedRecord& record,
                                 const std::string& topic) {
  return converter->processMessage(record, topic);
}

Status IdsServer::setUpKafka() {
  auto made_producer = parts.producer();
  if (!made_producer.ok()) return made_producer.error();
  (*made_producer)->OnFatal([this](const Error&) { restartKafka(); });
  auto group = parts.consumerGroup(
      [this](const kafkautil::ConsumedRecord& record, const std::string& topic) {
        return processMessage(record, topic);
      },
      **made_producer);
  if (!group.ok()) return group.error();
  kafkaProducer = std::move(made_producer).value();
  producerSlot.Set(kafkaProducer.get());
  std::lock_guard<std::mutex> lock(stopLock);
  consumerGroup = std::move(group).value();
  if (stopRequested || restartRequested) consumerGroup->RequestStop();
  return {};
}

Status IdsServer::cleanKafka() {
  std::optional<Error> failure;
  // The group waits for the output of its records first: it commits only what was delivered.
  if (consumerGroup != nullptr) {
    if (Status closed = consumerGroup->Close(); !closed.ok()) {
      Log().Error("Failed to close consumer: %v", closed.error());
      failure = closed.error();
    }
    Log().Info("Closed consumer.");
  }
  if (kafkaProducer != nullptr) {
    const bool failed_fatally = kafkaProducer->Fatal().has_value();
    if (Status closed = kafkaProducer->Close(); !closed.ok()) {
      Log().Error("Failed to close producer: %v", closed.error());
      // What a failed producer drops is read again by the next one; that is its restart.
      if (!failed_fatally && !failure) failure = closed.error();
    }
    Log().Info("Closed producer.");
  }
  // The producer goes first: until it is closed it releases records of the group's ledgers.
  kafkaProducer.reset();
  consumerGroup.reset();
  if (failure) return *failure;
  return {};
}

void IdsServer::restartKafka() {
  std::lock_guard<std::mutex> lock(stopLock);
  restartRequested = true;
  if (consumerGroup != nullptr) consumerGroup->RequestStop();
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

void IdsServer::pauseUnlessStopping(std::chrono::milliseconds d) {
  if (parts.pause) return parts.pause(d);
  std::unique_lock<std::mutex> lock(stopLock);
  stopSignal.wait_for(lock, d, [this] { return stopRequested; });
}

Status IdsServer::Run() {
  auto filter = parts.filter();
  if (filter.ok()) {
    filterHost = std::move(filter).value();
  } else {
    Log().Warn("Error initiating filter host %v", filter.error());
    filterHost.emplace();
  }
  defaultSite.Set(
      parts.defaultSite([this](std::chrono::milliseconds d) { pauseUnlessStopping(d); }));
  // Stopped while it had no clients yet: nothing to drain or close.
  if (stopping()) return {};

  // From here on the Kafka clients are closed however Run ends, a panic included.
  struct CleanUp {
    IdsServer* worker;
    ~CleanUp() { (void)worker->cleanKafka(); }
  } clean_up{this};

  if (Status kafka = setUpKafka(); !kafka.ok()) Log().Panic("SetupKafka failed: %v", kafka.error());
  auto druid = parts.inventory();
  if (!druid.ok()) Log().Panic("Create druid access failed: %v", druid.error());
  druidAccess = std::move(druid).value();
  converter.emplace(settings.converter, std::move(*filterHost), defaultSite, producerSlot,
                    *druidAccess, parts.cache, parts.now, parts.flights);

  const std::vector<std::string> topics{settings.hostTopic};
  for (;;) {
    auto session = consumerGroup->Consume(topics);
    auto& sessions = metrics::Service().sessions;
    if (session.ok()) {
      if (*session == kafkautil::SessionEnd::kRebalance) {
        sessions.rebalanced.Inc();
        kafkaConsumerRetry = settings.consumerRetry;
        continue;
      }
      if (*session == kafkautil::SessionEnd::kStopped) sessions.stopped.Inc();
      {
        std::lock_guard<std::mutex> lock(stopLock);
        if (stopRequested || !restartRequested) break;
        restartRequested = false;
      }
      // A producer that failed fatally cannot be trusted with more records: what it dropped is
      // read again from the committed offsets by the clients made now.
      (void)cleanKafka();
      Log().Warn("Starting the Kafka clients again after a fatal producer error");
      pauseUnlessStopping(std::chrono::seconds(1));
      if (stopping()) return {};
      if (Status kafka = setUpKafka(); !kafka.ok()) {
        Log().Panic("SetupKafka failed: %v", kafka.error());
      }
      continue;
    }
    Log().Error(sessions.failed, "Error starting consumer group: %v. Retrying remain: %v",
                session.error(), kafkaConsumerRetry);
    if (kafkaConsumerRetry-- == 1) {
      Log().Fatal("Error starting consumer group. Max retry reached: %v", session.error());
    }
    pauseUnlessStopping(std::chrono::seconds(1));
  }
  // Stopped or closed: the group delivers the output of its records, commits and leaves.
  return cleanKafka();
}

}  // namespace ids::server
