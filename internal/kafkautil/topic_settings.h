#pragma once

// What the broker says of a topic the service writes to: the largest record batch it takes, and
// how many copies an acknowledged record has. Read once when a producer starts, so that batches
// never exceed what the topic takes and a single-copy acknowledgement is called out.

#include <chrono>
#include <cstdint>
#include <string>

#include "common/result/result.h"

struct rd_kafka_s;

namespace ids::kafkautil {

struct TopicSettings {
  // -1 where the broker did not say.
  int64_t maxMessageBytes = -1;    // max.message.bytes: the largest record batch
  int32_t replicationFactor = -1;  // the fewest replicas of any partition
  int32_t minInsyncReplicas = -1;  // min.insync.replicas: copies behind an acknowledgement
};

// Asks the cluster behind `client` (any librdkafka handle) for the settings of `topic`, waiting
// at most `timeout`. Fails when the topic does not exist or the broker refuses the question.
Result<TopicSettings> DescribeTopic(rd_kafka_s* client, const std::string& topic,
                                    std::chrono::milliseconds timeout);

}  // namespace ids::kafkautil
