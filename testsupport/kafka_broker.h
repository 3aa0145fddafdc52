#pragma once

// The local Apache Kafka broker of the integration tests (scripts/kafka/kafka.sh), and small
// librdkafka helpers that make topics and write and read raw values. The broker is shared by every
// test binary of a run: it is started when it does not run yet and is never stopped here (the CI
// script stops it at the end).

#include <librdkafka/rdkafkacpp.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result/result.h"

namespace ids::testsupport {

// librdkafka client properties, by name.
using KafkaProperties = std::map<std::string, std::string>;

struct KafkaBroker {
  std::string bootstrap;      // plaintext listener, "127.0.0.1:PORT"
  std::string tls_bootstrap;  // TLS listener that requires a client certificate issued by `ca`
  std::string ca;             // PEM files made by scripts/gen-test-certs.sh
  std::string client_cert;
  std::string client_key;

  // Runs `kafka.sh start` on the first call (it reuses a running broker) and gives back the same
  // outcome on every later call of the process. The broker directory is $IDS_KAFKA_DIR, else
  // var/kafka in the repository.
  static const Result<KafkaBroker>& Ensure();

  // Client properties for the plaintext listener.
  KafkaProperties Plaintext() const;
  // Client properties for the TLS listener, with the client certificate.
  KafkaProperties Tls() const;

  // Creates a topic named `prefix` followed by a suffix unique to this call, with `partitions`
  // partitions and the topic-level `settings` (max.message.bytes, say), through the plaintext
  // listener; gives back its name.
  Result<std::string> CreateTopic(std::string_view prefix, int partitions,
                                  const std::map<std::string, std::string>& settings = {}) const;
  // Creates the topic `name` as it is.
  Status CreateTopicNamed(const std::string& name, int partitions,
                          const std::map<std::string, std::string>& settings = {}) const;
  // Gives `topic` the topic-level `settings` (cleanup.policy, say). librdkafka 2.0 has no
  // incremental call: every setting left out goes back to the broker's default.
  Status AlterTopicConfig(const std::string& topic,
                          const std::map<std::string, std::string>& settings) const;
};

// Counts the failed deliveries of a producer and keeps the first error. librdkafka calls it
// only from inside poll and flush, on the thread that calls them.
class DeliveryErrors : public RdKafka::DeliveryReportCb {
 public:
  void dr_cb(RdKafka::Message& message) override;

  std::size_t failed() const { return failed_; }
  const std::string& first() const { return first_; }

 private:
  std::size_t failed_ = 0;
  std::string first_;
};

// Produces `values` without keys to `topic` and waits until every one is delivered. Fails when
// one is not delivered within `timeout`, with the first delivery error and the last client error.
Status ProduceValues(const KafkaProperties& properties, const std::string& topic,
                     const std::vector<std::string>& values, std::chrono::milliseconds timeout);

// Reads `count` values from the beginning of `topic` as the only member of a fresh consumer group,
// in the order they arrive. Fails when they have not all arrived within `timeout`, saying how many
// did and what the client reported last.
Result<std::vector<std::string>> ConsumeValues(const KafkaProperties& properties,
                                               const std::string& topic, std::size_t count,
                                               std::chrono::milliseconds timeout);

}  // namespace ids::testsupport
