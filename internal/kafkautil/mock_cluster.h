#pragma once

// librdkafka's mock cluster: Kafka brokers inside the test process, on loopback ports, that are
// taken down, slowed or given partitions on cue, so that a broker failure plays out the same way on
// every run and no real broker is needed. The mock API belongs to librdkafka's C library: a test
// that includes this links PkgConfig::RDKAFKA_C besides PkgConfig::RDKAFKA.
//
// Threads: one MockCluster belongs to one test thread; the brokers run on librdkafka's threads.

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <librdkafka/rdkafkacpp.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/result/result.h"
#include "testsupport/kafka_broker.h"

namespace ids::kafkautil::testing {

// What Committed gives for a partition that has no committed offset.
inline constexpr int64_t kNoOffset = RD_KAFKA_OFFSET_INVALID;

class MockCluster {
 public:
  // Starts `brokers` brokers with the ids 1 to `brokers`.
  static Result<std::unique_ptr<MockCluster>> Start(int brokers) {
    char errstr[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    // The handle only hosts the brokers and talks to none of them: it must not report a missing
    // bootstrap list nor its own connection failures when brokers go down.
    if (rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return Error{errstr};
    }
    rd_kafka_t* host = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    if (host == nullptr) {
      rd_kafka_conf_destroy(conf);
      return Error{errstr};
    }
    rd_kafka_mock_cluster_t* mock = rd_kafka_mock_cluster_new(host, brokers);
    if (mock == nullptr) {
      rd_kafka_destroy(host);
      return Error{"the mock cluster did not start"};
    }
    return std::unique_ptr<MockCluster>(new MockCluster(host, mock, brokers));
  }

  ~MockCluster() {
    for (auto& [group, consumer] : offset_readers_) consumer->close();
    offset_readers_.clear();
    rd_kafka_mock_cluster_destroy(mock_);
    rd_kafka_destroy(host_);
  }
  MockCluster(const MockCluster&) = delete;
  MockCluster& operator=(const MockCluster&) = delete;

  // "127.0.0.1:PORT,..." of every broker, for bootstrap.servers.
  const std::string& Bootstrap() const { return bootstrap_; }

  // Creates `topic`, replicated on every broker, each of its partitions led by `leader`.
  Status CreateTopic(const std::string& topic, int partitions, int32_t leader) {
    if (auto err = rd_kafka_mock_topic_create(mock_, topic.c_str(), partitions, brokers_);
        err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      return Error{"create " + topic + ": " + rd_kafka_err2str(err)};
    }
    for (int32_t p = 0; p < partitions; ++p) {
      if (auto err = rd_kafka_mock_partition_set_leader(mock_, topic.c_str(), p, leader);
          err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        return Error{"leader of " + topic + ": " + rd_kafka_err2str(err)};
      }
    }
    return Status::Ok();
  }

  Status SetGroupCoordinator(const std::string& group_id, int32_t broker) {
    return check(rd_kafka_mock_coordinator_set(mock_, "group", group_id.c_str(), broker),
                 "coordinator");
  }

  // Drops the broker's connections and refuses new ones; its partitions keep it as their leader.
  Status SetDown(int32_t broker) {
    return check(rd_kafka_mock_broker_set_down(mock_, broker), "down");
  }
  Status SetUp(int32_t broker) { return check(rd_kafka_mock_broker_set_up(mock_, broker), "up"); }
  // Every answer of the broker comes `rtt` late.
  Status SetRtt(int32_t broker, std::chrono::milliseconds rtt) {
    return check(rd_kafka_mock_broker_set_rtt(mock_, broker, static_cast<int>(rtt.count())), "rtt");
  }

  // The error codes of the answers to the next produce requests, one request each, in order;
  // NO_ERROR lets a request through. Then the brokers answer as usual again.
  void AnswerProduce(std::initializer_list<rd_kafka_resp_err_t> errors) {
    Answer(0 /* Produce */, errors);
  }
  // The same for the requests of API `api_key` (Kafka's numbering: 26 is EndTxn).
  void Answer(int16_t api_key, std::initializer_list<rd_kafka_resp_err_t> errors) {
    for (rd_kafka_resp_err_t err : errors) {
      rd_kafka_mock_push_request_errors(mock_, api_key, 1, err);
    }
  }

  // Writes `values` to one partition of `topic`, in order, and waits for their acknowledgement.
  Status ProduceTo(const std::string& topic, int32_t partition,
                   const std::vector<std::string>& values, std::chrono::milliseconds timeout) {
    testsupport::DeliveryErrors delivery;
    auto conf = clientConf({{"message.timeout.ms", std::to_string(timeout.count())}});
    if (!conf.ok()) return conf.error();
    std::string err;
    if ((*conf)->set("dr_cb", &delivery, err) != RdKafka::Conf::CONF_OK) return Error{err};
    std::unique_ptr<RdKafka::Producer> producer(RdKafka::Producer::create(conf->get(), err));
    if (!producer) return Error{err};
    for (const std::string& v : values) {
      if (auto code =
              producer->produce(topic, partition, RdKafka::Producer::RK_MSG_COPY,
                                const_cast<char*>(v.data()), v.size(), nullptr, 0, 0, nullptr);
          code != RdKafka::ERR_NO_ERROR) {
        return Error{"produce: " + RdKafka::err2str(code)};
      }
    }
    // The message timeout fails what is not delivered; the margin lets its reports arrive.
    (void)producer->flush(static_cast<int>(timeout.count()) + 1000);
    if (delivery.failed() > 0 || producer->outq_len() > 0) {
      return Error{"values not delivered to " + topic + ": " + delivery.first()};
    }
    return Status::Ok();
  }

  // The offsets of `group_id` committed for partitions 0 to `partitions` - 1 of `topic`, kNoOffset
  // where there is none, as the coordinator has them now. Asks as a client outside the group.
  Result<std::vector<int64_t>> Committed(const std::string& group_id, const std::string& topic,
                                         int32_t partitions) {
    auto reader = offsetReader(group_id);
    if (!reader.ok()) return reader.error();
    std::vector<std::unique_ptr<RdKafka::TopicPartition>> owned;
    std::vector<RdKafka::TopicPartition*> asked;
    for (int32_t p = 0; p < partitions; ++p) {
      owned.emplace_back(RdKafka::TopicPartition::create(topic, p));
      asked.push_back(owned.back().get());
    }
    if (auto code = (*reader)->committed(asked, kRequestMs); code != RdKafka::ERR_NO_ERROR) {
      return Error{"committed: " + RdKafka::err2str(code)};
    }
    std::vector<int64_t> offsets;
    for (const RdKafka::TopicPartition* tp : asked) {
      if (tp->err() != RdKafka::ERR_NO_ERROR)
        return Error{"committed: " + RdKafka::err2str(tp->err())};
      offsets.push_back(tp->offset());
    }
    return offsets;
  }

  // Every value of partitions 0 to `partitions` - 1 of `topic`, from the start to the end they
  // have when this is called.
  Result<std::vector<std::string>> ReadAll(const std::string& topic, int32_t partitions,
                                           std::chrono::milliseconds timeout) {
    auto conf = clientConf({{"group.id", "mock-reader"}, {"enable.auto.commit", "false"}});
    if (!conf.ok()) return conf.error();
    std::string err;
    std::unique_ptr<RdKafka::KafkaConsumer> consumer(
        RdKafka::KafkaConsumer::create(conf->get(), err));
    if (!consumer) return Error{err};
    std::map<int32_t, int64_t> ends;
    std::vector<std::unique_ptr<RdKafka::TopicPartition>> owned;
    std::vector<RdKafka::TopicPartition*> assignment;
    for (int32_t p = 0; p < partitions; ++p) {
      int64_t low = 0;
      int64_t high = 0;
      if (auto code = consumer->query_watermark_offsets(topic, p, &low, &high, kRequestMs);
          code != RdKafka::ERR_NO_ERROR) {
        consumer->close();
        return Error{"watermarks: " + RdKafka::err2str(code)};
      }
      if (high > low) ends[p] = high;
      owned.emplace_back(
          RdKafka::TopicPartition::create(topic, p, RdKafka::Topic::OFFSET_BEGINNING));
      assignment.push_back(owned.back().get());
    }
    (void)consumer->assign(assignment);
    std::vector<std::string> values;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ends.empty() && std::chrono::steady_clock::now() < deadline) {
      std::unique_ptr<RdKafka::Message> msg(consumer->consume(100));
      if (msg->err() != RdKafka::ERR_NO_ERROR) continue;
      values.emplace_back(static_cast<const char*>(msg->payload()), msg->len());
      if (auto end = ends.find(msg->partition());
          end != ends.end() && msg->offset() + 1 >= end->second) {
        ends.erase(end);
      }
    }
    consumer->close();
    if (!ends.empty()) {
      return Error{"read " + std::to_string(values.size()) + " values of " + topic +
                   ", not to the end, in " + std::to_string(timeout.count()) + " ms"};
    }
    return values;
  }

 private:
  static constexpr int kRequestMs = 5000;

  MockCluster(rd_kafka_t* host, rd_kafka_mock_cluster_t* mock, int brokers)
      : host_(host),
        mock_(mock),
        brokers_(brokers),
        bootstrap_(rd_kafka_mock_cluster_bootstraps(mock)) {}

  static Status check(rd_kafka_resp_err_t err, const char* what) {
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) return Status::Ok();
    return Error{std::string("mock ") + what + ": " + rd_kafka_err2str(err)};
  }

  Result<std::unique_ptr<RdKafka::Conf>> clientConf(
      const std::map<std::string, std::string>& properties) const {
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    std::string err;
    // Brokers are down on purpose; what fails reaches the caller as a value, not as log lines.
    if (conf->set("bootstrap.servers", bootstrap_, err) != RdKafka::Conf::CONF_OK ||
        conf->set("log_level", "0", err) != RdKafka::Conf::CONF_OK) {
      return Error{err};
    }
    for (const auto& [name, value] : properties) {
      if (conf->set(name, value, err) != RdKafka::Conf::CONF_OK) return Error{err};
    }
    return conf;
  }

  // One client per group, kept: the offsets are asked for again and again while a test waits.
  Result<RdKafka::KafkaConsumer*> offsetReader(const std::string& group_id) {
    if (auto it = offset_readers_.find(group_id); it != offset_readers_.end()) {
      return it->second.get();
    }
    auto conf = clientConf({{"group.id", group_id}, {"enable.auto.commit", "false"}});
    if (!conf.ok()) return conf.error();
    std::string err;
    std::unique_ptr<RdKafka::KafkaConsumer> consumer(
        RdKafka::KafkaConsumer::create(conf->get(), err));
    if (!consumer) return Error{err};
    return (offset_readers_[group_id] = std::move(consumer)).get();
  }

  rd_kafka_t* const host_;
  rd_kafka_mock_cluster_t* const mock_;
  const int brokers_;
  const std::string bootstrap_;
  std::map<std::string, std::unique_ptr<RdKafka::KafkaConsumer>> offset_readers_;
};

}  // namespace ids::kafkautil::testing
