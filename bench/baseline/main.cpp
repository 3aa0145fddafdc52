// ids-bench-baseline: the Kafka work of the service without its record handling, as the yardstick
// of the end-to-end benchmark. As a member of a consumer group it reads the alert batches of the
// input topic on one thread per assigned partition (as the service does), decodes each batch to
// learn its alert count, and for every alert produces one fixed value (a sample output record of
// the service) to the output topic. It runs until SIGINT or SIGTERM, then delivers what is queued,
// commits and prints its totals.
//
// --guarantee delivery (the default) does the service's Kafka work: its own client settings
// (acks all, idempotence, a delivery report per record), the same bound on records and bytes in
// flight, and a batch's offset stored only once every record of it and of the batches before it
// was delivered. --guarantee acks1 is the former yardstick: acks 1, failures reported only, the
// offset stored as soon as the batch is read.
//
// Like the service it logs "Setup consuming session claim" when partitions are assigned, so that
// ids-bench-watch times both the same way.
//
// Exit status: 0 after a clean stop, 1 on a client or delivery failure, 2 on bad options.

#include <librdkafka/rdkafkacpp.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ids_event.pb.h"
#include "internal/kafkautil/kafka_settings.h"
#include "tools/cli/command_line.h"

namespace {

// As the service waits for a record or a client event.
constexpr int kPollMs = 100;
constexpr int kFlushMs = 30000;
// The service's defaults: kafka.producer.maxInFlight, maxInFlightBytes and deliveryTimeout, and
// the largest record and batch when the topics' limits are unknown.
constexpr int64_t kMaxInFlight = 30000;
constexpr int64_t kMaxInFlightBytes = 64 << 20;
constexpr auto kDeliveryTimeout = std::chrono::milliseconds(30000);
constexpr int64_t kMaxRecordBytes = 1000000;

std::atomic<bool> stop_requested{false};

void RequestStop(int) { stop_requested = true; }

int Fail(const std::string& problem) {
  std::fprintf(stderr, "ids-bench-baseline: %s\n", problem.c_str());
  return 1;
}

struct Batch;

// The batches of one partition in the order they were read. Kept for the life of the process:
// delivery reports may come after the partition was taken away.
struct PartitionLedger {
  std::string topic;
  int32_t partition = 0;
  std::mutex mu;
  std::deque<Batch*> pending;
};

// One batch: its records not yet delivered, and one more while they are still being produced.
struct Batch {
  PartitionLedger* ledger;
  int64_t offset;
  std::atomic<int64_t> remaining;
};

// Counts failed deliveries and, with the delivery guarantee, releases the records in flight and
// stores the offsets of the batches delivered in full, in order.
class Deliveries : public RdKafka::DeliveryReportCb {
 public:
  void dr_cb(RdKafka::Message& message) override {
    if (message.err() != RdKafka::ERR_NO_ERROR) ++failures;
    auto* batch = static_cast<Batch*>(message.msg_opaque());
    if (batch == nullptr) return;
    in_flight -= 1;
    in_flight_bytes -= static_cast<int64_t>(message.len());
    Done(*batch);
  }

  // One of the batch's counts is over; the last one stores every complete batch at the front.
  void Done(Batch& batch) {
    if (--batch.remaining > 0) return;
    PartitionLedger& ledger = *batch.ledger;
    std::lock_guard<std::mutex> lock(ledger.mu);
    int64_t next = -1;
    while (!ledger.pending.empty() && ledger.pending.front()->remaining == 0) {
      next = ledger.pending.front()->offset + 1;
      delete ledger.pending.front();
      ledger.pending.pop_front();
    }
    if (next < 0 || consumer == nullptr) return;
    std::unique_ptr<RdKafka::TopicPartition> tp(
        RdKafka::TopicPartition::create(ledger.topic, ledger.partition, next));
    std::vector<RdKafka::TopicPartition*> offsets{tp.get()};
    consumer.load()->offsets_store(offsets);
  }

  std::atomic<RdKafka::KafkaConsumer*> consumer{nullptr};
  std::atomic<uint64_t> failures{0};
  std::atomic<int64_t> in_flight{0};
  std::atomic<int64_t> in_flight_bytes{0};
};

// One thread per assigned partition, each reading the partition's own queue, as in the service.
// The rebalance callback runs on the main thread inside consume() and close().
class Pipeline : public RdKafka::RebalanceCb {
 public:
  // `deliveries` is null for the former yardstick, which stores offsets as batches are read.
  Pipeline(RdKafka::Producer& producer, std::string output, std::string value,
           Deliveries* deliveries)
      : producer_(producer),
        output_(std::move(output)),
        value_(std::move(value)),
        deliveries_(deliveries) {}

  void SetConsumer(RdKafka::KafkaConsumer* consumer) {
    consumer_ = consumer;
    if (deliveries_ != nullptr) deliveries_->consumer = consumer;
  }

  void rebalance_cb(RdKafka::KafkaConsumer*, RdKafka::ErrorCode err,
                    std::vector<RdKafka::TopicPartition*>& partitions) override {
    if (err != RdKafka::ERR__ASSIGN_PARTITIONS) {
      StopClaims();
      consumer_->unassign();
      return;
    }
    std::string claim;
    for (const RdKafka::TopicPartition* p : partitions) {
      claim += (claim.empty() ? "" : " ") + p->topic() + "/" + std::to_string(p->partition());
      std::unique_ptr<RdKafka::Queue> queue(consumer_->get_partition_queue(p));
      queue->forward(nullptr);
      queues_.push_back(std::move(queue));
      auto& ledger = ledgers_.emplace_back(std::make_unique<PartitionLedger>());
      ledger->topic = p->topic();
      ledger->partition = p->partition();
    }
    std::printf("Setup consuming session claim: [%s]\n", claim.c_str());
    std::fflush(stdout);
    stop_claims_ = false;
    if (const RdKafka::ErrorCode code = consumer_->assign(partitions);
        code != RdKafka::ERR_NO_ERROR) {
      std::fprintf(stderr, "ids-bench-baseline: assign failed: %s\n",
                   RdKafka::err2str(code).c_str());
      failed = true;
      return;
    }
    for (size_t i = 0; i < queues_.size(); ++i) {
      // This assignment's ledgers are the last ones, in the order of its queues.
      PartitionLedger* ledger = ledgers_[ledgers_.size() - queues_.size() + i].get();
      threads_.emplace_back([this, q = queues_[i].get(), ledger] { ClaimLoop(*q, *ledger); });
    }
  }

  void StopClaims() {
    stop_claims_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
    queues_.clear();
  }

  std::atomic<uint64_t> batches{0};
  std::atomic<uint64_t> alerts{0};
  std::atomic<uint64_t> undecodable{0};
  std::atomic<uint64_t> produce_errors{0};
  std::atomic<bool> failed{false};

 private:
  void ClaimLoop(RdKafka::Queue& queue, PartitionLedger& ledger) {
    ids::EventInfoMsg batch;
    while (!stop_claims_) {
      std::unique_ptr<RdKafka::Message> msg(queue.consume(kPollMs));
      if (!msg || msg->err() != RdKafka::ERR_NO_ERROR) continue;
      const bool decoded = batch.ParseFromArray(msg->payload(), static_cast<int>(msg->len()));
      const int records = decoded ? batch.event_info_size() : 0;
      if (!decoded) ++undecodable;
      ++batches;
      alerts += static_cast<uint64_t>(records);
      if (deliveries_ != nullptr) {
        auto* tracked = new Batch{&ledger, msg->offset(), records + 1};
        {
          std::lock_guard<std::mutex> lock(ledger.mu);
          ledger.pending.push_back(tracked);
        }
        for (int i = 0; i < records; ++i) Produce(tracked);
        deliveries_->Done(*tracked);
        continue;
      }
      for (int i = 0; i < records; ++i) Produce(nullptr);
      std::unique_ptr<RdKafka::TopicPartition> next(
          RdKafka::TopicPartition::create(msg->topic_name(), msg->partition(), msg->offset() + 1));
      std::vector<RdKafka::TopicPartition*> offsets{next.get()};
      consumer_->offsets_store(offsets);
    }
  }

  // As the service writes a record: copied, no key, waiting for room while the queue is full
  // or, with the delivery guarantee, while as many records or bytes as it allows are in flight.
  void Produce(Batch* batch) {
    const auto size = static_cast<int64_t>(value_.size());
    if (deliveries_ != nullptr) {
      while (deliveries_->in_flight >= kMaxInFlight ||
             deliveries_->in_flight_bytes + size > kMaxInFlightBytes) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      deliveries_->in_flight += 1;
      deliveries_->in_flight_bytes += size;
    }
    for (;;) {
      const RdKafka::ErrorCode code =
          producer_.produce(output_, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
                            const_cast<char*>(value_.data()), value_.size(), nullptr, 0, 0, batch);
      if (code == RdKafka::ERR_NO_ERROR) return;
      if (code != RdKafka::ERR__QUEUE_FULL) {
        ++produce_errors;
        if (deliveries_ != nullptr) {
          deliveries_->in_flight -= 1;
          deliveries_->in_flight_bytes -= size;
          deliveries_->Done(*batch);
        }
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  RdKafka::Producer& producer_;
  RdKafka::KafkaConsumer* consumer_ = nullptr;
  const std::string output_;
  const std::string value_;
  Deliveries* const deliveries_;
  std::atomic<bool> stop_claims_{false};
  std::vector<std::unique_ptr<RdKafka::Queue>> queues_;
  std::deque<std::unique_ptr<PartitionLedger>> ledgers_;
  std::vector<std::thread> threads_;
};

bool Apply(RdKafka::Conf& conf, const std::vector<std::pair<std::string, std::string>>& settings,
           std::string& err) {
  for (const auto& [key, value] : settings) {
    if (conf.set(key, value, err) != RdKafka::Conf::CONF_OK) {
      err = key + ": " + err;
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Consumes alert batches and produces one fixed value per alert: the yardstick of "
      "the end-to-end benchmark.",
      "ids-bench-baseline"};
  ids::cli::ApplyConventions(app);
  std::string brokers;
  std::string input;
  std::string output;
  std::string group;
  std::string value_path;
  ids::cli::ClientTls tls;
  app.add_option("--brokers", brokers, "bootstrap servers")->type_name("HOST:PORT")->required();
  app.add_option("--input", input, "topic of the alert batches")->type_name("TOPIC")->required();
  app.add_option("--output", output, "topic to produce to")->type_name("TOPIC")->required();
  app.add_option("--group", group, "consumer group")->type_name("ID")->required();
  app.add_option("--value-file", value_path,
                 "the value produced for every alert (its bytes, as they are)")
      ->type_name("FILE")
      ->required();
  std::string guarantee = "delivery";
  app.add_option("--guarantee", guarantee,
                 "delivery: the service's Kafka work (acks all, idempotence, a report per record, "
                 "offsets stored after delivery, in-flight bound); acks1: the former yardstick")
      ->check(CLI::IsMember({"delivery", "acks1"}))
      ->capture_default_str();
  ids::kafkautil::ProduceBatching batching;
  app.add_option("--compression", batching.compression, "codec of the produce requests")
      ->check(CLI::IsMember({"none", "gzip", "snappy", "lz4", "zstd"}))
      ->capture_default_str();
  int64_t linger_ms = 0;
  app.add_option("--linger-ms", linger_ms, "how long a record may wait for others (delivery only)")
      ->check(CLI::Range(0, 900000))
      ->capture_default_str();
  app.add_option("--batch-size", batching.batch_bytes,
                 "largest batch in bytes, 0: the topic's limit (delivery only)")
      ->check(CLI::Range(int64_t{0}, int64_t{2147483647}))
      ->capture_default_str();
  ids::cli::AddClientTls(app, tls);
  if (const auto status = ids::cli::Parse(app, argc, argv)) return *status;
  batching.linger = std::chrono::milliseconds(linger_ms);
  std::ifstream value_file(value_path, std::ios::binary);
  std::ostringstream contents;
  contents << value_file.rdbuf();
  std::string value = contents.str();
  if (!value_file || value.empty()) return Fail("cannot read " + value_path);

  struct sigaction action {};
  action.sa_handler = RequestStop;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  std::vector<std::pair<std::string, std::string>> common = tls.KafkaSettings();
  common.emplace_back("bootstrap.servers", brokers);
  std::string err;
  const bool same_guarantee = guarantee == "delivery";
  const ids::kafkautil::KafkaTls files{tls.Enabled(), tls.key, tls.cert, tls.ca};

  Deliveries deliveries;
  // The settings objects of either kind, kept alive while their clients are made.
  std::optional<ids::kafkautil::KafkaSettings> producer_settings;
  std::optional<ids::kafkautil::KafkaSettings> consumer_settings;
  std::unique_ptr<RdKafka::Conf> pconf;
  if (same_guarantee) {
    // The service's own producer settings, as its producer makes them.
    auto settings = ids::kafkautil::producerSettings(files, kDeliveryTimeout, 2 * kMaxInFlight,
                                                     kMaxInFlightBytes, kMaxRecordBytes,
                                                     kMaxRecordBytes, batching);
    if (!settings.ok()) return Fail(settings.error().message);
    settings->Set("bootstrap.servers", brokers);
    settings->Set("client.id", "ids-bench-baseline");
    if (settings->Rejection()) return Fail(settings->Rejection()->message);
    producer_settings = std::move(settings).value();
  } else {
    // The producer settings the service had before its offsets followed delivery (acks 1,
    // failures reported only).
    pconf.reset(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    if (!Apply(*pconf, common, err) || !Apply(*pconf,
                                              {{"client.id", "ids-bench-baseline"},
                                               {"acks", "1"},
                                               {"request.timeout.ms", "10000"},
                                               {"message.send.max.retries", "3"},
                                               {"retry.backoff.ms", "100"},
                                               {"compression.type", batching.compression},
                                               {"message.max.bytes", "1000000"},
                                               {"queue.buffering.max.ms", "0"},
                                               {"partitioner", "random"},
                                               {"queue.buffering.max.messages", "100000"},
                                               {"message.timeout.ms", "30000"},
                                               {"delivery.report.only.error", "true"}},
                                              err)) {
      return Fail(err);
    }
  }
  RdKafka::Conf& pc = producer_settings ? producer_settings->Conf() : *pconf;
  if (pc.set("dr_cb", &deliveries, err) != RdKafka::Conf::CONF_OK) return Fail(err);
  std::unique_ptr<RdKafka::Producer> producer(RdKafka::Producer::create(&pc, err));
  if (!producer) return Fail("cannot create the producer: " + err);
  // Reports come only from poll(); the service keeps a thread polling too.
  std::atomic<bool> stop_polling{false};
  std::thread poller([&] {
    while (!stop_polling) producer->poll(kPollMs);
  });
  auto stop_poller = [&] {
    stop_polling = true;
    poller.join();
  };

  // The consumer settings of the service.
  Pipeline pipeline(*producer, output, std::move(value), same_guarantee ? &deliveries : nullptr);
  std::unique_ptr<RdKafka::Conf> cconf;
  if (same_guarantee) {
    auto settings = ids::kafkautil::consumerSettings(10000, files, nullptr);
    if (!settings.ok()) {
      stop_poller();
      return Fail(settings.error().message);
    }
    settings->Set("bootstrap.servers", brokers);
    settings->Set("client.id", "ids-bench-baseline");
    settings->Set("group.id", group);
    if (settings->Rejection()) {
      stop_poller();
      return Fail(settings->Rejection()->message);
    }
    consumer_settings = std::move(settings).value();
  } else {
    cconf.reset(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    if (!Apply(*cconf, common, err) || !Apply(*cconf,
                                              {{"client.id", "ids-bench-baseline"},
                                               {"group.id", group},
                                               {"socket.timeout.ms", "10000"},
                                               {"auto.offset.reset", "earliest"},
                                               {"enable.auto.commit", "true"},
                                               {"auto.commit.interval.ms", "1000"},
                                               {"enable.auto.offset.store", "false"},
                                               {"session.timeout.ms", "10000"},
                                               {"heartbeat.interval.ms", "3000"},
                                               {"max.poll.interval.ms", "60000"},
                                               {"partition.assignment.strategy", "range"}},
                                              err)) {
      stop_poller();
      return Fail(err);
    }
  }
  RdKafka::Conf& cc = consumer_settings ? consumer_settings->Conf() : *cconf;
  if (cc.set("rebalance_cb", static_cast<RdKafka::RebalanceCb*>(&pipeline), err) !=
      RdKafka::Conf::CONF_OK) {
    stop_poller();
    return Fail(err);
  }
  std::unique_ptr<RdKafka::KafkaConsumer> consumer(RdKafka::KafkaConsumer::create(&cc, err));
  if (!consumer) {
    stop_poller();
    return Fail("cannot create the consumer: " + err);
  }
  pipeline.SetConsumer(consumer.get());

  bool ok = consumer->subscribe({input}) == RdKafka::ERR_NO_ERROR;
  while (ok && !stop_requested && !pipeline.failed) {
    std::unique_ptr<RdKafka::Message> msg(consumer->consume(kPollMs));
    const RdKafka::ErrorCode code = msg->err();
    if (code != RdKafka::ERR_NO_ERROR && code != RdKafka::ERR__TIMED_OUT &&
        code != RdKafka::ERR__PARTITION_EOF) {
      std::fprintf(stderr, "ids-bench-baseline: consumer: %s\n", msg->errstr().c_str());
      ok = false;
    }
  }
  pipeline.StopClaims();
  // Delivered before the group is left, so that the last offsets are stored and committed.
  const bool flushed = producer->flush(kFlushMs) == RdKafka::ERR_NO_ERROR;
  stop_poller();
  producer->poll(0);
  consumer->close();

  std::printf(
      "ids-bench-baseline: %llu batches (%llu undecodable), %llu alerts, %llu produce errors, "
      "%llu failed deliveries%s\n",
      static_cast<unsigned long long>(pipeline.batches.load()),
      static_cast<unsigned long long>(pipeline.undecodable.load()),
      static_cast<unsigned long long>(pipeline.alerts.load()),
      static_cast<unsigned long long>(pipeline.produce_errors.load()),
      static_cast<unsigned long long>(deliveries.failures.load()),
      flushed ? "" : ", not all delivered in time");
  const bool clean =
      ok && !pipeline.failed && flushed && deliveries.failures == 0 && pipeline.produce_errors == 0;
  return clean ? 0 : 1;
}
