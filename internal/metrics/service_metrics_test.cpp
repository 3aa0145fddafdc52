/*
 * Renders the registry behind Service() as Prometheus text and checks it in three steps:
 * fixed-label series are present, process figures are plausible, and promtool accepts the format.
 * Sample picks single values out of the rendered text for the first two tests. Service() is shared
 * within the test process, so counts may already be above zero and the tests assert lower bounds
 * rather than exact counter values.
 */
#include "internal/metrics/service_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "testsupport/temp_dir.h"

namespace ids::metrics {
namespace {

using ::testing::ContainsRegex;

// Gives the value of one series, or -1 when it is absent. The newline before and the blank after
// make the match cover the whole name and label set, so a longer name with the same prefix does
// not count. For "\nprocess_open_fds 7" the match is at 0 and the name takes 16 characters, so the
// number is read from index 18.
double Sample(const std::string& exposition, const std::string& series) {
  const auto at = exposition.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(exposition.substr(at + series.size() + 2));
}

TEST(ServiceMetrics, EverySeriesOfFixedLabelsIsThereFromTheStart) {
  const std::string text = Service().registry.Render();
  for (const char* series : {
           "ids_batches_total{outcome=\"handled\"}",
           "ids_batches_total{outcome=\"future_time\"}",
           "ids_delivery_failures_total{kind=\"permanent\"}",
           "ids_cache_evictions_total{reason=\"expired\"}",
           "ids_druid_requests_total{outcome=\"error\",query=\"latest_timestamps\"}",
           "ids_druid_request_duration_seconds_count{query=\"computes_by_ips\"}",
           "ids_log_lines_total{level=\"fatal\"}",
           "ids_consumer_errors_total{kind=\"offset_reset\"}",
           "ids_consumer_commit_failures_total",
           "ids_config_reloads_total",
           "ids_config_reload_failures_total",
           "ids_site_lookups_total{outcome=\"ok\"}",
       }) {
    // An absent series gives -1 and an untouched counter gives 0, so this bound tests presence
    // only.
    EXPECT_GE(Sample(text, series), 0) << series;
  }
  EXPECT_THAT(text,
              ContainsRegex("\nids_build_info\\{revision=\"[^\"]+\",version=\"[^\"]+\"\\} 1\n"));
}

TEST(ServiceMetrics, ProcessMetricsReadThisProcess) {
  const std::string text = Service().registry.Render();
  EXPECT_GT(Sample(text, "process_resident_memory_bytes"), 1e6);
  // Standard input, output and error already make three descriptors.
  EXPECT_GE(Sample(text, "process_open_fds"), 3);
  EXPECT_GT(Sample(text, "process_max_fds"), 0);
  EXPECT_GE(Sample(text, "process_cpu_seconds_total"), 0);
  // Started within the last hour, by the wall clock.
  const double start = Sample(text, "process_start_time_seconds");
  // std::time drops the fraction of a second, so a start a moment ago can lie slightly above it;
  // the extra second below allows for that.
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600);
}

// Prometheus's own linter, where the server's package is installed (CI installs it).
TEST(ServiceMetrics, PromtoolAcceptsTheExposition) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool not installed";
  }
  // These series take label values at run time, so they are touched first to put samples of them
  // in front of the linter.
  Service().recordsConsumed.With({"ids-host", "0"}).Inc();
  Service().consumerLag.With({"ids-host", "0"}).Set(3);
  Service().commitPending.With({"ids-host", "0"}).Set(12.5);
  Service().computesByIps.seconds.Observe(0.003);
  testsupport::TempDir dir;
  const std::string path = dir.Write("metrics.txt", Service().registry.Render());
  const std::string out = dir.File("promtool.txt");
  // Both output streams go to one file, so that a failure can show what promtool said.
  const int rc = std::system(("promtool check metrics < " + path + " > " + out + " 2>&1").c_str());
  std::ifstream report(out);
  std::stringstream said;
  said << report.rdbuf();
  EXPECT_EQ(rc, 0) << said.str();
}

}  // namespace
}  // namespace ids::metrics
