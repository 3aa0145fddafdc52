#pragma once

// Settings of the two Kafka clients of a worker, on librdkafka's configuration object. Private to
// this directory: the worker sees only ConsumerGroup and Producer.

#include <librdkafka/rdkafkacpp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result/result.h"
#include "internal/kafkautil/kafka_tls.h"

namespace ids::kafkautil {

// An error text of librdkafka as our error; its texts may end with a line break, which would leave
// an empty line in the log.
Error clientError(std::string_view text);

// One client's settings under construction. A value that librdkafka rejects does not stop the
// building: the first rejection is kept and reported when the client is created, so TLS material
// and the zone lookup are still done first, in their fixed order.
class KafkaSettings {
 public:
  KafkaSettings();

  void Set(const std::string& name, const std::string& value);
  // Registers one of librdkafka's callback objects (rebalance_cb, dr_cb, ...); it must outlive
  // the client.
  template <class Callback>
  void SetCallback(const std::string& name, Callback* callback) {
    std::string errstr;
    if (conf_->set(name, callback, errstr) != RdKafka::Conf::CONF_OK) reject(errstr);
  }
  // The first rejected value, if any.
  const std::optional<Error>& Rejection() const { return rejection_; }
  // The current value of `name`; empty when unset or unknown.
  std::string Get(const std::string& name) const;

  RdKafka::Conf& Conf() { return *conf_; }

 private:
  void reject(const std::string& errstr) {
    if (!rejection_) rejection_ = clientError(errstr);
  }

  std::unique_ptr<RdKafka::Conf> conf_;
  std::optional<Error> rejection_;
};

// The bootstrap list: the addresses joined by ",".
std::string brokerList(const std::vector<std::string>& brokers);

// Consumer-group client settings; fails only when TLS material is asked for and cannot be built.
// Asks `rackId` (after TLS) for the rack id; empty: none.
Result<KafkaSettings> consumerSettings(int32_t timeout_ms, const KafkaTls& tls,
                                       const std::function<std::string()>& rackId);

// How records are gathered into produce requests. The defaults send each record as soon as the
// client can; a linger lets records wait for others, so that fewer and larger requests carry them.
struct ProduceBatching {
  // The codec of produce requests (none, gzip, snappy, lz4, zstd).
  std::string compression = "none";
  // How long a record may wait for others to share its request.
  std::chrono::milliseconds linger{0};
  // The largest batch in bytes; 0: as large as the topics take.
  int64_t batch_bytes = 0;
};

// Producer settings; fails only when TLS material is asked for and cannot be built.
// `message_timeout` bounds one delivery attempt of a record; `queue_limit` and `queue_bytes`
// bound librdkafka's queue in records and in bytes (never below two records of the largest size,
// so that a record of that size can always be queued). Batches stay below `max_batch_bytes` and
// `batching.batch_bytes`; a codec the client does not know is left as the settings' rejection.
Result<KafkaSettings> producerSettings(const KafkaTls& tls,
                                       std::chrono::milliseconds message_timeout,
                                       int64_t queue_limit, int64_t queue_bytes,
                                       int64_t max_record_bytes, int64_t max_batch_bytes,
                                       const ProduceBatching& batching = {});

}  // namespace ids::kafkautil
