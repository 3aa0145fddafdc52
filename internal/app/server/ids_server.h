#pragma once

// One pipeline worker: set-up in a fixed order from the collaborators it is given, the consume
// loop, stop and clean-up. Run drives it on the worker's own thread; the Kafka client calls
// processMessage on one thread per claimed partition, which hands each record to the record
// converter. Everything record threads read is set before the first session.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock/clock.h"
#include "common/result/result.h"
#include "internal/app/filterhost/filter_host.h"
#include "internal/app/server/record_converter.h"
#include "internal/app/ttlcache/ip_compute_ttl_cache.h"
#include "internal/datautil/db_access.h"
#include "internal/kafkautil/consumed_record.h"
#include "internal/kafkautil/producer_utils.h"
#include "internal/kafkautil/record_source.h"

namespace ids::server {

using Pause = clock::Pause;

struct WorkerSettings {
  std::string hostTopic;
  // Failed consume rounds in a row that end the process.
  int64_t consumerRetry = 0;
  ConverterSettings converter{};
};

// What a worker is built from; the process entry makes them from the configuration, tests hand in
// their own. Each maker is called once, in this order, by Run.
struct WorkerParts {
  std::function<Result<filterhost::FilterHost>()> filter;
  // Asks the sites service, pausing between attempts with the pause it is given.
  std::function<std::string(const Pause&)> defaultSite;
  std::function<Result<std::unique_ptr<kafkautil::RecordSink>>()> producer;
  // The group hands every record to `processor`; records that cannot be handled go to `sink`,
  // whose transactions, when it has them, also take the group's offsets.
  std::function<Result<std::unique_ptr<kafkautil::RecordSource>>(
      kafkautil::messageProcessor processor, kafkautil::RecordSink& sink)>
      consumerGroup;
  std::function<Result<std::unique_ptr<datautil::DBAccessInterface>>()> inventory;
  // The process-wide cache, or null when caching is off.
  ttlcache::IpComputeTTLCache* cache = nullptr;
  // The process-wide table of inventory queries in flight, through which workers missing the same
  // address at once share one query; null: every miss asks on its own.
  QueryFlights* flights = nullptr;
  clock::WallNow now;
  // Empty: the worker's own pause, which a stop request cuts short.
  Pause pause;
};

class IdsServer {
 public:
  IdsServer(WorkerSettings settings, WorkerParts parts);
  ~IdsServer();
  IdsServer(const IdsServer&) = delete;
  IdsServer& operator=(const IdsServer&) = delete;

  // Sets the worker up and consumes until it is stopped. A producer that fails fatally is
  // replaced: the worker stops its clients in order and makes new ones. Set-up failures end the
  // process (panic level); exhausted retries end it (fatal level). The error tells of Kafka
  // clients that could not be closed cleanly (output dropped or offsets left uncommitted); the
  // worker has then still committed what it could.
  Status Run();
  // Asks a running worker to stop: the current session ends after the records in hand, their
  // output is delivered within the hand-over wait, delivered offsets are committed and Run
  // returns. Safe from any thread.
  void Stop();

 private:
  Status setUpKafka();
  // Closes the group (which commits what was delivered) and then the producer (which drops what
  // is left), and lets both go.
  Status cleanKafka();
  // The producer failed fatally: the session ends, and Run starts the clients again.
  void restartKafka();
  Status processMessage(const kafkautil::ConsumedRecord& record, const std::string& topic);
  bool stopping();
  // Waits `d`, or less once the worker is stopping.
  void pauseUnlessStopping(std::chrono::milliseconds d);

  // What the converter writes through, so that it outlives a producer that is replaced. Set only
  // while no session runs.
  class ProducerSlot final : public kafkautil::ProducerUtils {
   public:
    void Set(kafkautil::ProducerUtils* producer) { producer_ = producer; }
    Status WriteIdsEventMessage(std::string_view topic, std::string_view value,
                                kafkautil::TrackedRecord* source) override {
      return producer_->WriteIdsEventMessage(topic, value, source);
    }
    void WriteDeadLetter(std::string_view value, const Error& cause,
                         kafkautil::TrackedRecord& source) override {
      producer_->WriteDeadLetter(value, cause, source);
    }

   private:
    kafkautil::ProducerUtils* producer_ = nullptr;
  };

  const WorkerSettings settings;
  WorkerParts parts;
  ProducerSlot producerSlot;
  int64_t kafkaConsumerRetry;
  DefaultSite defaultSite;
  // Declared before the producer, which releases records of the group's ledgers until it is
  // closed, so that the group goes last.
  std::unique_ptr<kafkautil::RecordSource> consumerGroup;
  std::unique_ptr<kafkautil::RecordSink> kafkaProducer;
  std::unique_ptr<datautil::DBAccessInterface> druidAccess;
  std::optional<filterhost::FilterHost> filterHost;
  // Made once the producer and the inventory are there, before the first session.
  std::optional<RecordConverter> converter;

  std::mutex stopLock;  // orders Stop against the consumer group's creation and pauses
  std::condition_variable stopSignal;
  bool stopRequested = false;
  bool restartRequested = false;
};

}  // namespace ids::server
