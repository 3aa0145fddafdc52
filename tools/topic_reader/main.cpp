// ids-topic-read: prints the values of a Kafka topic, one per line, from the beginning of every
// partition (or from a point in time). It assigns the partitions itself and joins no group, so it
// commits nothing and never disturbs the service's consumer group.
//
// Exit status: 0 when done (or --count values read), 1 when --count was not reached or the topic
// could not be read, 2 on bad options.

#include <librdkafka/rdkafkacpp.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUsage =
    "usage: ids-topic-read --brokers HOST:PORT --topic NAME [options]\n"
    "  --count N        stop after N values\n"
    "  --timeout S      stop after S seconds without a new value (10)\n"
    "  --follow         keep reading until SIGINT or SIGTERM (or --count)\n"
    "  --since-ms T     start at the first value written at or after T (ms since the epoch)\n"
    "  --ca FILE --cert FILE --key FILE   TLS with a client certificate\n";

const std::set<std::string, std::less<>> kValueFlags = {
    "--brokers", "--topic", "--count", "--timeout", "--since-ms", "--ca", "--cert", "--key"};

std::atomic<bool> stop_requested{false};

void RequestStop(int) { stop_requested = true; }

int UsageError(const std::string& problem) {
  std::fprintf(stderr, "ids-topic-read: %s\n%.*s", problem.c_str(), static_cast<int>(kUsage.size()),
               kUsage.data());
  return 2;
}

int Fail(const std::string& problem) {
  std::fprintf(stderr, "ids-topic-read: %s\n", problem.c_str());
  return 1;
}

template <class T>
std::optional<T> ParseNumber(const std::string& text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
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
  std::map<std::string, std::string, std::less<>> flags;
  bool follow = false;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--help" || name == "-h") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
    if (name == "--follow") {
      follow = true;
      continue;
    }
    if (!kValueFlags.contains(name)) return UsageError("unknown option " + name);
    if (i + 1 == argc) return UsageError(name + " needs a value");
    flags[name] = argv[++i];
  }
  const auto get = [&](std::string_view name, std::string fallback = "") {
    const auto it = flags.find(name);
    return it == flags.end() ? fallback : it->second;
  };
  const std::string brokers = get("--brokers");
  const std::string topic = get("--topic");
  if (brokers.empty() || topic.empty()) return UsageError("--brokers and --topic are required");
  std::optional<uint64_t> count;
  if (flags.contains("--count")) {
    count = ParseNumber<uint64_t>(get("--count"));
    if (!count) return UsageError("--count takes a whole number");
  }
  const auto timeout_s = ParseNumber<uint32_t>(get("--timeout", "10"));
  if (!timeout_s || *timeout_s == 0) return UsageError("--timeout takes a whole number above 0");
  std::optional<int64_t> since_ms;
  if (flags.contains("--since-ms")) {
    since_ms = ParseNumber<int64_t>(get("--since-ms"));
    if (!since_ms || *since_ms < 0) return UsageError("--since-ms takes milliseconds since 1970");
  }
  const bool tls = flags.contains("--ca") || flags.contains("--cert") || flags.contains("--key");
  if (tls && !(flags.contains("--ca") && flags.contains("--cert") && flags.contains("--key"))) {
    return UsageError("--ca, --cert and --key go together");
  }

  struct sigaction action {};
  action.sa_handler = RequestStop;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string err;
  // librdkafka insists on a group id even though no group is joined.
  std::vector<std::pair<std::string, std::string>> settings = {
      {"bootstrap.servers", brokers},        {"client.id", "ids-topic-read"},
      {"group.id", "ids-topic-read"},        {"enable.auto.commit", "false"},
      {"enable.auto.offset.store", "false"}, {"security.protocol", tls ? "ssl" : "plaintext"},
  };
  if (tls) {
    settings.insert(settings.end(), {{"ssl.ca.location", get("--ca")},
                                     {"ssl.certificate.location", get("--cert")},
                                     {"ssl.key.location", get("--key")}});
  }
  for (const auto& [key, value] : settings) {
    if (conf->set(key, value, err) != RdKafka::Conf::CONF_OK) return Fail(err);
  }
  std::unique_ptr<RdKafka::KafkaConsumer> consumer(RdKafka::KafkaConsumer::create(conf.get(), err));
  if (!consumer) return Fail("cannot create the consumer: " + err);

  const auto timeout = std::chrono::seconds(*timeout_s);
  std::string last_error = "no answer";
  const auto partitions = WaitForPartitions(*consumer, topic, Clock::now() + timeout, last_error);
  if (!partitions) {
    consumer->close();
    if (stop_requested) return 0;
    return Fail("topic " + topic + " not found on " + brokers + ": " + last_error);
  }

  std::string problem;
  const auto offsets = StartOffsets(*consumer, topic, *partitions, since_ms,
                                    static_cast<int>(timeout_s.value() * 1000), problem);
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

  std::fprintf(stderr, "ids-topic-read: read %llu values from %s\n",
               static_cast<unsigned long long>(read), topic.c_str());
  if (count && read < *count && !stop_requested) {
    return Fail("wanted " + std::to_string(*count) + " values, got " + std::to_string(read) +
                " (none new for " + std::to_string(*timeout_s) + " s" +
                (last_error.empty() ? "" : "; last client error: " + last_error) + ")");
  }
  return 0;
}
