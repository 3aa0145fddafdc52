// ids-bench-watch: times one run of a topic-to-topic process for the end-to-end benchmark. It
// waits for the process to log "Setup consuming session claim" (its first partition claim), then
// polls the end offsets of the output topic until they add up to the expected record count. At
// both moments it samples the wall clock and the process's CPU time (user + system, all threads,
// from /proc/PID/stat); at every poll it reads the process's peak resident memory (VmHWM of
// /proc/PID/status). It prints one line of key=value pairs:
//
//   startup_s   from the start of this program (right after the process) to the claim line
//   wall_s      from the claim line to the last expected record on the output topic
//   cpu_s       CPU time of the process over wall_s
//   client_cpu_s  the part of cpu_s spent in librdkafka's own threads ("rdk:" names: the
//               network, TLS and batching work of the Kafka clients); the rest is the process's
//               own threads, delivery reports and the consumer's poll included
//   startup_cpu_s  CPU time of the process up to the claim line
//   records     records on the output topic at the end
//   peak_rss_mib  peak resident memory of the process over its whole life, in MiB, as of the
//               last poll it was alive at ("?" when never read)
//
// The output topic must be fresh: its end offsets are taken as its record count.
//
// Exit status: 0 when the count was reached, 1 when the process ended or the time limit passed
// first (the line then shows how far it came), 2 on bad options.

#include <librdkafka/rdkafkacpp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tools/cli/command_line.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kClaimLine = "Setup consuming session claim";
// The claim line is looked for this often; it bounds the error of the start time.
constexpr auto kLogPoll = std::chrono::milliseconds(2);
// The end offsets are asked for this often; it bounds the error of the end time.
constexpr auto kOffsetPoll = std::chrono::milliseconds(20);
constexpr int kRequestTimeoutMs = 5000;

int Fail(const std::string& problem) {
  std::fprintf(stderr, "ids-bench-watch: %s\n", problem.c_str());
  return 1;
}

// User + system time in seconds from a /proc stat file (a process's: all its threads; a task's:
// that thread) and the command name it holds; nothing once the process has ended (or is a zombie,
// whose times are no longer its own).
std::optional<double> StatCpuSeconds(const std::string& path, std::string* name = nullptr) {
  std::ifstream in(path);
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The command name may hold blanks and parentheses; the fields after it are plain.
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  if (name != nullptr) *name = stat.substr(open + 1, close - open - 1);
  std::istringstream fields(stat.substr(close + 2));
  std::string state;
  fields >> state;
  if (state == "Z" || state == "X") return std::nullopt;
  // After the state: ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime
  // stime.
  std::string skip;
  for (int i = 0; i < 10; ++i) fields >> skip;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  if (!(fields >> utime >> stime)) return std::nullopt;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::optional<double> CpuSeconds(long pid) {
  return StatCpuSeconds("/proc/" + std::to_string(pid) + "/stat");
}

// The CPU seconds of the live threads of `pid` that librdkafka started (named "rdk:...").
double ClientCpuSeconds(long pid) {
  double sum = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name;
    const auto seconds = StatCpuSeconds(task.path().string() + "/stat", &name);
    if (seconds && name.starts_with("rdk:")) sum += *seconds;
  }
  return sum;
}

// The kernel's high-water mark of the resident set of `pid` in MiB; nothing once it has ended (a
// zombie has no VmHWM line). The mark only grows, so the last value read is the peak so far.
std::optional<double> PeakRssMib(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  constexpr std::string_view kKey = "VmHWM:";
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(kKey)) continue;
    std::istringstream value(line.substr(kKey.size()));
    unsigned long long kib = 0;
    if (!(value >> kib)) return std::nullopt;
    return static_cast<double>(kib) / 1024.0;
  }
  return std::nullopt;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Reads what was appended to a file since the last call, keeping only the tail that might be the
// start of the line looked for.
class LogFollower {
 public:
  explicit LogFollower(std::string path) : path_(std::move(path)) {}

  bool SawLine(std::string_view needle) {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return false;
    in.seekg(static_cast<std::streamoff>(read_));
    std::ostringstream appended;
    appended << in.rdbuf();
    const std::string chunk = appended.str();
    read_ += chunk.size();
    carry_ += chunk;
    if (carry_.find(needle) != std::string::npos) return true;
    if (carry_.size() > needle.size()) carry_.erase(0, carry_.size() - needle.size());
    return false;
  }

 private:
  const std::string path_;
  size_t read_ = 0;
  std::string carry_;
};

// The sum of the end offsets of all partitions of the topic, or nothing when the broker did not
// answer.
std::optional<int64_t> EndOffsetSum(RdKafka::Producer& client, const std::string& topic,
                                    const std::vector<int32_t>& partitions) {
  int64_t sum = 0;
  for (int32_t p : partitions) {
    int64_t low = 0;
    int64_t high = 0;
    if (client.query_watermark_offsets(topic, p, &low, &high, kRequestTimeoutMs) !=
        RdKafka::ERR_NO_ERROR) {
      return std::nullopt;
    }
    sum += high;
  }
  return sum;
}

std::optional<std::vector<int32_t>> Partitions(RdKafka::Producer& client, const std::string& topic,
                                               std::string& problem) {
  std::string err;
  std::unique_ptr<RdKafka::Topic> handle(RdKafka::Topic::create(&client, topic, nullptr, err));
  if (!handle) {
    problem = err;
    return std::nullopt;
  }
  RdKafka::Metadata* raw = nullptr;
  const RdKafka::ErrorCode code = client.metadata(false, handle.get(), &raw, kRequestTimeoutMs);
  std::unique_ptr<RdKafka::Metadata> metadata(raw);
  if (code != RdKafka::ERR_NO_ERROR) {
    problem = RdKafka::err2str(code);
    return std::nullopt;
  }
  for (const RdKafka::TopicMetadata* t : *metadata->topics()) {
    if (t->topic() != topic) continue;
    if (t->err() != RdKafka::ERR_NO_ERROR || t->partitions()->empty()) break;
    std::vector<int32_t> ids;
    for (const RdKafka::PartitionMetadata* p : *t->partitions()) ids.push_back(p->id());
    return ids;
  }
  problem = "topic " + topic + " not found";
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = Clock::now();
  CLI::App app{
      "Times a topic-to-topic process from its first partition claim until a topic holds "
      "N records.",
      "ids-bench-watch"};
  ids::cli::ApplyConventions(app);
  std::optional<long> pid;
  std::string log_path;
  std::string brokers;
  std::string topic;
  std::optional<int64_t> target;
  unsigned timeout_s = 300;
  ids::cli::ClientTls tls;
  ids::cli::AddNumber(app, "--pid", pid, "the process", 1L)->type_name("PID")->required();
  app.add_option("--log", log_path, "its log, where the claim line appears")
      ->type_name("FILE")
      ->required();
  app.add_option("--brokers", brokers, "bootstrap servers")->type_name("HOST:PORT")->required();
  app.add_option("--topic", topic, "its output topic (fresh)")->type_name("NAME")->required();
  ids::cli::AddNumber(app, "--target", target, "records expected on the topic", int64_t{1})
      ->type_name("N")
      ->required();
  ids::cli::AddNumber(app, "--timeout", timeout_s, "limit for each of the two waits", 1u)
      ->type_name("S");
  ids::cli::AddClientTls(app, tls);
  if (const auto status = ids::cli::Parse(app, argc, argv)) return *status;
  const auto limit = std::chrono::seconds(timeout_s);

  // A producer handle reads metadata and end offsets without joining a group.
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string err;
  std::vector<std::pair<std::string, std::string>> settings = {
      {"bootstrap.servers", brokers},
      {"client.id", "ids-bench-watch"},
  };
  const auto security = tls.KafkaSettings();
  settings.insert(settings.end(), security.begin(), security.end());
  for (const auto& [key, value] : settings) {
    if (conf->set(key, value, err) != RdKafka::Conf::CONF_OK) return Fail(key + ": " + err);
  }
  std::unique_ptr<RdKafka::Producer> client(RdKafka::Producer::create(conf.get(), err));
  if (!client) return Fail("cannot create the client: " + err);
  std::string problem;
  const auto partitions = Partitions(*client, topic, problem);
  if (!partitions) return Fail("cannot read the partitions of " + topic + ": " + problem);

  LogFollower log(log_path);
  while (!log.SawLine(kClaimLine)) {
    if (!CpuSeconds(*pid)) return Fail("the process ended before its first partition claim");
    if (Clock::now() - started > limit) {
      return Fail("no partition claim in " + log_path + " within the time limit");
    }
    std::this_thread::sleep_for(kLogPoll);
  }
  const auto claimed = Clock::now();
  const std::optional<double> cpu_at_claim = CpuSeconds(*pid);
  if (!cpu_at_claim) return Fail("the process ended at its first partition claim");
  const double client_at_claim = ClientCpuSeconds(*pid);

  int64_t records = 0;
  std::optional<double> cpu_at_end;
  double client_at_end = client_at_claim;
  // Kept from the last poll that could read it, so that a run that fails still shows it.
  std::optional<double> peak_rss_mib;
  bool reached = false;
  for (;;) {
    const auto now = Clock::now();
    if (auto sum = EndOffsetSum(*client, topic, *partitions)) records = *sum;
    cpu_at_end = CpuSeconds(*pid);
    if (cpu_at_end) client_at_end = ClientCpuSeconds(*pid);
    if (auto peak = PeakRssMib(*pid)) peak_rss_mib = peak;
    if (records >= *target) {
      reached = cpu_at_end.has_value();
      break;
    }
    if (!cpu_at_end) {
      std::fprintf(stderr, "ids-bench-watch: the process ended before all records arrived\n");
      break;
    }
    if (now - claimed > limit) {
      std::fprintf(stderr, "ids-bench-watch: not all records arrived within the time limit\n");
      break;
    }
    std::this_thread::sleep_for(kOffsetPoll);
  }
  const auto ended = Clock::now();
  char peak[32] = "?";
  if (peak_rss_mib) std::snprintf(peak, sizeof peak, "%.1f", *peak_rss_mib);
  std::printf(
      "startup_s=%.3f wall_s=%.3f cpu_s=%.2f client_cpu_s=%.2f startup_cpu_s=%.2f records=%lld "
      "peak_rss_mib=%s\n",
      Seconds(claimed - started), Seconds(ended - claimed),
      cpu_at_end ? *cpu_at_end - *cpu_at_claim : 0.0, client_at_end - client_at_claim,
      *cpu_at_claim, static_cast<long long>(records), peak);
  return reached ? 0 : 1;
}
