#include "internal/kafkautil/consumer_group.h"

#include <librdkafka/rdkafkacpp.h>

#include <algorithm>
#include <set>
#include <span>
#include <utility>

#include "common/clock/cancel.h"
#include "internal/health/health.h"
#include "internal/kafkautil/client_events.h"
#include "internal/kafkautil/client_statistics.h"
#include "internal/kafkautil/commit_watch.h"
#include "internal/kafkautil/kafka_settings.h"
#include "internal/metrics/service_metrics.h"
#include "internal/utils/go_format.h"
#include "internal/utils/logger.h"

namespace ids::kafkautil {

namespace {

// How long one wait for a record or a client event lasts; it bounds how late a stop request or
// the end of a session is noticed.
constexpr int kPollMs = 100;

// Errors that end a session; timeouts and partition ends are part of normal polling.
bool endsSession(RdKafka::ErrorCode err) {
  return err != RdKafka::ERR_NO_ERROR && err != RdKafka::ERR__TIMED_OUT &&
         err != RdKafka::ERR__PARTITION_EOF;
}

}  // namespace

void IdsDataHandler::handleRecord(const ConsumedRecord& record,
                                  const std::string& druid_topic) const {
  const uint64_t n = total->Add();
  utils::Log().Info("Message topic:%q partition:%d offset:%d. Total:%d", record.topic,
                    record.partition, record.offset, n);
  if (Status processed = idsProcessor(record, druid_topic); !processed.ok()) {
    utils::Log().Error("Error handling ids-data. %v", processed.error());
    // A record whose output was cut short is read again by the partition's next owner; any other
    // failure is the record's own and would fail again.
    if (deadLetters != nullptr && record.source != nullptr && !record.source->Abandoned()) {
      const std::string_view value(reinterpret_cast<const char*>(record.value.data()),
                                   record.value.size());
      deadLetters->WriteDeadLetter(value, processed.error(), *record.source);
    }
  }
}

// librdkafka's statistics, from inside consume() on the worker's thread: the lag, committed
// offset and commit wait of each partition this client consumes. Partitions that went elsewhere
// leave the metrics. The client's other events go to `others`, from any thread.
class ConsumerGroup::Statistics final : public RdKafka::EventCb {
 public:
  explicit Statistics(RdKafka::EventCb& others) : others_(others) {}
  ~Statistics() override {
    for (const auto& labels : published_) forget(labels);
  }

  void event_cb(RdKafka::Event& event) override {
    if (event.type() != RdKafka::Event::EVENT_STATS) {
      others_.event_cb(event);
      return;
    }
    auto partitions = AssignedPartitions(event.str());
    if (!partitions.ok()) return;
    auto& m = metrics::Service();
    std::set<metrics::LabelValues> now;
    for (const PartitionStatistics& p : *partitions) {
      metrics::LabelValues labels{p.topic, std::to_string(p.partition)};
      if (p.consumerLag >= 0) m.consumerLag.With(labels).Set(static_cast<double>(p.consumerLag));
      if (p.committedOffset >= 0) {
        m.committedOffset.With(labels).Set(static_cast<double>(p.committedOffset));
      }
      m.commitPending.With(labels).Set(pending_.Seconds(p));
      now.insert(std::move(labels));
    }
    for (const auto& labels : published_) {
      if (!now.contains(labels)) forget(labels);
    }
    published_ = std::move(now);
  }

 private:
  void forget(const metrics::LabelValues& labels) {
    metrics::Service().consumerLag.Remove(labels);
    metrics::Service().committedOffset.Remove(labels);
    metrics::Service().commitPending.Remove(labels);
    pending_.Forget(labels[0], std::stoi(labels[1]));
  }

  RdKafka::EventCb& others_;
  std::set<metrics::LabelValues> published_;
  CommitPending pending_;
};

// librdkafka calls this from inside consume() and close(), on the worker's thread.
class ConsumerGroup::Rebalancer final : public RdKafka::RebalanceCb {
 public:
  explicit Rebalancer(ConsumerGroup& group) : group_(group) {}

  void rebalance_cb(RdKafka::KafkaConsumer*, RdKafka::ErrorCode err,
                    std::vector<RdKafka::TopicPartition*>& partitions) override {
    if (err == RdKafka::ERR__ASSIGN_PARTITIONS) {
      group_.onAssign(partitions);
    } else {
      group_.onRevoke();
    }
  }

 private:
  ConsumerGroup& group_;
};

ConsumerGroup::ConsumerGroup(messageProcessor processor, const GroupOptions& options)
    : events_(ProcessClientEvents()),
      rebalancer_(std::make_unique<Rebalancer>(*this)),
      statistics_(std::make_unique<Statistics>(events_)),
      commits_(std::make_unique<CommitReports>()),
      Handler{std::move(processor), options.deadLetters,
              options.messageTotal != nullptr ? options.messageTotal : &own_total_},
      druid_topic_(options.druidTopic),
      hand_over_wait_(options.handOverWait),
      close_wait_(options.closeWait),
      max_uncommitted_(options.maxUncommitted),
      health_(options.health) {
  if (options.transactions != nullptr) {
    txn_ = std::make_unique<TransactionCommitter>(
        *options.transactions, TransactionCommitter::Options{.interval = options.commitInterval});
  }
}

ConsumerGroup::~ConsumerGroup() { (void)Close(); }

Status ConsumerGroup::checkTopics(const std::vector<std::string>& topics) {
  for (const std::string& name : topics) {
    std::string errstr;
    std::unique_ptr<RdKafka::Topic> topic(RdKafka::Topic::create(Cg.get(), name, nullptr, errstr));
    if (!topic) return clientError(errstr);
    RdKafka::Metadata* raw = nullptr;
    const RdKafka::ErrorCode err = Cg->metadata(false, topic.get(), &raw, metadata_timeout_ms_);
    const std::unique_ptr<RdKafka::Metadata> metadata(raw);
    if (err != RdKafka::ERR_NO_ERROR) return Error{RdKafka::err2str(err)};
    for (const RdKafka::TopicMetadata* t : *metadata->topics()) {
      if (t->topic() == name && t->err() != RdKafka::ERR_NO_ERROR) {
        return Error{"Subscribed topic not available: " + name + ": " + RdKafka::err2str(t->err())};
      }
    }
  }
  return Status::Ok();
}

void ConsumerGroup::onAssign(const std::vector<RdKafka::TopicPartition*>& partitions) {
  claim_map_.clear();
  for (const RdKafka::TopicPartition* p : partitions) {
    claim_map_[p->topic()].push_back(p->partition());
  }
  for (auto& entry : claim_map_) std::sort(entry.second.begin(), entry.second.end());
  utils::Log().Info("Setup consuming session claim: %v", claim_map_);

  in_session_ = true;
  if (health_ != nullptr) health_->SetSession(true);
  stop_claims_.store(false);
  hand_over_deadline_.reset();
  // Ledgers of earlier sessions go once nothing of theirs is in flight any more.
  std::erase_if(ledgers_, [](const auto& ledger) { return ledger->Settled(); });
  // Each partition gets a queue of its own, taken off the consumer's queue before the fetching
  // starts, so that its records reach only its thread.
  for (const RdKafka::TopicPartition* p : partitions) {
    auto claim = std::make_unique<Claim>();
    claim->consumed =
        &metrics::Service().recordsConsumed.With({p->topic(), std::to_string(p->partition())});
    claim->ledger =
        ledgers_.emplace_back(std::make_unique<PartitionLedger>(p->topic(), p->partition())).get();
    if (txn_) claim->span = &txn_->Track(p->topic(), p->partition());
    claim->queue.reset(Cg->get_partition_queue(p));
    if (!claim->queue) {
      session_error_ = Error{"kafka: no queue for partition " + p->topic() + "/" +
                             std::to_string(p->partition())};
    } else {
      claim->queue->forward(nullptr);
    }
    claims_.push_back(std::move(claim));
  }
  if (RdKafka::ErrorCode err = Cg->assign(partitions); err != RdKafka::ERR_NO_ERROR) {
    session_error_ = Error{RdKafka::err2str(err)};
  }
  if (session_error_) return;
  if (txn_) txn_->Open();
  for (auto& claim : claims_) {
    Claim* c = claim.get();
    c->thread = std::thread([this, c] { claimLoop(*c); });
  }
}

void ConsumerGroup::onRevoke() {
  if (!in_session_) {
    Cg->unassign();
    return;
  }
  endSession();
  if (!closing_) session_end_ = SessionEnd::kRebalance;
}

void ConsumerGroup::stopClaims() {
  if (!hand_over_deadline_) {
    hand_over_deadline_ = PartitionLedger::Clock::now() + hand_over_wait_;
    for (auto& claim : claims_) claim->ledger.load()->CancelAt(*hand_over_deadline_);
  }
  stop_claims_.store(true);
  for (auto& claim : claims_) {
    if (claim->thread.joinable()) claim->thread.join();
  }
}

void ConsumerGroup::endSession() {
  // Bounded by the hand-over deadline, and by the records in hand, which wait for Druid or the
  // broker: not a wedged loop.
  const health::WorkerHealth::Waiting hand_over(health_);
  if (health_ != nullptr) health_->SetSession(false);
  stopClaims();
  if (txn_) {
    // The partitions' last transaction commits their offsets with its output, or aborts: the
    // next owner then reads its records again.
    endTransaction(*hand_over_deadline_);
    txn_->UntrackAll();
  } else {
    // The next owner starts after the committed offsets: what was delivered by then is not done
    // twice.
    for (auto& claim : claims_) {
      claim->ledger.load()->WaitSettled(*hand_over_deadline_);
      storeDelivered(*claim->ledger.load());
    }
  }
  utils::Log().Info("Cleanup consuming session claim: %v", claim_map_);
  // No broker calls while closing: close() commits the marked offsets itself. Otherwise a failed
  // commit is left to librdkafka, which commits the marked offsets again when the partitions go.
  if (!closing_ && !txn_) Cg->commitSync();
  Cg->unassign();
  claims_.clear();
  claim_map_.clear();
  in_session_ = false;
}

void ConsumerGroup::claimLoop(Claim& claim) {
  // Past the hand-over deadline the record in hand gives up, down to the retries of its lookups.
  const std::function<bool()> cancelled = [&claim] { return claim.ledger.load()->Cancelled(); };
  const clock::CancelScope scope(cancelled);
  while (!stop_claims_.load()) {
    if (max_uncommitted_ > 0 &&
        !claim.ledger.load()->WaitForRoom(
            max_uncommitted_, PartitionLedger::Clock::now() + std::chrono::milliseconds(kPollMs))) {
      storeDelivered(*claim.ledger.load());
      continue;
    }
    // In transactions a record is handled whole inside one of them: the committer shuts the
    // gate and waits for the record in hand.
    const TransactionCommitter::Pass pass =
        txn_ ? txn_->Enter(std::chrono::steady_clock::now() + std::chrono::milliseconds(kPollMs))
             : TransactionCommitter::Pass();
    if (txn_ && !pass) continue;
    PartitionLedger& ledger = *claim.ledger.load();
    std::unique_ptr<RdKafka::Message> msg(claim.queue->consume(kPollMs));
    // A record taken once the partition is being given up stays unbegun: the next owner reads it.
    if (stop_claims_.load()) break;
    // Besides timeouts only fetch errors come here, which librdkafka recovers from by itself.
    if (msg && msg->err() == RdKafka::ERR_NO_ERROR) {
      const std::string topic = msg->topic_name();
      claim.consumed->Inc();
      TrackedRecord& source = ledger.Begin(msg->offset());
      const ConsumedRecord record{
          topic, msg->partition(), msg->offset(),
          std::span<const uint8_t>(static_cast<const uint8_t*>(msg->payload()), msg->len()),
          &source};
      Handler.handleRecord(record, druid_topic_);
      // A record whose output was cut short is not committed: the next owner reads it again.
      if (claim.span != nullptr && !source.Abandoned()) {
        TransactionCommitter::Taken(*claim.span, msg->offset());
      }
      source.Release();
    } else if (msg && msg->err() != RdKafka::ERR__TIMED_OUT &&
               msg->err() != RdKafka::ERR__PARTITION_EOF) {
      // Failed fetches, undecodable records: librdkafka goes on by itself, but not unseen.
      events_.PartitionError(msg->err(), msg->topic_name(), msg->partition(), msg->offset(),
                             msg->errstr());
    }
    // Deliveries finish records while this thread waits, too.
    storeDelivered(ledger);
  }
}

void ConsumerGroup::tickTransaction() {
  if (txn_->Due()) {
    endTransaction(PartitionLedger::Clock::now() + hand_over_wait_);
    if (session_error_) return;
  }
  txn_->Open();
}

void ConsumerGroup::endTransaction(PartitionLedger::Clock::time_point deadline) {
  const std::unique_ptr<RdKafka::ConsumerGroupMetadata> group(Cg->groupMetadata());
  std::vector<TransactionSpan> rewind;
  if (txn_->End(group.get(), deadline, rewind) != TransactionCommitter::Ending::kAborted) return;
  for (const TransactionSpan& span : rewind) {
    for (auto& claim : claims_) {
      if (claim->span == nullptr || claim->span->topic != span.topic ||
          claim->span->partition != span.partition) {
        continue;
      }
      // Offsets begin again below those begun, which a ledger does not take: a fresh one counts
      // from here, and the old one goes once its records have left the producer.
      claim->ledger =
          ledgers_.emplace_back(std::make_unique<PartitionLedger>(span.topic, span.partition))
              .get();
      if (hand_over_deadline_) claim->ledger.load()->CancelAt(*hand_over_deadline_);
      const std::unique_ptr<RdKafka::TopicPartition> tp(
          RdKafka::TopicPartition::create(span.topic, span.partition, span.first));
      // The records the partition's queue holds past this point are dropped by the seek.
      if (RdKafka::ErrorCode err = Cg->seek(*tp, metadata_timeout_ms_);
          err != RdKafka::ERR_NO_ERROR) {
        session_error_ = Error{"kafka: cannot read " + span.topic + "/" +
                               std::to_string(span.partition) + " again from offset " +
                               std::to_string(span.first) + ": " + RdKafka::err2str(err)};
      }
    }
  }
}

void ConsumerGroup::storeDelivered(PartitionLedger& ledger) {
  const std::optional<int64_t> next = ledger.TakeCommittable();
  // In transactions the offsets go with the output.
  if (!next || txn_) return;
  std::unique_ptr<RdKafka::TopicPartition> tp(
      RdKafka::TopicPartition::create(ledger.Topic(), ledger.Partition(), *next));
  std::vector<RdKafka::TopicPartition*> offsets{tp.get()};
  // Fails only for a partition that is not assigned, and the partition stays assigned until
  // the session's end has stored its last offset.
  Cg->offsets_store(offsets);
}

Result<SessionEnd> ConsumerGroup::Consume(const std::vector<std::string>& topics) {
  if (closed_) return SessionEnd::kClosed;
  if (!stop_requested_.load() && !subscribed_) {
    // Bounded by the read timeout.
    const health::WorkerHealth::Waiting joining(health_);
    // librdkafka reports a missing topic once and then waits for it silently; every attempt
    // asks, so that each one fails while the topic is missing.
    if (Status present = checkTopics(topics); !present.ok()) return present.error();
    if (RdKafka::ErrorCode err = Cg->subscribe(topics); err != RdKafka::ERR_NO_ERROR) {
      return Error{RdKafka::err2str(err)};
    }
    subscribed_ = true;
  }
  session_end_.reset();
  for (;;) {
    if (health_ != nullptr) health_->Beat();
    if (stop_requested_.load()) {
      // The records in hand finish, but nothing is committed yet: the worker first delivers their
      // output, then Close commits and leaves the group.
      stopClaims();
      return SessionEnd::kStopped;
    }
    std::unique_ptr<RdKafka::Message> msg(Cg->consume(kPollMs));
    // A revocation may be followed by the next assignment within the same wait; that session
    // then runs on into the next call.
    if (session_end_) return *session_end_;
    if (txn_ && in_session_) tickTransaction();
    std::optional<Error> failure = std::exchange(session_error_, std::nullopt);
    if (!failure && msg && endsSession(msg->err())) failure = clientError(msg->errstr());
    if (failure) {
      if (in_session_) endSession();
      // Leave the group so that the next call joins it afresh instead of waiting for a
      // rebalance that would give the partitions back.
      Cg->unsubscribe();
      subscribed_ = false;
      if (health_ != nullptr) health_->SetSession(false);
      return *failure;
    }
  }
}

void ConsumerGroup::RequestStop() { stop_requested_.store(true); }

Status ConsumerGroup::Close() {
  if (closed_ || !Cg) return Status::Ok();
  const health::WorkerHealth::Waiting closing(health_);
  // The close commits what was stored; no broker call of our own may hold the stop before it.
  closing_ = true;
  if (in_session_) endSession();
  closed_ = true;
  // librdkafka's blocking close waits for the group coordinator for as long as it takes; this
  // one is served from a queue of ours, so that a broker that never answers cannot hold the stop.
  const auto deadline = std::chrono::steady_clock::now() + close_wait_;
  const std::unique_ptr<RdKafka::Queue> queue(RdKafka::Queue::create(Cg.get()));
  const std::unique_ptr<RdKafka::Error> failed(Cg->close(queue.get()));
  if (failed) return Error{failed->str()};
  while (!Cg->closed() && std::chrono::steady_clock::now() < deadline) {
    (void)queue->poll(kPollMs);  // serves the revocation
  }
  if (Cg->closed()) return Status::Ok();
  // The client goes without its leaving: the group hands the partitions on once its session
  // times out.
  Cg.reset();
  return Error{utils::GoFormat(
      "kafka: consumer not closed within %d ms; offsets stored since the last commit are not "
      "committed",
      close_wait_.count())};
}

Result<std::unique_ptr<ConsumerGroup>> NewKafkaConsumerGroup(
    const std::vector<std::string>& brokers, int32_t timeout_ms, const std::string& group_id,
    messageProcessor processor, const GroupOptions& options) {
  auto settings = consumerSettings(timeout_ms, options.tls, options.rackId);
  if (!settings.ok()) return settings.error();
  std::unique_ptr<ConsumerGroup> group(new ConsumerGroup(std::move(processor), options));
  settings->Set("bootstrap.servers", brokerList(brokers));
  settings->Set("group.id", group_id);
  settings->SetCallback<RdKafka::RebalanceCb>("rebalance_cb", group->rebalancer_.get());
  settings->SetCallback<RdKafka::EventCb>("event_cb", group->statistics_.get());
  settings->SetCallback<RdKafka::OffsetCommitCb>("offset_commit_cb", group->commits_.get());
  settings->Set("statistics.interval.ms", std::to_string(options.statisticsEvery.count()));
  if (options.transactions != nullptr) settings->Set("enable.auto.commit", "false");
  if (!options.groupInstanceId.empty()) {
    settings->Set("group.instance.id", options.groupInstanceId);
  }
  std::optional<Error> failure = settings->Rejection();
  if (!failure) {
    std::string errstr;
    group->Cg.reset(RdKafka::KafkaConsumer::create(&settings->Conf(), errstr));
    if (!group->Cg) failure = clientError(errstr);
  }
  if (!failure) {
    // librdkafka would wait for an unreachable broker (or a refused TLS handshake) silently and
    // for ever; asking it once for the cluster's brokers turns that into a failed start.
    group->metadata_timeout_ms_ = timeout_ms;
    RdKafka::Metadata* raw = nullptr;
    const RdKafka::ErrorCode err = group->Cg->metadata(false, nullptr, &raw, timeout_ms);
    delete raw;
    if (err != RdKafka::ERR_NO_ERROR) {
      failure =
          Error{"no broker reachable at " + brokerList(brokers) + ": " + RdKafka::err2str(err)};
    }
  }
  if (failure) {
    utils::Log().Error("Failed creating consumer group %v. Err: %v", group_id, *failure);
    return *failure;
  }
  utils::Log().Info("Created kafka consumer group:%s", group_id);
  return group;
}

}  // namespace ids::kafkautil
