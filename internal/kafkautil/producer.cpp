#include "internal/kafkautil/producer.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafkacpp.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <thread>
#include <utility>

#include "internal/kafkautil/kafka_settings.h"
#include "internal/kafkautil/topic_settings.h"
#include "internal/metrics/service_metrics.h"
#include "internal/utils/go_format.h"
#include "internal/utils/logger.h"

namespace ids::kafkautil {

namespace {

constexpr int kPollMs = 100;
// A full librdkafka queue empties as the broker acknowledges records; writers look again this
// often.
constexpr std::chrono::milliseconds kQueueWait{1};
// How often a writer waiting for room looks whether its partition is being handed over.
constexpr std::chrono::milliseconds kRoomWait{100};
constexpr std::chrono::milliseconds kFlushStep{5};
// What librdkafka sends when nothing is known of the topics.
constexpr int64_t kDefaultMaxBytes = 1000000;
// A held record that the destination refuses this often (the first refusal included), with other
// records taken since the first, is refused for what it is.
constexpr int kRefusalsBeforeBlame = 3;

constexpr char kErrorHeader[] = "ids.error";
constexpr char kTopicHeader[] = "ids.source.topic";
constexpr char kPartitionHeader[] = "ids.source.partition";
constexpr char kOffsetHeader[] = "ids.source.offset";

Error produceFailure(const std::string& topic, const std::string& cause) {
  return Error{utils::GoFormat("kafka: Failed to produce message to topic %s: %s", topic, cause)};
}

enum class FailureKind {
  kPassing,      // sent again at once
  kDestination,  // the topic refuses every record: held, sent again after a back-off
  kRecord,       // this record would meet it however often it is sent
  kFatal,        // the producer cannot go on
};

FailureKind kindOf(RdKafka::ErrorCode err) {
  switch (err) {
    case RdKafka::ERR_MSG_SIZE_TOO_LARGE:
    case RdKafka::ERR_INVALID_MSG_SIZE:
    case RdKafka::ERR_INVALID_MSG:
    case RdKafka::ERR_RECORD_LIST_TOO_LARGE:  // batches are kept below the topic's limit
    case RdKafka::ERR_INVALID_TIMESTAMP:
      return FailureKind::kRecord;
    case RdKafka::ERR_TOPIC_AUTHORIZATION_FAILED:
    case RdKafka::ERR_CLUSTER_AUTHORIZATION_FAILED:
    case RdKafka::ERR_POLICY_VIOLATION:
    case RdKafka::ERR_INVALID_REQUIRED_ACKS:
    case RdKafka::ERR_UNSUPPORTED_FOR_MESSAGE_FORMAT:
    case RdKafka::ERR_INVALID_RECORD:  // a compacted topic refuses keyless records
    case RdKafka::ERR_TOPIC_EXCEPTION:
    case RdKafka::ERR__INVALID_ARG:
      return FailureKind::kDestination;
    case RdKafka::ERR__FATAL:
      return FailureKind::kFatal;
    default:
      return FailureKind::kPassing;
  }
}

std::string causeText(const RdKafka::Message& message) {
  std::string cause = clientError(message.errstr()).message;
  return cause.empty() ? RdKafka::err2str(message.err()) : cause;
}

std::vector<std::pair<std::string, std::string>> copyHeaders(const RdKafka::Headers* headers) {
  std::vector<std::pair<std::string, std::string>> out;
  if (headers == nullptr) return out;
  for (const RdKafka::Headers::Header& h : headers->get_all()) {
    out.emplace_back(h.key(), std::string(static_cast<const char*>(h.value()), h.value_size()));
  }
  return out;
}

// A record sent again after its destination refused it carries that history to its next
// delivery report: its opaque pointer is then a Resent, told apart by its low bit.
struct Resent {
  TrackedRecord* source;
  Refusals refusals;
};
static_assert(alignof(TrackedRecord) > 1 && alignof(Resent) > 1);

// The source and history of a delivery report's record, freeing what send() made for it.
Resent unpack(void* opaque) {
  const auto bits = reinterpret_cast<uintptr_t>(opaque);
  if ((bits & 1U) == 0) return {static_cast<TrackedRecord*>(opaque), {}};
  const std::unique_ptr<Resent> resent(reinterpret_cast<Resent*>(bits & ~uintptr_t{1}));
  return {resent->source, resent->refusals};
}

}  // namespace

void OutageLog::Failed(Clock::time_point now, const Error& cause) {
  std::lock_guard lock(mu_);
  if (in_outage_.load()) return;
  in_outage_.store(true);
  last_line_ = now;
  utils::Log().Error("Error writing ids event: %v", cause);
}

void OutageLog::Waiting(Clock::time_point now, int64_t waiting) {
  if (!in_outage_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mu_);
  if (!in_outage_.load() || now - last_line_ < summary_every_) return;
  last_line_ = now;
  utils::Log().Warn("Ids events waiting for delivery: %d", waiting);
}

void OutageLog::Delivered(int64_t waiting) {
  if (!in_outage_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mu_);
  if (!in_outage_.exchange(false)) return;
  utils::Log().Info("Delivery of ids events recovered; %d waiting", waiting);
}

void ProducerRoster::Join(const Producer* producer) {
  std::lock_guard lock(mu_);
  live_.insert(producer);
}

void ProducerRoster::Leave(const Producer* producer) {
  std::lock_guard lock(mu_);
  live_.erase(producer);
}

double ProducerRoster::OldestTransactionSeconds() const {
  std::lock_guard lock(mu_);
  std::optional<std::chrono::steady_clock::time_point> oldest;
  for (const Producer* p : live_) {
    if (auto since = p->OpenSince(); since && (!oldest || *since < *oldest)) oldest = since;
  }
  if (!oldest) return 0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - *oldest).count();
}

int64_t ProducerRoster::InFlight() const {
  std::lock_guard lock(mu_);
  int64_t sum = 0;
  for (const Producer* p : live_) sum += p->InFlight();
  return sum;
}

// librdkafka reports every delivery, from inside poll() and flush(): on the background thread,
// or on a thread that flushes.
class Producer::DeliveryReports final : public RdKafka::DeliveryReportCb {
 public:
  explicit DeliveryReports(Producer& producer) : producer_(producer) {}
  void dr_cb(RdKafka::Message& message) override { producer_.onDelivery(message); }

 private:
  Producer& producer_;
};

Producer::Producer(const ProducerOptions& options)
    : options_(options),
      reports_(std::make_unique<DeliveryReports>(*this)),
      outage_(options.outage_summary_every) {}

Producer::~Producer() {
  (void)Close();
  if (options_.roster != nullptr) options_.roster->Leave(this);
}

int64_t Producer::resumeMark() const {
  return options_.max_in_flight - std::max<int64_t>(1, options_.max_in_flight / 4);
}

void Producer::finish(TrackedRecord* source) {
  // Writers held at the bound are woken once, when the count falls to the resume mark: waking
  // them at every acknowledgement would cost a wake-up and a context switch per record.
  if (in_flight_.fetch_sub(1) == resumeMark() + 1) {
    // Taking the lock orders this wake-up after a writer's check of the count.
    { std::lock_guard lock(room_mu_); }
    room_cv_.notify_all();
  }
  if (source != nullptr) source->Release();
}

bool Producer::waitForRoom(const TrackedRecord* source) {
  if (in_flight_.load(std::memory_order_relaxed) < options_.max_in_flight) return true;
  std::unique_lock lock(room_mu_);
  // Once held, a writer waits until a quarter of the bound has drained.
  while (in_flight_.load() > resumeMark()) {
    if (closed_.load() || (source != nullptr && source->Cancelled())) return false;
    room_cv_.wait_for(lock, kRoomWait);
  }
  return true;
}

void Producer::send(const std::string& topic, std::string_view value,
                    std::unique_ptr<RdKafka::Headers> headers, TrackedRecord* source, bool may_wait,
                    Refusals refusals) {
  if (!options_.transactional_id.empty() && open_since_.load(std::memory_order_relaxed) == 0) {
    Clock::rep none = 0;
    open_since_.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
  }
  void* opaque = source;
  std::unique_ptr<Resent> resent;
  if (refusals.count > 0) {
    resent = std::make_unique<Resent>(Resent{source, refusals});
    opaque = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(resent.get()) | 1U);
  }
  for (;;) {
    // RK_MSG_COPY: the bytes are copied, the caller keeps its buffer. No key, so the random
    // partitioner picks the partition.
    auto* bytes = const_cast<char*>(value.data());
    const RdKafka::ErrorCode err =
        headers == nullptr && druid_topic_ != nullptr && topic == options_.druid_topic
            ? AsyncProducer->produce(druid_topic_.get(), RdKafka::Topic::PARTITION_UA,
                                     RdKafka::Producer::RK_MSG_COPY, bytes, value.size(), nullptr,
                                     0, opaque)
            : AsyncProducer->produce(topic, RdKafka::Topic::PARTITION_UA,
                                     RdKafka::Producer::RK_MSG_COPY, bytes, value.size(), nullptr,
                                     0, 0, headers.get(), opaque);
    if (err == RdKafka::ERR_NO_ERROR) {
      (void)headers.release();  // librdkafka owns them now
      (void)resent.release();   // and the history, until the record's report
      return;
    }
    // A full client queue empties as the broker acknowledges; a writer whose record is cut short
    // or whose producer closes leaves the record to the retry list instead of waiting on.
    if (err == RdKafka::ERR__QUEUE_FULL && may_wait && retrying_.load() && !closed_.load() &&
        (source == nullptr || !source->Cancelled())) {
      std::this_thread::sleep_for(kQueueWait);
      continue;
    }
    failed(err, produceFailure(topic, RdKafka::err2str(err)),
           Retry{topic, std::string(value), copyHeaders(headers.get()), source, refusals});
    return;
  }
}

Status Producer::WriteIdsEventMessage(std::string_view topic, std::string_view value,
                                      TrackedRecord* source) {
  // librdkafka takes the topic as a std::string; one per thread, reused, spares an allocation.
  thread_local std::string topic_name;
  topic_name.assign(topic);
  if (failed_fatally_.load()) {
    if (source != nullptr) source->Abandon();
    return Fatal().value_or(produceFailure(topic_name, "producer failed"));
  }
  if (closed_.load() || !waitForRoom(source)) {
    if (source != nullptr) source->Abandon();
    return produceFailure(
        topic_name, closed_.load() ? "producer is closed" : "output cut short by a hand-over");
  }
  in_flight_.fetch_add(1);
  if (source != nullptr) source->Hold();
  if (!options_.transactional_id.empty() && tooLargeFor(topic_name, value)) {
    failedForGood(topic_name, value,
                  produceFailure(topic_name, RdKafka::err2str(RdKafka::ERR_MSG_SIZE_TOO_LARGE)),
                  source);
    return Status::Ok();
  }
  send(topic_name, value, nullptr, source, true);
  utils::Log().Debug("Ids event sent");
  return Status::Ok();
}

void Producer::deadLetter(std::string_view value, const std::string& cause, TrackedRecord* source) {
  if (!options_.transactional_id.empty() && tooLargeFor(options_.dead_letter_topic, value)) {
    utils::Log().Error(metrics::Service().deliveryFailures.permanent,
                       "Error writing dead letter: %v",
                       produceFailure(options_.dead_letter_topic,
                                      RdKafka::err2str(RdKafka::ERR_MSG_SIZE_TOO_LARGE)));
    return;
  }
  std::unique_ptr<RdKafka::Headers> headers(RdKafka::Headers::create());
  headers->add(kErrorHeader, cause);
  if (source != nullptr) {
    headers->add(kTopicHeader, source->Topic());
    headers->add(kPartitionHeader, std::to_string(source->Partition()));
    headers->add(kOffsetHeader, std::to_string(source->Offset()));
    source->Hold();
  }
  in_flight_.fetch_add(1);
  // Never waits: it may run on the thread that serves delivery reports, where it takes the place
  // of the record that failed.
  send(options_.dead_letter_topic, value, std::move(headers), source, false);
}

void Producer::WriteDeadLetter(std::string_view value, const Error& cause, TrackedRecord& source) {
  if (options_.dead_letter_topic.empty()) return;
  // A copy waits for room like any write, so that a dead-letter topic that takes nothing holds
  // back the input instead of memory. Without its copy the record must not count as handled:
  // the next owner reads it again.
  if (failed_fatally_.load() || closed_.load() || !waitForRoom(&source)) {
    source.Abandon();
    return;
  }
  deadLetter(value, cause.message, &source);
}

void Producer::failedForGood(const std::string& topic, std::string_view value, const Error& failure,
                             TrackedRecord* source) {
  auto& permanent = metrics::Service().deliveryFailures.permanent;
  if (source == nullptr) {
    utils::Log().Error(permanent, "Error writing ids event: %v", failure);
  } else {
    utils::Log().Error(permanent,
                       "Error writing ids event: %v. Source topic:%q partition:%d offset:%d",
                       failure, source->Topic(), source->Partition(), source->Offset());
  }
  // A dead letter that fails for good is reported and goes no further.
  if (!options_.dead_letter_topic.empty() && topic != options_.dead_letter_topic) {
    deadLetter(value, failure.message, source);
  }
  finish(source);
}

void Producer::failedFatally(const Error& failure, TrackedRecord* source) {
  endFatally(failure);
  // Whether the broker has it is unknown: the next owner reads the source again.
  dropped_.fetch_add(1);
  if (source != nullptr) source->Abandon();
  finish(source);
}

void Producer::endFatally(const Error& failure) {
  bool first = false;
  {
    std::lock_guard lock(fatal_mu_);
    if (!fatal_) {
      std::string reason;
      (void)AsyncProducer->fatal_error(reason);
      fatal_ = Error{"kafka: producer failed: " +
                     (reason.empty() ? failure.message : clientError(reason).message)};
      failed_fatally_.store(true);
      first = true;
    }
  }
  if (first) {
    utils::Log().Error("Kafka producer failed fatally: %v", *fatal_);
    room_cv_.notify_all();
    if (on_fatal_) on_fatal_(*fatal_);
  }
}

std::optional<Error> Producer::Fatal() const {
  std::lock_guard lock(fatal_mu_);
  return fatal_;
}

rd_kafka_s* Producer::Handle() const { return AsyncProducer->c_ptr(); }

std::optional<TransactionControl::Clock::time_point> Producer::OpenSince() const {
  const Clock::rep since = open_since_.load();
  if (since == 0) return std::nullopt;
  return Clock::time_point(Clock::duration(since));
}

TransactionStatus Producer::transactionFailure(const RdKafka::Error& error) {
  const Error failure{"kafka: transaction: " + error.str()};
  // Anything short of fatal, a time-out included, leaves an abort to try.
  if (error.is_fatal()) {
    endFatally(failure);
    return TransactionFailure{.fatal = true, .error = failure};
  }
  return TransactionFailure{.fatal = false, .error = failure};
}

namespace {

int msUntil(TransactionControl::Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - TransactionControl::Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 1, INT32_MAX));
}

// Calls `step` again while it fails with a retriable error and the deadline is not past.
std::unique_ptr<RdKafka::Error> untilDone(const std::function<RdKafka::Error*(int)>& step,
                                          TransactionControl::Clock::time_point deadline) {
  for (;;) {
    std::unique_ptr<RdKafka::Error> error(step(msUntil(deadline)));
    if (!error || !error->is_retriable() || TransactionControl::Clock::now() >= deadline) {
      return error;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
}

}  // namespace

TransactionStatus Producer::Begin() {
  if (failed_fatally_.load()) return TransactionFailure{.fatal = true, .error = *Fatal()};
  const std::unique_ptr<RdKafka::Error> error(AsyncProducer->begin_transaction());
  if (error) {
    // Begun only when none is open: any refusal means the producer is past use.
    const Error failure{"kafka: transaction: " + error->str()};
    endFatally(failure);
    return TransactionFailure{.fatal = true, .error = failure};
  }
  begun_.store(true);
  return std::nullopt;
}

TransactionStatus Producer::Commit(const std::vector<TransactionSpan>& spans,
                                   const RdKafka::ConsumerGroupMetadata* group,
                                   Clock::time_point deadline) {
  {
    // A record the client never took is unknown to the transaction, which would commit without
    // it.
    std::lock_guard lock(doom_mu_);
    if (doomed_) return TransactionFailure{.fatal = false, .error = *doomed_};
  }
  std::vector<std::unique_ptr<RdKafka::TopicPartition>> owned;
  std::vector<RdKafka::TopicPartition*> offsets;
  for (const TransactionSpan& span : spans) {
    owned.emplace_back(RdKafka::TopicPartition::create(span.topic, span.partition, span.next));
    offsets.push_back(owned.back().get());
  }
  std::unique_ptr<RdKafka::Error> error = untilDone(
      [&](int ms) { return AsyncProducer->send_offsets_to_transaction(offsets, group, ms); },
      deadline);
  if (!error) {
    error = untilDone([&](int ms) { return AsyncProducer->commit_transaction(ms); }, deadline);
  }
  if (error) return transactionFailure(*error);
  begun_.store(false);
  open_since_.store(0);
  return std::nullopt;
}

TransactionStatus Producer::Abort(Clock::time_point deadline) {
  const std::unique_ptr<RdKafka::Error> error =
      untilDone([&](int ms) { return AsyncProducer->abort_transaction(ms); }, deadline);
  if (error) {
    const Error failure{"kafka: transaction: " + error->str()};
    endFatally(failure);
    return TransactionFailure{.fatal = true, .error = failure};
  }
  begun_.store(false);
  open_since_.store(0);
  std::lock_guard lock(doom_mu_);
  doomed_.reset();
  return std::nullopt;
}

void Producer::onDelivery(RdKafka::Message& message) {
  const auto [source, refusals] = unpack(message.msg_opaque());
  const RdKafka::ErrorCode err = message.err();
  if (err == RdKafka::ERR_NO_ERROR) {
    outage_.Delivered(in_flight_.load() - 1);
    // The C name spares the std::string that topic_name() would make for every record.
    const std::string_view topic = rd_kafka_topic_name(message.c_ptr()->rkt);
    if (refusing_.load(std::memory_order_relaxed) > 0) destinationRecovered(topic);
    auto& m = metrics::Service();
    (topic == options_.dead_letter_topic ? m.deadLetters : m.alertsProduced).Inc();
    finish(source);
    return;
  }
  if (!options_.transactional_id.empty()) {
    failedInTransaction(err, produceFailure(message.topic_name(), causeText(message)), source);
    return;
  }
  if (err == RdKafka::ERR__PURGE_QUEUE || err == RdKafka::ERR__PURGE_INFLIGHT) {
    // Dropped by Close: nothing at or after the source's offset may be committed now.
    dropped_.fetch_add(1);
    if (source != nullptr) source->Abandon();
    finish(source);
    return;
  }
  const std::string topic = message.topic_name();
  failed(err, produceFailure(topic, causeText(message)),
         Retry{topic, std::string(static_cast<const char*>(message.payload()), message.len()),
               copyHeaders(message.headers()), source, refusals});
}

void Producer::failedInTransaction(int err, const Error& failure, TrackedRecord* source) {
  const auto code = static_cast<RdKafka::ErrorCode>(err);
  if (code == RdKafka::ERR__PURGE_QUEUE || code == RdKafka::ERR__PURGE_INFLIGHT) {
    // Purged by an abort: the transaction's input is read again.
    finish(source);
    return;
  }
  switch (kindOf(code)) {
    case FailureKind::kFatal:
      failedFatally(failure, source);
      return;
    case FailureKind::kRecord:
      metrics::Service().deliveryFailures.permanent.Inc();
      break;
    case FailureKind::kDestination:
      metrics::Service().deliveryFailures.refused.Inc();
      break;
    case FailureKind::kPassing:
      metrics::Service().deliveryFailures.transient.Inc();
      break;
  }
  outage_.Failed(OutageLog::Clock::now(), failure);
  finish(source);
}

bool Producer::tooLargeFor(const std::string& topic, std::string_view value) const {
  // What a record batch of one record adds around the value: the batch header, the record's
  // own fields and the dead-letter headers.
  constexpr int64_t kBatchOverhead = 512;
  const int64_t limit =
      topic == options_.dead_letter_topic ? dead_letter_max_bytes_ : druid_max_bytes_;
  return static_cast<int64_t>(value.size()) + kBatchOverhead > limit;
}

void Producer::failed(int err, const Error& failure, Retry record) {
  if (!options_.transactional_id.empty()) {
    // Refused by the client before it was queued: the transaction holds nothing of it. A record
    // too large for the client is failed for good; any other refusal fails the transaction.
    const FailureKind kind = kindOf(static_cast<RdKafka::ErrorCode>(err));
    if (kind == FailureKind::kRecord) {
      failedForGood(record.topic, record.value, failure, record.source);
      return;
    }
    {
      // The client fails the transaction for the records it took; this one it never saw.
      std::lock_guard lock(doom_mu_);
      if (!doomed_) doomed_ = failure;
    }
    failedInTransaction(err, failure, record.source);
    return;
  }
  switch (kindOf(static_cast<RdKafka::ErrorCode>(err))) {
    case FailureKind::kRecord:
      failedForGood(record.topic, record.value, failure, record.source);
      return;
    case FailureKind::kFatal:
      failedFatally(failure, record.source);
      return;
    case FailureKind::kDestination:
      refused(failure, std::move(record));
      return;
    case FailureKind::kPassing:
      break;
  }
  metrics::Service().deliveryFailures.transient.Inc();
  outage_.Failed(OutageLog::Clock::now(), failure);
  std::lock_guard lock(retry_mu_);
  retries_.push_back(std::move(record));
}

void Producer::refused(const Error& failure, Retry record) {
  const Clock::time_point now = Clock::now();
  bool alone = false;
  {
    std::lock_guard lock(retry_mu_);
    Destination& destination = destinations_[record.topic];
    // The topic took other records since this one was first refused, and still refuses it: the
    // refusal is this record's, which no back-off mends.
    alone = record.refusals.count + 1 >= kRefusalsBeforeBlame &&
            destination.last_delivered > record.refusals.first;
    if (!alone) {
      if (record.refusals.count++ == 0) record.refusals.first = now;
      if (destination.backoff == Clock::duration::zero()) {
        destination.backoff = options_.refusal_backoff;
        destination.next_try = now + destination.backoff;
        refusing_.fetch_add(1);
      }
      held_.push_back(std::move(record));
    }
  }
  if (alone) {
    // NOLINTNEXTLINE(bugprone-use-after-move): only a record that is not alone was moved
    failedForGood(record.topic, record.value, failure, record.source);
    return;
  }
  metrics::Service().deliveryFailures.refused.Inc();
  outage_.Failed(now, failure);
}

void Producer::destinationRecovered(std::string_view topic) {
  std::lock_guard lock(retry_mu_);
  auto it = destinations_.find(topic);
  if (it == destinations_.end() || it->second.backoff == Clock::duration::zero()) return;
  const Clock::time_point now = Clock::now();
  it->second = Destination{.backoff = {}, .next_try = now, .last_delivered = now};
  refusing_.fetch_sub(1);
}

void Producer::sendRetries() {
  std::vector<Retry> batch;
  {
    std::lock_guard lock(retry_mu_);
    if (!retrying_.load()) return;
    batch.swap(retries_);
    if (!held_.empty()) {
      const Clock::time_point now = Clock::now();
      auto due = [&](const Retry& r) {
        auto it = destinations_.find(r.topic);
        return it == destinations_.end() || it->second.backoff == Clock::duration::zero() ||
               now >= it->second.next_try;
      };
      auto kept = std::stable_partition(held_.begin(), held_.end(),
                                        [&](const Retry& r) { return !due(r); });
      std::move(kept, held_.end(), std::back_inserter(batch));
      held_.erase(kept, held_.end());
      // Each round a refusing destination is tried again waits longer for the next.
      for (auto& [topic, d] : destinations_) {
        if (d.backoff != Clock::duration::zero() && now >= d.next_try) {
          d.next_try = now + d.backoff;
          d.backoff = std::min<Clock::duration>(d.backoff * 2, options_.refusal_backoff_max);
        }
      }
    }
  }
  for (Retry& r : batch) {
    std::unique_ptr<RdKafka::Headers> headers;
    if (!r.headers.empty()) {
      headers.reset(RdKafka::Headers::create());
      for (const auto& [key, value] : r.headers) headers->add(key, value);
    }
    send(r.topic, r.value, std::move(headers), r.source, false, r.refusals);
  }
}

void Producer::pollLoop() {
  while (!stop_polling_.load()) {
    AsyncProducer->poll(kPollMs);
    sendRetries();
    outage_.Waiting(OutageLog::Clock::now(), in_flight_.load());
  }
}

Status Producer::Flush(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (in_flight_.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kFlushStep);
  }
  if (const int64_t left = in_flight_.load(); left > 0) {
    return Error{utils::GoFormat("kafka: %d messages still queued after flush", left)};
  }
  return Status::Ok();
}

Status Producer::Close() {
  std::lock_guard lock(close_mu_);
  if (!AsyncProducer || closed_.exchange(true)) return Status::Ok();
  room_cv_.notify_all();
  if (begun_.load() && !failed_fatally_.load()) {
    // What was not committed is read again by the next owner; left open, the transaction would
    // hold read_committed readers until the broker's time-out.
    (void)Abort(Clock::now() + kProducerPurgeWait);
  }
  // What is still on its way is dropped now: librdkafka reports each purged record, and the
  // retry lists are given up.
  retrying_.store(false);
  AsyncProducer->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
  AsyncProducer->flush(static_cast<int>(kProducerPurgeWait.count()));
  stop_polling_.store(true);
  if (poller_.joinable()) poller_.join();
  AsyncProducer->poll(0);
  std::vector<Retry> left;
  {
    std::lock_guard retry_lock(retry_mu_);
    left.swap(retries_);
    std::move(held_.begin(), held_.end(), std::back_inserter(left));
    held_.clear();
  }
  for (Retry& r : left) {
    dropped_.fetch_add(1);
    if (r.source != nullptr) r.source->Abandon();
    finish(r.source);
  }
  if (const int64_t failed = dropped_.exchange(0); failed > 0) {
    return Error{utils::GoFormat("kafka: Failed to deliver %d messages.", failed)};
  }
  return Status::Ok();
}

namespace {

// What the druid and dead-letter topics take, from their settings; warns about settings that
// cannot be read and about acknowledgements that may stand for a single copy.
struct SizeLimits {
  int64_t record = kDefaultMaxBytes;  // the larger max.message.bytes: no record beyond is sent
  int64_t batch = kDefaultMaxBytes;   // the smaller one: no batch beyond is sent
  int64_t druid = kDefaultMaxBytes;   // each topic's own
  int64_t deadLetter = kDefaultMaxBytes;
};

SizeLimits topicLimits(const std::vector<std::string>& brokers, const ProducerOptions& options) {
  if (options.druid_topic.empty()) return {};
  auto settings =
      producerSettings(options.tls, options.message_timeout, 1000, options.max_in_flight_bytes,
                       kDefaultMaxBytes, kDefaultMaxBytes, options.batching);
  if (!settings.ok()) return {};
  settings->Set("bootstrap.servers", brokerList(brokers));
  std::string errstr;
  const std::unique_ptr<RdKafka::Producer> probe(
      settings->Rejection() ? nullptr : RdKafka::Producer::create(&settings->Conf(), errstr));
  if (!probe) return {};
  std::optional<SizeLimits> limits;
  SizeLimits own;
  for (const std::string& topic : {options.druid_topic, options.dead_letter_topic}) {
    if (topic.empty()) continue;
    auto described = DescribeTopic(probe->c_ptr(), topic, options.settings_wait);
    if (!described.ok()) {
      utils::Log().Warn("Cannot read the settings of topic %s: %v", topic, described.error());
      continue;
    }
    if (const int64_t max = described->maxMessageBytes; max > 0) {
      limits = limits ? SizeLimits{std::max(limits->record, max), std::min(limits->batch, max)}
                      : SizeLimits{max, max};
      (topic == options.druid_topic ? own.druid : own.deadLetter) = max;
    }
    if (described->replicationFactor < 2 || described->minInsyncReplicas < 2) {
      utils::Log().Warn(
          "Topic %s has replication factor %d and min.insync.replicas %d: an acknowledged "
          "record may exist in one copy only",
          topic, described->replicationFactor, described->minInsyncReplicas);
    }
  }
  SizeLimits found = limits.value_or(SizeLimits{});
  found.druid = own.druid;
  found.deadLetter = own.deadLetter;
  return found;
}

}  // namespace

Result<std::unique_ptr<Producer>> NewKafkaProducer(const std::vector<std::string>& brokers,
                                                   const ProducerOptions& options) {
  const SizeLimits limits = topicLimits(brokers, options);
  const bool transactional = !options.transactional_id.empty();
  // librdkafka's own queue holds at most what is in flight, and dead letters beside it. Inside
  // a transaction no attempt may outlast the transaction's time-out.
  auto settings =
      producerSettings(options.tls,
                       transactional ? std::min(options.message_timeout, kTransactionTimeout)
                                     : options.message_timeout,
                       std::max<int64_t>(2 * options.max_in_flight, 1000),
                       options.max_in_flight_bytes, limits.record, limits.batch, options.batching);
  if (!settings.ok()) return settings.error();
  std::unique_ptr<Producer> producer(new Producer(options));
  producer->druid_max_bytes_ = limits.druid;
  producer->dead_letter_max_bytes_ = limits.deadLetter;
  settings->Set("bootstrap.servers", brokerList(brokers));
  if (transactional) {
    settings->Set("transactional.id", options.transactional_id);
    settings->Set("transaction.timeout.ms", std::to_string(kTransactionTimeout.count()));
  }
  settings->SetCallback<RdKafka::DeliveryReportCb>("dr_cb", producer->reports_.get());
  std::optional<Error> failure = settings->Rejection();
  if (!failure) {
    std::string errstr;
    producer->AsyncProducer.reset(RdKafka::Producer::create(&settings->Conf(), errstr));
    if (!producer->AsyncProducer) failure = clientError(errstr);
  }
  if (failure) {
    utils::Log().Error("Error creating kafka producer. %v", *failure);
    return *failure;
  }
  if (transactional) {
    // Fences the producers that had the id before and aborts what they left open.
    const std::unique_ptr<RdKafka::Error> error(producer->AsyncProducer->init_transactions(
        static_cast<int>(options.settings_wait.count())));
    if (error) {
      const Error refused{"kafka: transactions of " + options.transactional_id +
                          " not initialised: " + error->str()};
      utils::Log().Error("Error creating kafka producer. %v", refused);
      return refused;
    }
  }
  if (!options.druid_topic.empty()) {
    std::string errstr;
    producer->druid_topic_.reset(RdKafka::Topic::create(producer->AsyncProducer.get(),
                                                        options.druid_topic, nullptr, errstr));
    // Without the handle, records are written by the topic's name.
    if (!producer->druid_topic_) {
      utils::Log().Warn("No handle for topic %s: %s", options.druid_topic, errstr);
    }
  }
  producer->poller_ = std::thread([p = producer.get()] { p->pollLoop(); });
  if (options.roster != nullptr) options.roster->Join(producer.get());
  utils::Log().Info("Created kafka producer.");
  return producer;
}

}  // namespace ids::kafkautil
