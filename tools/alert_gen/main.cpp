// ids-alert-gen: writes made-up IDS alert batches (EventInfoMsg) to a Kafka topic, as transport
// nodes would, for the demo, manual tests and load runs.
//
// Exit status: 0 when every value was delivered, 1 on a delivery failure, 2 on bad options.

#include <librdkafka/rdkafkacpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/alert_gen/alert_batch.h"
#include "tools/cli/command_line.h"

namespace {

using ids::alertgen::BatchBuilder;
using ids::alertgen::BatchOptions;
using Clock = std::chrono::steady_clock;

// Counts delivery outcomes; runs inside poll() and flush() on the calling thread.
class DeliveryCounter : public RdKafka::DeliveryReportCb {
 public:
  // librdkafka calls this once for each value it accepted, with either success or the final
  // failure, so a value that produce() turned away is counted in neither field.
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

// Cuts the text at commas and drops empty pieces: "a,,b," gives "a" and "b", and an empty text
// gives an empty list.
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
  CLI::App app{"Writes made-up IDS alert batches (EventInfoMsg) to a Kafka topic.",
               "ids-alert-gen"};
  ids::cli::ApplyConventions(app);
  std::string brokers;
  std::string topic;
  uint64_t batches = 1;
  uint32_t alerts = 10;
  std::string ips = "10.0.0.0/24";
  std::string sites = "none";
  std::string tn = "random";
  std::string source_name = "distributed";
  bool millis = false;
  int64_t offset = 0;
  double rate = 0;
  uint64_t malformed = 0;
  uint64_t seed = 1;
  ids::cli::ClientTls tls;
  uint32_t timeout_s = 30;
  app.add_option("--brokers", brokers, "bootstrap servers")
      ->type_name("HOST:PORT")
      ->required()
      ->check(ids::cli::NonEmpty());
  app.add_option("--topic", topic, "topic to write to")
      ->type_name("NAME")
      ->required()
      ->check(ids::cli::NonEmpty());
  ids::cli::AddNumber(app, "--batches", batches, "batches to write")->type_name("N");
  ids::cli::AddNumber(app, "--alerts", alerts, "alerts per batch")->type_name("M");
  app.add_option("--ips", ips,
                 "addresses to draw from: a comma list of IPv4/IPv6 addresses and IPv4 blocks "
                 "such as 10.0.0.0/24")
      ->type_name("POOL");
  app.add_option("--sites", sites, "comma list of site UUIDs, one drawn per batch; none: no site")
      ->type_name("LIST");
  app.add_option("--tn", tn, "transport node of every batch, or random")->type_name("UUID");
  app.add_option("--source", source_name, "distributed, edge, sensor or none")->type_name("KIND");
  app.add_flag("--millis", millis, "event_time in milliseconds instead of seconds");
  ids::cli::AddNumber(app, "--time-offset", offset,
                      "seconds added to the current time for event_time")
      ->type_name("S");
  ids::cli::AddNumber(app, "--rate", rate, "batches per second, 0 = as fast as possible", 0.0)
      ->type_name("N");
  ids::cli::AddNumber(app, "--malformed", malformed, "also write K values that do not decode")
      ->type_name("K");
  ids::cli::AddNumber(app, "--seed", seed, "seed of the generator")->type_name("N");
  ids::cli::AddClientTls(app, tls);
  // The minimum of 1 matters to librdkafka too, which takes a message.timeout.ms of 0 as no limit.
  ids::cli::AddNumber(app, "--timeout", timeout_s, "limit for delivering everything", 1u)
      ->type_name("S");
  // The test is for a status being present, not for its value, so the 0 that follows --help ends
  // the program here as well.
  if (const auto status = ids::cli::Parse(app, argc, argv)) return *status;

  BatchOptions batch;
  auto pool = ids::alertgen::ParseIpPool(ips);
  if (!pool.ok()) return ids::cli::UsageError(app, pool.error().message);
  batch.ips = std::move(*pool);
  if (sites != "none") {
    for (const std::string& text : SplitComma(sites)) {
      auto site = ids::alertgen::ParseUuid(text);
      if (!site.ok()) return ids::cli::UsageError(app, "--sites: " + site.error().message);
      batch.sites.push_back(*site);
    }
  }
  if (tn != "random") {
    auto uuid = ids::alertgen::ParseUuid(tn);
    if (!uuid.ok()) return ids::cli::UsageError(app, "--tn: " + uuid.error().message);
    batch.tn = *uuid;
  }
  auto source = ids::alertgen::ParseDataSource(source_name);
  if (!source.ok()) return ids::cli::UsageError(app, source.error().message);
  batch.source = *source;
  batch.alerts_per_batch = alerts;
  batch.millis = millis;
  batch.time_offset_seconds = offset;
  // The options are moved into the builder and must not be read from batch afterwards.
  auto builder = BatchBuilder::Create(std::move(batch), seed);
  if (!builder.ok()) return ids::cli::UsageError(app, builder.error().message);

  // Both callback objects are declared before the producer, so they are destroyed after it;
  // librdkafka keeps bare pointers to them and may call them as long as the producer lives.
  DeliveryCounter deliveries;
  ErrorKeeper errors;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string err;
  // The timeout is multiplied in 64 bits: in 32 bits 4294968 s would wrap round to 704 ms instead
  // of giving 4294968000.
  std::vector<std::pair<std::string, std::string>> settings = {
      {"bootstrap.servers", brokers},
      {"client.id", "ids-alert-gen"},
      {"message.timeout.ms", std::to_string(uint64_t{timeout_s} * 1000)},
  };
  const auto security = tls.KafkaSettings();
  settings.insert(settings.end(), security.begin(), security.end());
  for (const auto& [key, value] : settings) {
    if (conf->set(key, value, err) != RdKafka::Conf::CONF_OK) {
      std::fprintf(stderr, "ids-alert-gen: %s\n", err.c_str());
      return 1;
    }
  }
  // The callbacks have to be in the configuration before create(), which sets the producer up from
  // it.
  conf->set("dr_cb", &deliveries, err);
  conf->set("event_cb", &errors, err);
  std::unique_ptr<RdKafka::Producer> producer(RdKafka::Producer::create(conf.get(), err));
  if (!producer) {
    std::fprintf(stderr, "ids-alert-gen: cannot create the producer: %s\n", err.c_str());
    return 1;
  }

  // Pacing, deadline and elapsed time use the steady clock, so a change of the system time cannot
  // disturb them; queuing and the flush share the one deadline.
  const auto started = Clock::now();
  const auto deadline = started + std::chrono::seconds(timeout_s);
  uint64_t batches_sent = 0;
  uint64_t malformed_sent = 0;
  uint64_t alert_count = 0;
  uint64_t bytes = 0;
  bool timed_out = false;
  // Queues one value, waiting for room while the local queue is full.
  const auto produce = [&](std::string value) {
    while (true) {
      // RK_MSG_COPY makes librdkafka copy the bytes, which is needed because value dies when the
      // lambda returns. No key is given and the partition is left to the partitioner.
      const RdKafka::ErrorCode code =
          producer->produce(topic, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
                            value.data(), value.size(), nullptr, 0, 0, nullptr);
      if (code == RdKafka::ERR_NO_ERROR) {
        bytes += value.size();
        // Serves waiting delivery reports without blocking; until its report is served, a message
        // still counts against the local queue.
        producer->poll(0);
        return true;
      }
      // Just a full queue is worth another try, and only until the deadline; every other error
      // ends the run at once.
      if (code != RdKafka::ERR__QUEUE_FULL || Clock::now() >= deadline) {
        std::fprintf(stderr, "ids-alert-gen: produce failed: %s\n", RdKafka::err2str(code).c_str());
        timed_out = code == RdKafka::ERR__QUEUE_FULL;
        return false;
      }
      // Waits up to 100 ms for reports, which free room in the queue, before the deadline is
      // checked again.
      producer->poll(100);
    }
  };

  bool queued_all = true;
  const auto wall_now = [] {
    return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  };
  for (uint64_t i = 0; i < batches && queued_all; ++i) {
    if (rate > 0) {
      // Each due time is counted from the start, not from the previous batch, so delays do not add
      // up: at rate 4, the batch with i = 10 is due 2.5 s after the start. A late batch does not
      // wait, which lets the run catch up.
      std::this_thread::sleep_until(
          started + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(i) / rate)));
    }
    const ids::EventInfoMsg msg = builder->Next(wall_now());
    queued_all = produce(msg.SerializeAsString());
    if (queued_all) {
      ++batches_sent;
      alert_count += static_cast<uint64_t>(msg.event_info_size());
    }
  }
  for (uint64_t i = 0; i < malformed && queued_all; ++i) {
    queued_all = produce(ids::alertgen::MalformedValue(i));
    if (queued_all) ++malformed_sent;
  }

  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // At least one second is granted even when the deadline has passed: with -300 ms left the flush
  // gets 1000 ms, with 12000 ms left it gets 12000. flush() also serves delivery reports, so the
  // counters are brought up to date here.
  producer->flush(static_cast<int>(std::max<int64_t>(left.count(), 1000)));
  const int undelivered = producer->outq_len();
  if (undelivered > 0) {
    // Drops what is still queued or in flight; the poll() after it lets reports of dropped values
    // reach the counter. Setting timed_out makes the run fail even if some of these reports are
    // not served.
    producer->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
    producer->poll(0);
    timed_out = true;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

  // queued_all is needed beside the failure count because a value refused by produce() never gets
  // a delivery report.
  if (!queued_all || deliveries.failed > 0 || timed_out) {
    // The total is what was asked for, not what was queued: with 100 batches, 5 malformed values
    // and 60 deliveries it reads 60 of 105.
    std::fprintf(
        stderr,
        "ids-alert-gen: delivery to %s failed: %llu of %llu values delivered within %u s%s%s%s%s\n",
        topic.c_str(), static_cast<unsigned long long>(deliveries.delivered),
        static_cast<unsigned long long>(batches + malformed), timeout_s,
        deliveries.first_error.empty() ? "" : "; first error: ", deliveries.first_error.c_str(),
        errors.last_error.empty() ? "" : "; client: ", errors.last_error.c_str());
    return 1;
  }
  // The byte count covers payloads alone. The node comes from the builder, so the line names it
  // also when --tn was left at random.
  std::printf(
      "ids-alert-gen: wrote %llu batches (%llu alerts) and %llu malformed values, %llu bytes, "
      "to %s in %.2f s; transport node %s\n",
      static_cast<unsigned long long>(batches_sent), static_cast<unsigned long long>(alert_count),
      static_cast<unsigned long long>(malformed_sent), static_cast<unsigned long long>(bytes),
      topic.c_str(), seconds, ids::alertgen::FormatUuid(builder->TransportNode()).c_str());
  return 0;
}
