// ids-bench-visibility: how long after its write an alert becomes visible on the output topic to a
// read_committed reader, as Druid's ingestion reads it. It writes batches of alerts at a steady
// rate to the host topic, each alert with a signature id of its own (1, 2, ...), notes when each
// was handed to the client, and reads the output topic (fresh) from its start with
// isolation.level=read_committed, taking each output record's signature id to find its write
// time. It prints one line of key=value pairs:
//
//   alerts      alerts written
//   seen        distinct alerts seen on the output topic
//   repeats     output records of alerts seen before
//   p50_ms p99_ms max_ms   write-to-visibility latency over the alerts seen
//
// The service must already hold its partitions: start it first and wait for its claim line.
//
// Exit status: 0 when every alert was seen within the time limit, 1 otherwise (the line then
// shows how far it came), 2 on bad options.

#include <arpa/inet.h>
#include <librdkafka/rdkafkacpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ids_event.pb.h"
#include "tools/cli/command_line.h"

namespace {

using Clock = std::chrono::steady_clock;

// Bounds two waits of main: the metadata request for the output topic and the flush after the last
// write.
constexpr int kRequestTimeoutMs = 10000;

int Fail(const std::string& problem) {
  std::fprintf(stderr, "ids-bench-visibility: %s\n", problem.c_str());
  return 1;
}

// "0b5f7c9e-3f7a-4c1e-9a51-2d7e0f6b8c11": the first 16 hex digits are `left`, the rest `right`.
std::optional<std::pair<uint64_t, uint64_t>> ParseUuid(std::string text) {
  std::erase(text, '-');
  if (text.size() != 32 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return std::nullopt;
  }
  return std::pair(std::strtoull(text.substr(0, 16).c_str(), nullptr, 16),
                   std::strtoull(text.substr(16).c_str(), nullptr, 16));
}

std::optional<uint32_t> ParseIpv4(const std::string& text) {
  in_addr addr{};
  if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return std::nullopt;
  return ntohl(addr.s_addr);
}

// The value of "signatureId" in an output record, without parsing the rest.
std::optional<uint64_t> SignatureId(std::string_view record) {
  // The key includes its quotes and colon, so a digit must follow at once: a blank or a quoted
  // number after the colon gives nothing. The first occurrence in the record counts.
  constexpr std::string_view kKey = R"("signatureId":)";
  const size_t at = record.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  uint64_t id = 0;
  size_t i = at + kKey.size();
  if (i >= record.size() || record[i] < '0' || record[i] > '9') return std::nullopt;
  for (; i < record.size() && record[i] >= '0' && record[i] <= '9'; ++i) {
    // Builds the number digit by digit and stops at the first other character: "407," goes 4, 40,
    // 407.
    id = id * 10 + static_cast<uint64_t>(record[i] - '0');
  }
  return id;
}

// Nearest rank without interpolation; `sorted` must be in ascending order. With 20000 values, q
// 0.5 gives 9999.5, rounded to index 10000, and q 0.99 gives 19799.01, so index 19799.
double Percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<size_t>(std::lround(q * static_cast<double>(sorted.size() - 1)));
  return sorted[std::min(rank, sorted.size() - 1)];
}

// Applies the pairs in order. If the client refuses one, the result is null and `problem` holds
// the key followed by the client's reason.
std::unique_ptr<RdKafka::Conf> MakeConf(
    const std::vector<std::pair<std::string, std::string>>& settings, std::string& problem) {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  for (const auto& [key, value] : settings) {
    if (conf->set(key, value, problem) != RdKafka::Conf::CONF_OK) {
      problem = key + ": " + problem;
      return nullptr;
    }
  }
  return conf;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Writes alerts at a steady rate and times each until a read_committed reader of the output "
      "topic sees it.",
      "ids-bench-visibility"};
  ids::cli::ApplyConventions(app);
  std::string brokers;
  std::string input;
  std::string output;
  double rate = 50;
  uint32_t alerts = 20;
  uint32_t seconds = 20;
  std::string site;
  std::string tn;
  std::string source_ip = "10.1.0.11";
  std::string destination_ip = "10.1.0.21";
  unsigned timeout_s = 120;
  ids::cli::ClientTls tls;
  app.add_option("--brokers", brokers, "bootstrap servers")->type_name("HOST:PORT")->required();
  app.add_option("--input", input, "host topic to write to")->type_name("NAME")->required();
  app.add_option("--output", output, "the service's output topic (fresh)")
      ->type_name("NAME")
      ->required();
  ids::cli::AddNumber(app, "--rate", rate, "batches per second", 0.1)->type_name("R");
  ids::cli::AddNumber(app, "--alerts", alerts, "alerts per batch", 1u)->type_name("M");
  ids::cli::AddNumber(app, "--seconds", seconds, "how long to write", 1u)->type_name("S");
  app.add_option("--site", site, "site of every batch")->type_name("UUID")->required();
  app.add_option("--tn", tn, "transport node of every batch")->type_name("UUID")->required();
  app.add_option("--src", source_ip, "source address of every alert")->type_name("IPV4");
  app.add_option("--dst", destination_ip, "destination address of every alert")->type_name("IPV4");
  ids::cli::AddNumber(app, "--timeout", timeout_s,
                      "limit for seeing every alert after the last "
                      "write",
                      1u)
      ->type_name("S");
  ids::cli::AddClientTls(app, tls);
  if (const auto status = ids::cli::Parse(app, argc, argv)) return *status;
  const auto site_uuid = ParseUuid(site);
  const auto tn_uuid = ParseUuid(tn);
  const auto src = ParseIpv4(source_ip);
  const auto dst = ParseIpv4(destination_ip);
  if (!site_uuid || !tn_uuid || !src || !dst) return Fail("bad --site, --tn, --src or --dst");

  std::vector<std::pair<std::string, std::string>> common = {{"bootstrap.servers", brokers}};
  const auto security = tls.KafkaSettings();
  common.insert(common.end(), security.begin(), security.end());

  auto reader_settings = common;
  // The consumer class demands a group.id even though partitions are assigned by hand below. With
  // read_committed, records of an open transaction are held back until it commits, so that wait is
  // part of the measured latency.
  reader_settings.insert(reader_settings.end(), {{"client.id", "ids-bench-visibility"},
                                                 {"group.id", "ids-bench-visibility"},
                                                 {"enable.auto.commit", "false"},
                                                 {"isolation.level", "read_committed"}});
  std::string problem;
  auto reader_conf = MakeConf(reader_settings, problem);
  if (!reader_conf) return Fail(problem);
  std::unique_ptr<RdKafka::KafkaConsumer> reader(
      RdKafka::KafkaConsumer::create(reader_conf.get(), problem));
  if (!reader) return Fail("cannot create the reader: " + problem);
  std::unique_ptr<RdKafka::Topic> handle(
      RdKafka::Topic::create(reader.get(), output, nullptr, problem));
  RdKafka::Metadata* raw = nullptr;
  // The topic handle with `false` limits the request to this one topic. The metadata object
  // becomes the caller's to delete, hence the unique_ptr that takes `raw` over.
  if (!handle ||
      reader->metadata(false, handle.get(), &raw, kRequestTimeoutMs) != RdKafka::ERR_NO_ERROR) {
    return Fail("no metadata for " + output);
  }
  const std::unique_ptr<RdKafka::Metadata> metadata(raw);
  if (metadata->topics()->size() != 1 || metadata->topics()->at(0)->partitions()->empty()) {
    return Fail("topic " + output + " not found");
  }
  std::vector<RdKafka::TopicPartition*> assignment;
  for (const RdKafka::PartitionMetadata* p : *metadata->topics()->at(0)->partitions()) {
    // Every partition is read from its beginning, so an output record is found even if it was
    // written before fetching from its partition got going.
    assignment.push_back(
        RdKafka::TopicPartition::create(output, p->id(), RdKafka::Topic::OFFSET_BEGINNING));
  }
  const RdKafka::ErrorCode assigned = reader->assign(assignment);
  // The list was only needed for the assign call; it is freed before the result is checked so that
  // the error path does not leak it.
  RdKafka::TopicPartition::destroy(assignment);
  if (assigned != RdKafka::ERR_NO_ERROR) return Fail("assign: " + RdKafka::err2str(assigned));

  auto writer_settings = common;
  // No linger: a batch is not held back in the client to wait for others, which would add to each
  // latency.
  writer_settings.insert(writer_settings.end(),
                         {{"client.id", "ids-bench-visibility"}, {"linger.ms", "0"}});
  auto writer_conf = MakeConf(writer_settings, problem);
  if (!writer_conf) return Fail(problem);
  std::unique_ptr<RdKafka::Producer> writer(RdKafka::Producer::create(writer_conf.get(), problem));
  if (!writer) return Fail("cannot create the writer: " + problem);

  // The fraction is cut off: 2.5 batches per second for 5 seconds makes 12 batches. The defaults
  // make 1000 batches of 20 alerts, so ids 1 to 20000.
  const auto batches = static_cast<uint64_t>(rate * seconds);
  const uint64_t total = batches * alerts;
  // Nanoseconds of the steady clock at each alert's write, by signature id; 0: not yet written.
  std::vector<std::atomic<int64_t>> written(total + 1);
  // This vector, `seen` and `repeats` have no lock: only the reading thread touches them until
  // main has joined it.
  std::vector<double> latencies_ms;
  latencies_ms.reserve(total);
  std::vector<bool> seen(total + 1, false);
  uint64_t repeats = 0;
  // The reading thread's deadline in steady clock ticks. It starts out of reach while main writes,
  // becomes 0 to stop the thread after a produce error, and gets the real limit after the last
  // write.
  std::atomic<Clock::rep> give_up{Clock::time_point::max().time_since_epoch().count()};

  std::thread reading([&] {
    // Ends as soon as each id was seen once, so repeats that arrive after the last new alert are
    // not counted.
    while (latencies_ms.size() < total &&
           Clock::now().time_since_epoch().count() < give_up.load()) {
      const std::unique_ptr<RdKafka::Message> message(reader->consume(100));
      // A timeout also arrives as a message with an error code. Errors are passed over, and only
      // the deadline ends the loop if they persist.
      if (message->err() != RdKafka::ERR_NO_ERROR) continue;
      // Taken before the record is searched, so the search does not count as latency.
      const auto now = Clock::now().time_since_epoch().count();
      const auto id = SignatureId(
          std::string_view(static_cast<const char*>(message->payload()), message->len()));
      // Keeps the index within `seen` and `written`, and skips records whose id is not of this
      // run.
      if (!id || *id == 0 || *id > total) continue;
      if (seen[*id]) {
        ++repeats;
        continue;
      }
      seen[*id] = true;
      // Only the first sighting is timed. The write time is already there, as main stores it
      // before it produces the batch. 12500000 ns become 12.5 ms.
      latencies_ms.push_back(static_cast<double>(now - written[*id].load()) / 1e6);
    }
  });

  const auto start = Clock::now();
  const auto now_seconds = static_cast<uint64_t>(std::time(nullptr));
  // Built once and reused: the loop below changes only signature ids and event times.
  ids::EventInfoMsg batch;
  batch.mutable_tn_uuid()->set_left(tn_uuid->first);
  batch.mutable_tn_uuid()->set_right(tn_uuid->second);
  batch.mutable_site_uuid()->set_left(site_uuid->first);
  batch.mutable_site_uuid()->set_right(site_uuid->second);
  batch.set_ids_data_source(ids::EventInfoMsg::IDS_DATA_SOURCE_EDGE_IDS);
  for (uint32_t i = 0; i < alerts; ++i) {
    ids::EventInfo* alert = batch.add_event_info();
    alert->mutable_source_ip_address()->set_ipv4(*src);
    alert->mutable_destination_ip_address()->set_ipv4(*dst);
  }
  std::string value;
  for (uint64_t b = 0; b < batches; ++b) {
    // Each batch has a fixed due time counted from `start`, so delays do not add up: at 50 per
    // second batch 3 is due at 60 ms. Batches that are late go out without a pause until the
    // schedule is met again.
    std::this_thread::sleep_until(
        start + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(static_cast<double>(b) / rate)));
    // The wall clock is read once and advanced by whole elapsed seconds of the steady clock, so a
    // clock adjustment during the run does not shift event times.
    const auto event_time =
        now_seconds + static_cast<uint64_t>((Clock::now() - start) / std::chrono::seconds(1));
    for (uint32_t i = 0; i < alerts; ++i) {
      // Ids run on across batches: with 20 alerts each, batch 2 carries 41 to 60.
      batch.mutable_event_info(static_cast<int>(i))
          ->set_signature_id(static_cast<uint32_t>(b * alerts + i + 1));
      batch.mutable_event_info(static_cast<int>(i))->set_event_time(event_time);
    }
    batch.SerializeToString(&value);
    const auto at = Clock::now().time_since_epoch().count();
    // Must come before produce, or the reader could see an alert whose write time is still 0. The
    // whole batch shares one time, and waiting for room in a full queue counts as latency.
    for (uint32_t i = 0; i < alerts; ++i) written[b * alerts + i + 1].store(at);
    RdKafka::ErrorCode code;
    // The value is copied into the client's queue, so the string can be reused for the next batch.
    // A full queue is retried after serving client events for up to 10 ms; any other error ends
    // the run.
    while ((code = writer->produce(input, RdKafka::Topic::PARTITION_UA,
                                   RdKafka::Producer::RK_MSG_COPY, value.data(), value.size(),
                                   nullptr, 0, 0, nullptr)) == RdKafka::ERR__QUEUE_FULL) {
      writer->poll(10);
    }
    if (code != RdKafka::ERR_NO_ERROR) {
      give_up.store(0);
      // The thread uses main's locals, and destroying a thread that was not joined would terminate
      // the program.
      reading.join();
      return Fail("produce: " + RdKafka::err2str(code));
    }
    writer->poll(0);
  }
  writer->flush(kRequestTimeoutMs);
  // The limit starts after the flush, so time spent delivering the last batches does not use it
  // up.
  give_up.store((Clock::now() + std::chrono::seconds(timeout_s)).time_since_epoch().count());
  reading.join();
  reader->close();

  std::vector<double> sorted = latencies_ms;
  std::sort(sorted.begin(), sorted.end());
  // The percentiles cover only alerts that were seen; a missing one shows as `seen` below
  // `alerts`, not as a high latency.
  std::printf("alerts=%llu seen=%zu repeats=%llu p50_ms=%.1f p99_ms=%.1f max_ms=%.1f\n",
              static_cast<unsigned long long>(total), sorted.size(),
              static_cast<unsigned long long>(repeats), Percentile(sorted, 0.5),
              Percentile(sorted, 0.99), sorted.empty() ? 0.0 : sorted.back());
  // There is one latency per distinct id, so the count proves completeness. Repeats do not affect
  // the exit status.
  return sorted.size() == total ? 0 : 1;
}
