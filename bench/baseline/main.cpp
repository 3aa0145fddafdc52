// ids-bench-baseline: the Kafka work of the service without its record handling, as the yardstick
// of the end-to-end benchmark. As a member of a consumer group it reads the alert batches of the
// input topic on one thread per assigned partition (as the service does), decodes each batch to
// learn its alert count, and for every alert produces one fixed value (a sample output record of
// the service) to the output topic with the service's producer settings. It marks every batch as
// the service does and runs until SIGINT or SIGTERM, then commits, delivers what is queued and
// prints its totals.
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
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ids_event.pb.h"
#include "tools/cli/command_line.h"

namespace {

// As the service waits for a record or a client event.
constexpr int kPollMs = 100;
constexpr int kFlushMs = 30000;

std::atomic<bool> stop_requested{false};

void RequestStop(int) { stop_requested = true; }

int Fail(const std::string& problem) {
  std::fprintf(stderr, "ids-bench-baseline: %s\n", problem.c_str());
  return 1;
}

// Counts failed deliveries; successful ones are not reported (delivery.report.only.error).
class DeliveryFailures : public RdKafka::DeliveryReportCb {
 public:
  void dr_cb(RdKafka::Message& message) override {
    if (message.err() != RdKafka::ERR_NO_ERROR) ++count;
  }

  std::atomic<uint64_t> count{0};
};

// One thread per assigned partition, each reading the partition's own queue, as in the service.
// The rebalance callback runs on the main thread inside consume() and close().
class Pipeline : public RdKafka::RebalanceCb {
 public:
  Pipeline(RdKafka::Producer& producer, std::string output, std::string value)
      : producer_(producer), output_(std::move(output)), value_(std::move(value)) {}

  void SetConsumer(RdKafka::KafkaConsumer* consumer) { consumer_ = consumer; }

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
    for (auto& queue : queues_) {
      threads_.emplace_back([this, q = queue.get()] { ClaimLoop(*q); });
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
  void ClaimLoop(RdKafka::Queue& queue) {
    ids::EventInfoMsg batch;
    while (!stop_claims_) {
      std::unique_ptr<RdKafka::Message> msg(queue.consume(kPollMs));
      if (!msg || msg->err() != RdKafka::ERR_NO_ERROR) continue;
      if (batch.ParseFromArray(msg->payload(), static_cast<int>(msg->len()))) {
        for (int i = 0; i < batch.event_info_size(); ++i) Produce();
        alerts += static_cast<uint64_t>(batch.event_info_size());
      } else {
        ++undecodable;
      }
      ++batches;
      std::unique_ptr<RdKafka::TopicPartition> next(
          RdKafka::TopicPartition::create(msg->topic_name(), msg->partition(), msg->offset() + 1));
      std::vector<RdKafka::TopicPartition*> offsets{next.get()};
      consumer_->offsets_store(offsets);
    }
  }

  // As the service writes a record: copied, no key, waiting for room while the queue is full.
  void Produce() {
    for (;;) {
      const RdKafka::ErrorCode code = producer_.produce(
          output_, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
          const_cast<char*>(value_.data()), value_.size(), nullptr, 0, 0, nullptr);
      if (code == RdKafka::ERR_NO_ERROR) return;
      if (code != RdKafka::ERR__QUEUE_FULL) {
        ++produce_errors;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  RdKafka::Producer& producer_;
  RdKafka::KafkaConsumer* consumer_ = nullptr;
  const std::string output_;
  const std::string value_;
  std::atomic<bool> stop_claims_{false};
  std::vector<std::unique_ptr<RdKafka::Queue>> queues_;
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
  ids::cli::AddClientTls(app, tls);
  if (const auto status = ids::cli::Parse(app, argc, argv)) return *status;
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

  // The producer settings the service had before its offsets followed delivery (acks 1, failures
  // reported only): the same Kafka-only yardstick across that change.
  DeliveryFailures failures;
  std::unique_ptr<RdKafka::Conf> pconf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  if (!Apply(*pconf, common, err) ||
      !Apply(*pconf,
             {{"client.id", "ids-bench-baseline"},
              {"acks", "1"},
              {"request.timeout.ms", "10000"},
              {"message.send.max.retries", "3"},
              {"retry.backoff.ms", "100"},
              {"compression.type", "none"},
              {"message.max.bytes", "1000000"},
              {"queue.buffering.max.ms", "0"},
              {"partitioner", "random"},
              {"queue.buffering.max.messages", "100000"},
              {"message.timeout.ms", "30000"},
              {"delivery.report.only.error", "true"}},
             err) ||
      pconf->set("dr_cb", &failures, err) != RdKafka::Conf::CONF_OK) {
    return Fail(err);
  }
  std::unique_ptr<RdKafka::Producer> producer(RdKafka::Producer::create(pconf.get(), err));
  if (!producer) return Fail("cannot create the producer: " + err);
  // Failure reports come only from poll(); the service keeps a thread polling too.
  std::atomic<bool> stop_polling{false};
  std::thread poller([&] {
    while (!stop_polling) producer->poll(kPollMs);
  });

  // The consumer settings of the service.
  Pipeline pipeline(*producer, output, std::move(value));
  std::unique_ptr<RdKafka::Conf> cconf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  if (!Apply(*cconf, common, err) ||
      !Apply(*cconf,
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
             err) ||
      cconf->set("rebalance_cb", static_cast<RdKafka::RebalanceCb*>(&pipeline), err) !=
          RdKafka::Conf::CONF_OK) {
    stop_polling = true;
    poller.join();
    return Fail(err);
  }
  std::unique_ptr<RdKafka::KafkaConsumer> consumer(
      RdKafka::KafkaConsumer::create(cconf.get(), err));
  if (!consumer) {
    stop_polling = true;
    poller.join();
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
  consumer->close();
  const bool flushed = producer->flush(kFlushMs) == RdKafka::ERR_NO_ERROR;
  stop_polling = true;
  poller.join();
  producer->poll(0);

  std::printf(
      "ids-bench-baseline: %llu batches (%llu undecodable), %llu alerts, %llu produce errors, "
      "%llu failed deliveries%s\n",
      static_cast<unsigned long long>(pipeline.batches.load()),
      static_cast<unsigned long long>(pipeline.undecodable.load()),
      static_cast<unsigned long long>(pipeline.alerts.load()),
      static_cast<unsigned long long>(pipeline.produce_errors.load()),
      static_cast<unsigned long long>(failures.count.load()),
      flushed ? "" : ", not all delivered in time");
  const bool clean =
      ok && !pipeline.failed && flushed && failures.count == 0 && pipeline.produce_errors == 0;
  return clean ? 0 : 1;
}
