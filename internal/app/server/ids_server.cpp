#include "internal/app/server/ids_server.h"

#include "internal/kafkautil/consumer_group.h"
#include "internal/kafkautil/producer.h"
#include "internal/metrics/service_metrics.h"
#include "internal/utils/logger.h"

namespace ids::server {
namespace {

using utils::Log;

// How long a stopping worker waits for its queued output to be delivered.
constexpr std::chrono::seconds kStopDeliveryLimit{30};

}  // namespace

IdsServer::IdsServer(WorkerSettings settings, WorkerParts parts)
    : settings_(std::move(settings)),
      parts_(std::move(parts)),
      kafkaConsumerRetry(settings_.consumerRetry),
      defaultSite([this] {
        return parts_.defaultSite([this](std::chrono::milliseconds d) { pauseUnlessStopping(d); });
      }) {}

IdsServer::~IdsServer() = default;

Status IdsServer::processMessage(const kafkautil::ConsumedRecord& record,
                                 const std::string& topic) {
  return converter->processMessage(record, topic);
}

Status IdsServer::setUpKafka() {
  auto made_producer = parts_.producer();
  if (!made_producer.ok()) return made_producer.error();
  auto group = parts_.consumerGroup(
      [this](const kafkautil::ConsumedRecord& record, const std::string& topic) {
        return processMessage(record, topic);
      },
      **made_producer);
  if (!group.ok()) return group.error();
  kafkaProducer = std::move(made_producer).value();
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

void IdsServer::pauseUnlessStopping(std::chrono::milliseconds d) {
  if (parts_.pause) return parts_.pause(d);
  std::unique_lock<std::mutex> lock(stopLock);
  stopSignal.wait_for(lock, d, [this] { return stopRequested; });
}

void IdsServer::Run() {
  auto filter = parts_.filter();
  if (filter.ok()) {
    filterHost = std::move(filter).value();
  } else {
    Log().Warn("Error initiating filter host %v", filter.error());
    filterHost.emplace();
  }
  defaultSite.Set(
      parts_.defaultSite([this](std::chrono::milliseconds d) { pauseUnlessStopping(d); }));
  // Stopped while it had no clients yet: nothing to drain or close.
  if (stopping()) return;

  // From here on the Kafka clients are closed however Run ends, a panic included.
  struct CleanUp {
    IdsServer* worker;
    ~CleanUp() { worker->cleanKafka(); }
  } clean_up{this};

  if (Status kafka = setUpKafka(); !kafka.ok()) Log().Panic("SetupKafka failed: %v", kafka.error());
  auto druid = parts_.inventory();
  if (!druid.ok()) Log().Panic("Create druid access failed: %v", druid.error());
  druidAccess = std::move(druid).value();
  converter.emplace(settings_.converter, std::move(*filterHost), defaultSite, *kafkaProducer,
                    *druidAccess, parts_.cache, parts_.now);

  const std::vector<std::string> topics{settings_.hostTopic};
  for (;;) {
    auto session = consumerGroup->Consume(topics);
    auto& sessions = metrics::Service().sessions;
    if (session.ok()) {
      // Stopped or closed: the clean-up delivers the output, then commits and leaves the group.
      if (*session != kafkautil::SessionEnd::kRebalance) {
        if (*session == kafkautil::SessionEnd::kStopped) sessions.stopped.Inc();
        break;
      }
      sessions.rebalanced.Inc();
      kafkaConsumerRetry = settings_.consumerRetry;
      continue;
    }
    sessions.failed.Inc();
    Log().Error("Error starting consumer group: %v. Retrying remain: %v", session.error(),
                kafkaConsumerRetry);
    if (kafkaConsumerRetry-- == 1) {
      Log().Fatal("Error starting consumer group. Max retry reached: %v", session.error());
    }
    pauseUnlessStopping(std::chrono::seconds(1));
  }
}

}  // namespace ids::server
