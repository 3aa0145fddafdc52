// The admin endpoint of the running service: a real Prometheus server scraping its metrics,
// readiness and liveness through a start, a session and a stop, and clients that hold the
// endpoint's connections or send oversized requests.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test/e2e/e2e_support.h"

namespace ids::e2e {
namespace {

using testing::HasSubstr;
using testing::SizeIs;

constexpr std::chrono::seconds kWait{60};

// The status of one GET; 0 when there was no answer.
int StatusOf(uint16_t port, const std::string& target) {
  auto answer = HttpGet(port, target);
  // 0 is no HTTP status, so a poll waiting for 200 goes on while the endpoint gives no answer.
  return answer ? answer->status : 0;
}

// Percent-encodes a PromQL text so that its braces, quotes and equals signs stay inside the one
// query parameter: {outcome="handled"} becomes %7Boutcome%3D%22handled%22%7D.
std::string UrlEncoded(const std::string& text) {
  std::string out;
  for (char ch : text) {
    // A plain char may be negative, which std::isalnum must not be given and which %02X would
    // print as eight digits.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || ch == '_' || ch == '-' || ch == '.') {
      out += ch;
    } else {
      // One percent sign, two hex digits and the terminating null fill the four bytes exactly.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// A real Prometheus server on loopback that scrapes one target every second.
class Prometheus {
 public:
  // The configuration must be on disk before the server starts, as it is read at start. A failed
  // start does not fail the constructor: process_ stays empty, Ready() gives false at once and
  // Log() says "not started".
  Prometheus(const testsupport::TempDir& dir, uint16_t target_port) : port_(FreePorts(1)[0]) {
    const std::string config = dir.Write("prometheus.yml",
                                         "global:\n"
                                         "  scrape_interval: 1s\n"
                                         "  scrape_timeout: 1s\n"
                                         "scrape_configs:\n"
                                         "  - job_name: ids-server\n"
                                         "    static_configs:\n"
                                         "      - targets: ['127.0.0.1:" +
                                             std::to_string(target_port) + "']\n");
    auto started = ServiceProcess::Start(
        "/usr/bin/prometheus", {}, dir.File("prometheus.log"),
        {"--config.file=" + config, "--storage.tsdb.path=" + dir.File("prometheus-data"),
         "--web.listen-address=127.0.0.1:" + std::to_string(port_)});
    if (started.ok()) process_ = std::move(started).value();
  }
  ~Prometheus() {
    // A test's locals are destroyed before its fixture, so the server has been stopped by the time
    // dir_, which holds its data and log, goes.
    if (process_) process_->Stop(std::chrono::seconds(10));
  }

  bool Ready() {
    return process_ && WaitUntil(
                           [this] {
                             auto ready = HttpGet(port_, "/-/ready");
                             return ready && ready->status == 200;
                           },
                           kWait);
  }
  // The value of an instant query that gives one sample; nothing otherwise.
  std::optional<double> Query(const std::string& promql) {
    auto answer = HttpGet(port_, "/api/v1/query?query=" + UrlEncoded(promql));
    if (!answer || answer->status != 200) return std::nullopt;
    // With exceptions turned off, a body that is not JSON comes back as a discarded value and ends
    // as "no sample", not as a throw out of a poll.
    const auto doc = nlohmann::json::parse(answer->body, nullptr, false);
    if (doc.is_discarded() || doc.value("status", "") != "success") return std::nullopt;
    const auto& result = doc["data"]["result"];
    // A metric not scraped yet gives an empty result, and one with several series gives several
    // samples; the latter needs sum() or count() around it to be readable here.
    if (!result.is_array() || result.size() != 1) return std::nullopt;
    // A sample is a pair of time and value, with the value as a string: [1750000001.2, "200"]
    // gives 200.0.
    return std::stod(result[0]["value"][1].get<std::string>());
  }
  std::string Log() { return process_ ? process_->Output() : "not started"; }

 private:
  uint16_t port_;
  std::unique_ptr<ServiceProcess> process_;
};

// Sends 40 batches of 5 alerts, waits until all 200 are in the druid topic, and only then polls
// Prometheus, whose figures trail the service by up to a scrape or more.
TEST_F(ServiceTest, PrometheusSeesEveryProducedAlertAndTheLagDrainToZero) {
  if (!std::filesystem::exists("/usr/bin/prometheus")) GTEST_SKIP() << "prometheus not installed";
  auto config = NewConfig(2, 1);
  ASSERT_TRUE(config.ok()) << config.error().message;
  config->admin_port = FreePorts(1)[0];
  ServiceProcess* service = Start(*config, "service");
  ASSERT_NE(service, nullptr);
  Prometheus prometheus(dir_, config->admin_port);
  ASSERT_TRUE(prometheus.Ready()) << prometheus.Log();

  constexpr uint32_t kBatches = 40;
  constexpr uint32_t kPerBatch = 5;
  // Both partitions get records, so that both have a committed offset and a lag.
  std::vector<std::pair<int32_t, std::string>> batches;
  for (uint32_t i = 0; i < kBatches; ++i) {
    // Batch i carries the ids from i * 5 on, so none repeats: batch 0 has 0 to 4, batch 39 has 195
    // to 199. Even batches go to partition 0 and odd ones to 1, 20 records each.
    batches.emplace_back(i % 2, NumberedBatch(i * kPerBatch, kPerBatch).SerializeAsString());
  }
  ASSERT_TRUE(ProduceToPartitions(Broker().Plaintext(), config->host_topic, batches, kWait).ok());
  ASSERT_TRUE(AwaitOutput(config->druid_topic, kBatches * kPerBatch).ok());

  // Declared outside the poll so that the failure message can show the values of its last round.
  std::optional<double> produced, consumed, handled, lag, lag_series;
  const bool settled = WaitUntil(
      [&] {
        produced = prometheus.Query("ids_alerts_produced_total");
        consumed = prometheus.Query("sum(ids_records_consumed_total)");
        handled = prometheus.Query("ids_batches_total{outcome=\"handled\"}");
        lag = prometheus.Query("sum(ids_consumer_lag)");
        lag_series = prometheus.Query("count(ids_consumer_lag)");
        // An empty optional equals no number, so a missing series keeps the poll going. The series
        // count is needed beside the sum: a lag of 0 from one partition alone would also add up to
        // 0.
        return produced == kBatches * kPerBatch && consumed == kBatches && handled == kBatches &&
               lag == 0 && lag_series == 2;
      },
      kWait);
  EXPECT_TRUE(settled) << "produced " << produced.value_or(-1) << ", consumed "
                       << consumed.value_or(-1) << ", handled " << handled.value_or(-1) << ", lag "
                       << lag.value_or(-1) << " over " << lag_series.value_or(-1) << " partitions";
  // A committed offset names the next record to read, so 20 records in each of two partitions,
  // counted from 0, add up to 40.
  EXPECT_EQ(prometheus.Query("sum(ids_consumer_committed_offset)"), kBatches);
  // Prometheus writes "up" itself, 1 for a target whose last scrape succeeded; with one target
  // configured it is a single sample.
  EXPECT_EQ(prometheus.Query("up"), 1);
  EXPECT_EQ(service->Stop(kStopTimeout), ExitStatus::Exited(0));
}

// Takes one process through three states: no session (not ready), a session once the topic exists
// (ready), and a stop (not ready again). Liveness is checked in each and must stay 200.
TEST_F(ServiceTest, ReadinessFollowsTheSessionAndTheStopWhileLivenessHolds) {
  auto config = NewConfig(2, 1);
  ASSERT_TRUE(config.ok()) << config.error().message;
  // The host topic comes only later: until then every session fails.
  config->host_topic += "-late";
  config->retry = 1000;
  config->admin_port = FreePorts(1)[0];
  const uint16_t port = config->admin_port;
  ServiceProcess* service = Start(*config, "service");
  ASSERT_NE(service, nullptr);

  // A second line shows that the service tried again after the first failure instead of ending.
  ASSERT_TRUE(service->WaitForLines("Error starting consumer group", 2, kWait))
      << service->Output();
  auto ready = HttpGet(port, "/readyz");
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(ready->body, "worker 0 has no consumer-group session\n");
  EXPECT_EQ(StatusOf(port, "/healthz"), 200);

  ASSERT_TRUE(Broker().CreateTopicNamed(config->host_topic, 2).ok());
  EXPECT_TRUE(WaitUntil([&] { return StatusOf(port, "/readyz") == 200; }, kWait))
      << service->Output();
  ASSERT_TRUE(Produce(config->host_topic, {NumberedBatch(1, 3).SerializeAsString()}).ok());
  ASSERT_TRUE(AwaitOutput(config->druid_topic, 3).ok());
  EXPECT_EQ(StatusOf(port, "/healthz"), 200);

  // From the signal until the process ends, every readiness answer is 503 and liveness holds.
  ASSERT_EQ(kill(service->Pid(), SIGTERM), 0);
  // Until the service has noted the signal, /readyz may still answer 200, so the checks below wait
  // for this line.
  ASSERT_TRUE(service->WaitForLines("Received signal", 1, kWait));
  int answers = 0;
  while (!service->Poll()) {
    auto during = HttpGet(port, "/readyz");
    auto live = HttpGet(port, "/healthz");
    // Leaves before counting or checking, since a pair with one answer missing says nothing about
    // the state.
    if (!during || !live) break;  // the endpoint has closed
    ++answers;
    EXPECT_EQ(during->status, 503);
    EXPECT_EQ(during->body, "stopping\n");
    EXPECT_EQ(live->status, 200);
  }
  // Without this the test would pass even if the endpoint closed at once and the loop checked
  // nothing.
  EXPECT_GT(answers, 0);
  // The loop may have ended on a closed endpoint with the process still running, so its end is
  // awaited here.
  EXPECT_EQ(service->WaitExit(kWait), ExitStatus::Exited(0));
}

TEST_F(ServiceTest, SilentAndOversizedClientsHoldNeitherRecordsNorTheStop) {
  auto config = NewConfig(1, 1);
  ASSERT_TRUE(config.ok()) << config.error().message;
  config->admin_port = FreePorts(1)[0];
  ServiceProcess* service = Start(*config, "service");
  ASSERT_NE(service, nullptr);
  // The raw connections below need a listening endpoint; an answer of any status shows that there
  // is one.
  ASSERT_TRUE(
      WaitUntil([&] { return HttpGet(config->admin_port, "/healthz").has_value(); }, kWait));

  // More silent connections than the endpoint has threads, and one request of 1 MB of headers.
  std::vector<std::unique_ptr<Socket>> silent;
  // The vector keeps all eight connections open until the test returns, past the stop.
  for (int i = 0; i < 8; ++i) silent.push_back(std::make_unique<Socket>(config->admin_port));
  std::string huge = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  while (huge.size() < (1 << 20)) huge += "X-Filler: " + std::string(1000, 'a') + "\r\n";
  // The blank line completes the request, so it cannot be taken for one still being sent. The loop
  // before it adds 1037 lines of 1012 bytes to the first 40, just over 1 MiB.
  huge += "\r\n";
  Socket oversized(config->admin_port);
  oversized.Send(huge);
  // Only success is ruled out: an error status passes, and so does a connection closed without an
  // answer.
  EXPECT_THAT(oversized.ReadAll(), testing::Not(HasSubstr("200 OK")));

  ASSERT_TRUE(Produce(config->host_topic, {NumberedBatch(1, 4).SerializeAsString()}).ok());
  auto output = AwaitOutput(config->druid_topic, 4);
  ASSERT_TRUE(output.ok()) << output.error().message;
  EXPECT_THAT(*output, SizeIs(4));
  EXPECT_TRUE(WaitUntil([&] { return StatusOf(config->admin_port, "/healthz") == 200; }, kWait));

  // The silent clients are still connected when the stop comes.
  EXPECT_EQ(service->Stop(kStopTimeout), ExitStatus::Exited(0)) << service->Output();
}

}  // namespace
}  // namespace ids::e2e
