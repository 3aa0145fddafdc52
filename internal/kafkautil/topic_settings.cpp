/*
 * Fills one TopicSettings from two blocking librdkafka requests: topic metadata gives the replica
 * count, then an admin request gives the two configured limits. DescribeTopic runs them in that
 * order on the same struct and returns the first error, so a caller gets both answers or neither.
 * The admin path is asynchronous inside the library; it becomes a plain call here by polling a
 * private queue for the one event it produces. Library handles sit in unique_ptr wrappers, so the
 * early returns release them.
 */
#include "internal/kafkautil/topic_settings.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <string_view>

namespace ids::kafkautil {

namespace {

// The free function is a template argument, not a stored pointer, so the deleter has no state and
// each alias below names its own type.
template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const {
    if (p != nullptr) Free(p);
  }
};
using Queue = std::unique_ptr<rd_kafka_queue_t, Freer<rd_kafka_queue_t, rd_kafka_queue_destroy>>;
using Event = std::unique_ptr<rd_kafka_event_t, Freer<rd_kafka_event_t, rd_kafka_event_destroy>>;
using Resource = std::unique_ptr<rd_kafka_ConfigResource_t,
                                 Freer<rd_kafka_ConfigResource_t, rd_kafka_ConfigResource_destroy>>;
using AdminOptions = std::unique_ptr<rd_kafka_AdminOptions_t,
                                     Freer<rd_kafka_AdminOptions_t, rd_kafka_AdminOptions_destroy>>;

// Takes only text that is a whole decimal number: "1048588" gives 1048588, while "12x" stops
// before its end and gives -1. Null, empty and out-of-range text give -1 too, the same value as a
// setting the broker did not report.
int64_t number(const char* text) {
  if (text == nullptr) return -1;
  const std::string_view s(text);
  int64_t value = -1;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && end == s.data() + s.size() ? value : -1;
}

// Clamps before narrowing, so the cast cannot overflow: 0 ms becomes 1, and two hours (7200000)
// become 3600000. A negative value, which librdkafka can read as waiting forever, becomes 1 as
// well.
int timeoutMs(std::chrono::milliseconds timeout) {
  return static_cast<int>(std::clamp<int64_t>(timeout.count(), 1, 3600000));
}

Status readConfigs(rd_kafka_t* client, const std::string& topic, std::chrono::milliseconds timeout,
                   TopicSettings& out) {
  Resource resource(rd_kafka_ConfigResource_new(RD_KAFKA_RESOURCE_TOPIC, topic.c_str()));
  AdminOptions options(rd_kafka_AdminOptions_new(client, RD_KAFKA_ADMIN_OP_DESCRIBECONFIGS));
  char errstr[256] = "";
  if (rd_kafka_AdminOptions_set_request_timeout(options.get(), timeoutMs(timeout), errstr,
                                                sizeof errstr) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return Error{errstr};
  }
  Queue queue(rd_kafka_queue_new(client));
  rd_kafka_ConfigResource_t* resources[] = {resource.get()};
  rd_kafka_DescribeConfigs(client, resources, 1, options.get(), queue.get());
  // The request's own time-out answers first; this only guards against a lost answer.
  Event event(rd_kafka_queue_poll(queue.get(), timeoutMs(timeout) + 1000));
  if (!event) return Error{"no answer to the describe request"};
  if (rd_kafka_event_error(event.get()) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return Error{rd_kafka_event_error_string(event.get())};
  }
  // The result, its resources and their entries belong to the event and are valid only while it
  // lives, so nothing from here on is freed separately.
  const rd_kafka_DescribeConfigs_result_t* result =
      rd_kafka_event_DescribeConfigs_result(event.get());
  size_t count = 0;
  const rd_kafka_ConfigResource_t** described =
      result != nullptr ? rd_kafka_DescribeConfigs_result_resources(result, &count) : nullptr;
  // A null result leaves count at 0, so this check also keeps described[0] from being read through
  // a null pointer.
  if (count != 1) return Error{"unexpected answer to the describe request"};
  // The request can succeed as a whole while the broker refuses this one topic, hence a second
  // error check at the level of the resource.
  if (rd_kafka_ConfigResource_error(described[0]) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return Error{rd_kafka_ConfigResource_error_string(described[0])};
  }
  size_t entries = 0;
  const rd_kafka_ConfigEntry_t** configs = rd_kafka_ConfigResource_configs(described[0], &entries);
  for (size_t i = 0; i < entries; ++i) {
    const std::string_view name = rd_kafka_ConfigEntry_name(configs[i]);
    if (name == "max.message.bytes") {
      out.maxMessageBytes = number(rd_kafka_ConfigEntry_value(configs[i]));
    } else if (name == "min.insync.replicas") {
      out.minInsyncReplicas = static_cast<int32_t>(number(rd_kafka_ConfigEntry_value(configs[i])));
    }
  }
  return Status::Ok();
}

Status readReplicas(rd_kafka_t* client, const std::string& topic, std::chrono::milliseconds timeout,
                    TopicSettings& out) {
  std::unique_ptr<rd_kafka_topic_t, Freer<rd_kafka_topic_t, rd_kafka_topic_destroy>> handle(
      rd_kafka_topic_new(client, topic.c_str(), nullptr));
  if (!handle) return Error{rd_kafka_err2str(rd_kafka_last_error())};
  const rd_kafka_metadata_t* metadata = nullptr;
  // The 0 together with the topic handle limits the question to this topic instead of the whole
  // cluster.
  const rd_kafka_resp_err_t err =
      rd_kafka_metadata(client, 0, handle.get(), &metadata, timeoutMs(timeout));
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return Error{rd_kafka_err2str(err)};
  // Holds the outcome until the metadata is destroyed below; returning from inside the loop would
  // leak it. It stays an error unless the topic turns up.
  Status found = Error{"topic " + topic + " not in the cluster's metadata"};
  for (int t = 0; t < metadata->topic_cnt; ++t) {
    const rd_kafka_metadata_topic_t& described = metadata->topics[t];
    if (topic != described.topic) continue;
    if (described.err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      found = Error{rd_kafka_err2str(described.err)};
      break;
    }
    for (int p = 0; p < described.partition_cnt; ++p) {
      const int32_t replicas = described.partitions[p].replica_cnt;
      // Keeps the smallest count, with a negative value meaning none seen yet: partitions with 3,
      // 2 and 3 replicas give 3, 2, 2.
      if (out.replicationFactor < 0 || replicas < out.replicationFactor) {
        out.replicationFactor = replicas;
      }
    }
    found = Status::Ok();
  }
  rd_kafka_metadata_destroy(metadata);
  return found;
}

}  // namespace

Result<TopicSettings> DescribeTopic(rd_kafka_t* client, const std::string& topic,
                                    std::chrono::milliseconds timeout) {
  TopicSettings settings;
  if (Status replicas = readReplicas(client, topic, timeout, settings); !replicas.ok()) {
    return replicas.error();
  }
  if (Status configs = readConfigs(client, topic, timeout, settings); !configs.ok()) {
    return configs.error();
  }
  return settings;
}

}  // namespace ids::kafkautil
