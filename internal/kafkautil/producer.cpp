#include "internal/kafkautil/producer.h"

#include <librdkafka/rdkafkacpp.h>

#include <deque>
#include <optional>
#include <utility>

#include "internal/kafkautil/kafka_settings.h"
#include "internal/utils/go_format.h"
#include "internal/utils/logger.h"

namespace ids::kafkautil {

namespace {

constexpr int kPollMs = 100;
// A full input queue empties as the broker acknowledges records; writers look again this often.
constexpr std::chrono::milliseconds kRoomWait{1};
// Reports of purged records are made at once; this only bounds serving them.
constexpr int kPurgeDrainMs = 5000;

Error produceFailure(const std::string& topic, const std::string& cause) {
  return Error{utils::GoFormat("kafka: Failed to produce message to topic %s: %s", topic, cause)};
}

}  // namespace

// The error queue. librdkafka reports only failed deliveries (delivery.report.only.error), from
// inside poll() and flush(): on the background thread, or on the thread that flushes.
class Producer::DeliveryErrors final : public RdKafka::DeliveryReportCb {
 public:
  void dr_cb(RdKafka::Message& message) override {
    if (message.err() == RdKafka::ERR_NO_ERROR) return;
    std::string cause = message.errstr();
    if (cause.empty()) cause = RdKafka::err2str(message.err());
    Error failure = produceFailure(message.topic_name(), cause);
    std::lock_guard lock(mu_);
    waiting_.push_back(std::move(failure));
  }

  std::optional<Error> TakeOne() {
    std::lock_guard lock(mu_);
    if (waiting_.empty()) return std::nullopt;
    Error first = std::move(waiting_.front());
    waiting_.pop_front();
    return first;
  }

  size_t TakeAll() {
    std::lock_guard lock(mu_);
    size_t n = waiting_.size();
    waiting_.clear();
    return n;
  }

 private:
  std::mutex mu_;
  std::deque<Error> waiting_;
};

Producer::Producer(std::chrono::milliseconds close_wait)
    : errors_(std::make_unique<DeliveryErrors>()), close_wait_(close_wait) {}

Producer::~Producer() { (void)Close(); }

void Producer::pollLoop() {
  while (!stop_polling_.load()) AsyncProducer->poll(kPollMs);
}

Status Producer::WriteIdsEventMessage(std::string_view topic, std::string_view value) {
  // librdkafka takes the topic as a std::string; one per thread, reused, spares an allocation.
  thread_local std::string topic_name;
  topic_name.assign(topic);
  if (closed_.load()) return produceFailure(topic_name, "producer is closed");
  for (;;) {
    // RK_MSG_COPY: the bytes are copied, the caller keeps its buffer. No key, so the random
    // partitioner picks the partition.
    RdKafka::ErrorCode err = AsyncProducer->produce(
        topic_name, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
        const_cast<char*>(value.data()), value.size(), nullptr, 0, 0, nullptr);
    if (err == RdKafka::ERR_NO_ERROR) break;
    if (err != RdKafka::ERR__QUEUE_FULL) {
      Error failure = produceFailure(topic_name, RdKafka::err2str(err));
      utils::Log().Error("Error writing ids event: %v", failure);
      return failure;
    }
    std::this_thread::sleep_for(kRoomWait);
  }
  utils::Log().Debug("Ids event sent");
  // An earlier record's failure is reported by this write, which still keeps its own record.
  if (std::optional<Error> earlier = errors_->TakeOne()) {
    utils::Log().Error("Error writing ids event: %v", *earlier);
  }
  return Status::Ok();
}

Status Producer::Flush(std::chrono::milliseconds limit) {
  if (AsyncProducer->flush(static_cast<int>(limit.count())) == RdKafka::ERR__TIMED_OUT) {
    return Error{
        utils::GoFormat("kafka: %d messages still queued after flush", AsyncProducer->outq_len())};
  }
  return Status::Ok();
}

Status Producer::Close() {
  std::lock_guard lock(close_mu_);
  if (!AsyncProducer || closed_.exchange(true)) return Status::Ok();
  if (AsyncProducer->flush(static_cast<int>(close_wait_.count())) == RdKafka::ERR__TIMED_OUT) {
    // What could not be delivered in time fails now, each record with a report of its own.
    AsyncProducer->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
    AsyncProducer->flush(kPurgeDrainMs);
  }
  stop_polling_.store(true);
  if (poller_.joinable()) poller_.join();
  AsyncProducer->poll(0);
  if (size_t failed = errors_->TakeAll(); failed > 0) {
    return Error{utils::GoFormat("kafka: Failed to deliver %d messages.", failed)};
  }
  return Status::Ok();
}

Result<std::unique_ptr<Producer>> NewKafkaProducer(const std::vector<std::string>& brokers,
                                                   const ProducerOptions& options) {
  auto settings = producerSettings(options.message_timeout, options.queue_limit);
  if (!settings.ok()) return settings.error();
  std::unique_ptr<Producer> producer(new Producer(options.close_wait));
  settings->Set("bootstrap.servers", brokerList(brokers));
  settings->SetCallback<RdKafka::DeliveryReportCb>("dr_cb", producer->errors_.get());
  std::optional<Error> failure = settings->Rejection();
  if (!failure) {
    std::string errstr;
    producer->AsyncProducer.reset(RdKafka::Producer::create(&settings->Conf(), errstr));
    if (!producer->AsyncProducer) failure = Error{errstr};
  }
  if (failure) {
    utils::Log().Error("Error creating kafka producer. %v", *failure);
    return *failure;
  }
  producer->poller_ = std::thread([p = producer.get()] { p->pollLoop(); });
  utils::Log().Info("Created kafka producer.");
  return producer;
}

}  // namespace ids::kafkautil
