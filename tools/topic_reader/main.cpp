// ids-topic-read: prints the values of a Kafka topic, one per line, from the beginning of every
// partition (or from a point in time). It assigns the partitions itself and joins no group, so it
// commits nothing and never disturbs the service's consumer group. It reads read_committed by
// default, as Druid's ingestion does: records of open or aborted transactions are not printed.
//
// Exit status: 0 when done (or --count values read), 1 when --count was not reached or the topic
// could not be read, 2 on bad options.

#include <librdkafka/rdkafkacpp.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/cli/command_line.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> stop_requested{false};

void RequestStop(int) { stop_requested = true; }

int Fail(const std::string& problem) {
  std::fprintf(stderr, "ids-topic-read: %s\n", problem.c_str());
  return 1;
}

// The partition numbers of `topic`, asking again until it exists or `give_up` passes.
std::optional<std::vector<int32_t>> WaitForPartitions(RdKafka::KafkaConsumer& consumer,
                                                      const std::string& topic,
                                                      Clock::time_point give_up,
                                                      std::string& last_error) {
  std::string err;
  std::unique_ptr<RdKafka::Topic> handle(RdKafka::Topic::create(&consumer, topic, nullptr, err));
  if (!handle) {
    last_error = err;
    return std::nullopt;
  }
  while (!stop_requested) {
    RdKafka::Metadata* raw = nullptr;
    const RdKafka::ErrorCode code = consumer.metadata(false, handle.get(), &raw, 5000);
    std::unique_ptr<RdKafka::Metadata> metadata(raw);
    if (code != RdKafka::ERR_NO_ERROR) {
      last_error = RdKafka::err2str(code);
    } else {
      for (const RdKafka::TopicMetadata* t : *metadata->topics()) {
        if (t->topic() != topic) continue;
        if (t->err() != RdKafka::ERR_NO_ERROR || t->partitions()->empty()) {
          last_error = RdKafka::err2str(t->err());
          break;
        }
        std::vector<int32_t> ids;
        for (const RdKafka::PartitionMetadata* p : *t->partitions()) ids.push_back(p->id());
        std::sort(ids.begin(), ids.end());
        return ids;
      }
    }
    if (Clock::now() >= give_up) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return std::nullopt;
}

// The first offset to read in each partition: the beginning, or with `since_ms` the first value
// written at or after it. Where there is none yet, the end as it was before asking, so that values
// written in the meantime are not skipped.
std::optional<std::vector<int64_t>> StartOffsets(RdKafka::KafkaConsumer& consumer,
                                                 const std::string& topic,
                                                 const std::vector<int32_t>& partitions,
                                                 std::optional<int64_t> since_ms, int timeout_ms,
                                                 std::string& problem) {
  if (!since_ms) {
    return std::vector<int64_t>(partitions.size(), RdKafka::Topic::OFFSET_BEGINNING);
  }
  std::vector<int64_t> ends;
  for (int32_t p : partitions) {
    int64_t low = 0;
    int64_t high = 0;
    const RdKafka::ErrorCode code =
        consumer.query_watermark_offsets(topic, p, &low, &high, timeout_ms);
    if (code != RdKafka::ERR_NO_ERROR) {
      problem =
          "cannot read the end of partition " + std::to_string(p) + ": " + RdKafka::err2str(code);
      return std::nullopt;
    }
    ends.push_back(high);
  }
  std::vector<RdKafka::TopicPartition*> query;
  for (int32_t p : partitions)
    query.push_back(RdKafka::TopicPartition::create(topic, p, *since_ms));
  const RdKafka::ErrorCode code = consumer.offsetsForTimes(query, timeout_ms);
  std::vector<int64_t> offsets;
  for (size_t i = 0; i < query.size(); ++i) {
    offsets.push_back(query[i]->offset() >= 0 ? query[i]->offset() : ends[i]);
  }
  RdKafka::TopicPartition::destroy(query);
  if (code != RdKafka::ERR_NO_ERROR) {
    problem = "cannot find offsets for --since-ms: " + RdKafka::err2str(code);
    return std::nullopt;
  }
  return offsets;
}

// Values older than --since-ms can still come at the start of a partition that had none newer
// when the offsets were looked up.
bool WrittenBefore(const RdKafka::Message& message, std::optional<int64_t> since_ms) {
  const RdKafka::MessageTimestamp ts = message.timestamp();
  return since_ms && ts.type != RdKafka::MessageTimestamp::MSG_TIMESTAMP_NOT_AVAILABLE &&
         ts.timestamp < *since_ms;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Prints the values of a Kafka topic, one per line, without joining a group.",
               "ids-topic-read"};
  ids::cli::ApplyConventions(app);
  std::string brokers;
  std::string topic;
  std::optional<uint64_t> count;
  uint32_t timeout_s = 10;
  bool follow = false;
  std::optional<int64_t> since_ms;
  std::string isolation = "read_committed";
  ids::cli::ClientTls tls;
  app.add_option("--brokers", brokers, "bootstrap servers")
      ->type_name("HOST:PORT")
      ->required()
      ->check(ids::cli::NonEmpty());
  app.add_option("--topic", topic, "topic to read")
      ->type_name("NAME")
      ->required()
      ->check(ids::cli::NonEmpty());
  ids::cli::AddNumber(app, "--count", count, "stop after N values")->type_name("N");
  ids::cli::AddNumber(app, "--timeout", timeout_s, "stop after S seconds without a new value", 1u)
      ->type_name("S");
  app.add_flag("--follow", follow, "keep reading until SIGINT or SIGTERM (or --count)");
  ids::cli::AddNumber(app, "--since-ms", since_ms,
                      "start at the first value written at or after T (ms since the epoch)",
                      int64_t{0})
      ->type_name("T");
  app.add_option("--isolation", isolation,
                 "read_committed (as Druid reads): records of committed transactions only, none "
                 "past an open one; read_uncommitted: every record written")
      ->type_name("LEVEL")
      ->check(CLI::IsMember({"read_committed", "read_uncommitted"}))
      ->capture_default_str();
  ids::cli::AddClientTls(app, tls);
  if (const auto status = ids::cli::Parse(app, argc, argv)) return *status;

  struct sigaction action {};
  action.sa_handler = RequestStop;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string err;
  std::vector<std::pair<std::string, std::string>> settings = {
      {"bootstrap.servers", brokers},
      {"client.id", "ids-topic-read"},
      // librdkafka insists on a group id even though no group is joined.
      {"group.id", "ids-topic-read"},
      {"enable.auto.commit", "false"},
      {"enable.auto.offset.store", "false"},
      {"isolation.level", isolation},
  };
  const auto security = tls.KafkaSettings();
  settings.insert(settings.end(), security.begin(), security.end());
  for (const auto& [key, value] : settings) {
    if (conf->set(key, value, err) != RdKafka::Conf::CONF_OK) return Fail(err);
  }
  std::unique_ptr<RdKafka::KafkaConsumer> consumer(RdKafka::KafkaConsumer::create(conf.get(), err));
  if (!consumer) return Fail("cannot create the consumer: " + err);

  const auto timeout = std::chrono::seconds(timeout_s);
  std::string last_error = "no answer";
  const auto partitions = WaitForPartitions(*consumer, topic, Clock::now() + timeout, last_error);
  if (!partitions) {
    consumer->close();
    if (stop_requested) return 0;
    return Fail("topic " + topic + " not found on " + brokers + ": " + last_error);
  }

  std::string problem;
  const auto offsets = StartOffsets(*consumer, topic, *partitions, since_ms,
                                    static_cast<int>(timeout_s * 1000), problem);
  if (!offsets) {
    consumer->close();
    return Fail(problem);
  }
  std::vector<RdKafka::TopicPartition*> assignment;
  for (size_t i = 0; i < partitions->size(); ++i) {
    assignment.push_back(RdKafka::TopicPartition::create(topic, (*partitions)[i], (*offsets)[i]));
  }
  const auto release = [&] { RdKafka::TopicPartition::destroy(assignment); };
  if (const RdKafka::ErrorCode code = consumer->assign(assignment); code != RdKafka::ERR_NO_ERROR) {
    release();
    consumer->close();
    return Fail("cannot assign the partitions: " + RdKafka::err2str(code));
  }
  release();
  last_error.clear();

  uint64_t read = 0;
  auto last_value = Clock::now();
  while (!stop_requested && (!count || read < *count)) {
    std::unique_ptr<RdKafka::Message> message(consumer->consume(200));
    switch (message->err()) {
      case RdKafka::ERR_NO_ERROR:
        if (WrittenBefore(*message, since_ms)) break;
        std::fwrite(message->payload(), 1, message->len(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        ++read;
        last_value = Clock::now();
        break;
      case RdKafka::ERR__TIMED_OUT:
      case RdKafka::ERR__PARTITION_EOF:
        break;
      default:
        last_error = message->errstr();
        break;
    }
    if (!follow && Clock::now() - last_value >= timeout) break;
  }
  consumer->close();

  std::fprintf(stderr, "ids-topic-read: read %llu values from %s (%s)\n",
               static_cast<unsigned long long>(read), topic.c_str(), isolation.c_str());
  if (count && read < *count && !stop_requested) {
    return Fail("wanted " + std::to_string(*count) + " values, got " + std::to_string(read) +
                " (none new for " + std::to_string(timeout_s) + " s" +
                (last_error.empty() ? "" : "; last client error: " + last_error) + ")");
  }
  return 0;
}
