// ids-alert-gen: writes made-up IDS alert batches (EventInfoMsg) to a Kafka topic, as transport
// nodes would, for the demo, manual tests and load runs.
//
// Exit status: 0 when every value was delivered, 1 on a delivery failure, 2 on bad options.

#include <librdkafka/rdkafkacpp.h>

#include <algorithm>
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

#include "tools/alert_gen/alert_batch.h"

namespace {

using ids::alertgen::BatchBuilder;
using ids::alertgen::BatchOptions;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUsage =
    "usage: ids-alert-gen --brokers HOST:PORT --topic NAME [options]\n"
    "  --batches N          batches to write (1)\n"
    "  --alerts M           alerts per batch (10)\n"
    "  --ips POOL           addresses to draw from: a comma list of IPv4/IPv6 addresses and\n"
    "                       IPv4 blocks such as 10.0.0.0/24 (10.0.0.0/24)\n"
    "  --sites LIST         comma list of site UUIDs, one drawn per batch; none: no site (none)\n"
    "  --tn UUID            transport node of every batch, or random (random)\n"
    "  --source KIND        distributed, edge, sensor or none (distributed)\n"
    "  --millis             event_time in milliseconds instead of seconds\n"
    "  --time-offset S      seconds added to the current time for event_time (0)\n"
    "  --rate N             batches per second, 0 = as fast as possible (0)\n"
    "  --malformed K        also write K values that do not decode (0)\n"
    "  --seed N             seed of the generator (1)\n"
    "  --ca FILE --cert FILE --key FILE   TLS with a client certificate\n"
    "  --timeout S          limit for delivering everything (30)\n";

const std::set<std::string, std::less<>> kValueFlags = {
    "--brokers", "--topic",  "--batches",     "--alerts",    "--ips",  "--sites",
    "--tn",      "--source", "--rate",        "--malformed", "--seed", "--ca",
    "--cert",    "--key",    "--time-offset", "--timeout"};

int UsageError(const std::string& problem) {
  std::fprintf(stderr, "ids-alert-gen: %s\n%.*s", problem.c_str(), static_cast<int>(kUsage.size()),
               kUsage.data());
  return 2;
}

template <class T>
std::optional<T> ParseNumber(const std::string& text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Counts delivery outcomes; runs inside poll() and flush() on the calling thread.
class DeliveryCounter : public RdKafka::DeliveryReportCb {
 public:
  void dr_cb(RdKafka::Message& message) override {
    if (message.err() == RdKafka::ERR_NO_ERROR) {
      ++delivered;
      return;
    }
    if (failed++ == 0) first_error = message.errstr();
  }

  uint64_t delivered = 0;
  uint64_t failed = 0;
  std::string first_error;
};

// Keeps the last client error, so that a run that cannot reach the broker says why.
class ErrorKeeper : public RdKafka::EventCb {
 public:
  void event_cb(RdKafka::Event& event) override {
    if (event.type() == RdKafka::Event::EVENT_ERROR) last_error = event.str();
  }

  std::string last_error;
};

struct Options {
  std::map<std::string, std::string, std::less<>> values;
  bool millis = false;

  std::string Get(std::string_view name, std::string fallback = "") const {
    const auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
  }
};

std::vector<std::string> SplitComma(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    const size_t end = comma == std::string::npos ? text.size() : comma;
    if (end > start) parts.push_back(text.substr(start, end - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--help" || name == "-h") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
    if (name == "--millis") {
      opts.millis = true;
      continue;
    }
    if (!kValueFlags.contains(name)) return UsageError("unknown option " + name);
    if (i + 1 == argc) return UsageError(name + " needs a value");
    opts.values[name] = argv[++i];
  }
  const std::string brokers = opts.Get("--brokers");
  const std::string topic = opts.Get("--topic");
  if (brokers.empty() || topic.empty()) return UsageError("--brokers and --topic are required");

  const auto batches = ParseNumber<uint64_t>(opts.Get("--batches", "1"));
  const auto alerts = ParseNumber<uint32_t>(opts.Get("--alerts", "10"));
  const auto rate = ParseNumber<double>(opts.Get("--rate", "0"));
  const auto malformed = ParseNumber<uint64_t>(opts.Get("--malformed", "0"));
  const auto seed = ParseNumber<uint64_t>(opts.Get("--seed", "1"));
  const auto offset = ParseNumber<int64_t>(opts.Get("--time-offset", "0"));
  const auto timeout_s = ParseNumber<uint32_t>(opts.Get("--timeout", "30"));
  if (!batches || !alerts || !rate || *rate < 0 || !malformed || !seed || !offset || !timeout_s ||
      *timeout_s == 0) {
    return UsageError(
        "--batches, --alerts, --malformed, --seed and --timeout take whole numbers "
        "(--timeout above 0), --rate a number >= 0, --time-offset a signed number");
  }

  BatchOptions batch;
  auto pool = ids::alertgen::ParseIpPool(opts.Get("--ips", "10.0.0.0/24"));
  if (!pool.ok()) return UsageError(pool.error().message);
  batch.ips = std::move(*pool);
  if (const std::string sites = opts.Get("--sites", "none"); sites != "none") {
    for (const std::string& text : SplitComma(sites)) {
      auto site = ids::alertgen::ParseUuid(text);
      if (!site.ok()) return UsageError("--sites: " + site.error().message);
      batch.sites.push_back(*site);
    }
  }
  if (const std::string tn = opts.Get("--tn", "random"); tn != "random") {
    auto uuid = ids::alertgen::ParseUuid(tn);
    if (!uuid.ok()) return UsageError("--tn: " + uuid.error().message);
    batch.tn = *uuid;
  }
  auto source = ids::alertgen::ParseDataSource(opts.Get("--source", "distributed"));
  if (!source.ok()) return UsageError(source.error().message);
  batch.source = *source;
  batch.alerts_per_batch = *alerts;
  batch.millis = opts.millis;
  batch.time_offset_seconds = *offset;
  auto builder = BatchBuilder::Create(std::move(batch), *seed);
  if (!builder.ok()) return UsageError(builder.error().message);

  const bool tls = opts.values.contains("--ca") || opts.values.contains("--cert") ||
                   opts.values.contains("--key");
  if (tls && !(opts.values.contains("--ca") && opts.values.contains("--cert") &&
               opts.values.contains("--key"))) {
    return UsageError("--ca, --cert and --key go together");
  }

  DeliveryCounter deliveries;
  ErrorKeeper errors;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string err;
  const std::map<std::string, std::string> settings = {
      {"bootstrap.servers", brokers},
      {"client.id", "ids-alert-gen"},
      {"message.timeout.ms", std::to_string(uint64_t{*timeout_s} * 1000)},
      {"security.protocol", tls ? "ssl" : "plaintext"},
  };
  for (const auto& [key, value] : settings) {
    if (conf->set(key, value, err) != RdKafka::Conf::CONF_OK) {
      std::fprintf(stderr, "ids-alert-gen: %s\n", err.c_str());
      return 1;
    }
  }
  if (tls) {
    for (const auto& [key, flag] : {std::pair{"ssl.ca.location", "--ca"},
                                    {"ssl.certificate.location", "--cert"},
                                    {"ssl.key.location", "--key"}}) {
      if (conf->set(key, opts.Get(flag), err) != RdKafka::Conf::CONF_OK) {
        std::fprintf(stderr, "ids-alert-gen: %s\n", err.c_str());
        return 1;
      }
    }
  }
  conf->set("dr_cb", &deliveries, err);
  conf->set("event_cb", &errors, err);
  std::unique_ptr<RdKafka::Producer> producer(RdKafka::Producer::create(conf.get(), err));
  if (!producer) {
    std::fprintf(stderr, "ids-alert-gen: cannot create the producer: %s\n", err.c_str());
    return 1;
  }

  const auto started = Clock::now();
  const auto deadline = started + std::chrono::seconds(*timeout_s);
  uint64_t batches_sent = 0;
  uint64_t malformed_sent = 0;
  uint64_t alert_count = 0;
  uint64_t bytes = 0;
  bool timed_out = false;
  // Queues one value, waiting for room while the local queue is full.
  const auto produce = [&](std::string value) {
    while (true) {
      const RdKafka::ErrorCode code =
          producer->produce(topic, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
                            value.data(), value.size(), nullptr, 0, 0, nullptr);
      if (code == RdKafka::ERR_NO_ERROR) {
        bytes += value.size();
        producer->poll(0);
        return true;
      }
      if (code != RdKafka::ERR__QUEUE_FULL || Clock::now() >= deadline) {
        std::fprintf(stderr, "ids-alert-gen: produce failed: %s\n", RdKafka::err2str(code).c_str());
        timed_out = code == RdKafka::ERR__QUEUE_FULL;
        return false;
      }
      producer->poll(100);
    }
  };

  bool queued_all = true;
  const auto wall_now = [] {
    return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  };
  for (uint64_t i = 0; i < *batches && queued_all; ++i) {
    if (*rate > 0) {
      std::this_thread::sleep_until(
          started + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(i) / *rate)));
    }
    const ids::EventInfoMsg msg = builder->Next(wall_now());
    queued_all = produce(msg.SerializeAsString());
    if (queued_all) {
      ++batches_sent;
      alert_count += static_cast<uint64_t>(msg.event_info_size());
    }
  }
  for (uint64_t i = 0; i < *malformed && queued_all; ++i) {
    queued_all = produce(ids::alertgen::MalformedValue(i));
    if (queued_all) ++malformed_sent;
  }

  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  producer->flush(static_cast<int>(std::max<int64_t>(left.count(), 1000)));
  const int undelivered = producer->outq_len();
  if (undelivered > 0) {
    producer->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
    producer->poll(0);
    timed_out = true;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

  if (!queued_all || deliveries.failed > 0 || timed_out) {
    std::fprintf(
        stderr,
        "ids-alert-gen: delivery to %s failed: %llu of %llu values delivered within %u s%s%s%s%s\n",
        topic.c_str(), static_cast<unsigned long long>(deliveries.delivered),
        static_cast<unsigned long long>(*batches + *malformed), *timeout_s,
        deliveries.first_error.empty() ? "" : "; first error: ", deliveries.first_error.c_str(),
        errors.last_error.empty() ? "" : "; client: ", errors.last_error.c_str());
    return 1;
  }
  std::printf(
      "ids-alert-gen: wrote %llu batches (%llu alerts) and %llu malformed values, %llu bytes, "
      "to %s in %.2f s; transport node %s\n",
      static_cast<unsigned long long>(batches_sent), static_cast<unsigned long long>(alert_count),
      static_cast<unsigned long long>(malformed_sent), static_cast<unsigned long long>(bytes),
      topic.c_str(), seconds, ids::alertgen::FormatUuid(builder->TransportNode()).c_str());
  return 0;
}
