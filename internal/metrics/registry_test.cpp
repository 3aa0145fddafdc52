#include "internal/metrics/registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace ids::metrics {
namespace {

TEST(FormatValue, PrometheusForms) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {42, "42"},
      {-3, "-3"},
      {0.25, "0.25"},
      {1e21, "1e+21"},
      {18446744073709551615.0, "1.8446744073709552e+19"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.value), c.text) << c.value;
}

TEST(Registry, RendersEveryTypeWithEscapedHelpAndLabels) {
  Registry r;
  auto& consumed = r.AddCounter("t_consumed_total", "Records\\taken\nin.", {"topic", "partition"});
  consumed.With({"host", "1"}).Inc(3);
  consumed.With({"ho\"st\\\n", "0"}).Inc();
  r.AddGauge("t_in_flight", "Waiting.").With({}).Set(-2.5);
  auto& seconds = r.AddHistogram("t_seconds", "Latency.", {"query"}, {1, 0.1});
  seconds.With({"q"}).Observe(0.05);
  seconds.With({"q"}).Observe(0.1);  // on a bound: counted in it
  seconds.With({"q"}).Observe(7);
  r.AddCallback("t_open", "Read at rendering.", Type::kGauge, [] { return 9.0; });

  EXPECT_EQ(r.Render(),
            "# HELP t_consumed_total Records\\\\taken\\nin.\n"
            "# TYPE t_consumed_total counter\n"
            "t_consumed_total{topic=\"ho\\\"st\\\\\\n\",partition=\"0\"} 1\n"
            "t_consumed_total{topic=\"host\",partition=\"1\"} 3\n"
            "# HELP t_in_flight Waiting.\n"
            "# TYPE t_in_flight gauge\n"
            "t_in_flight -2.5\n"
            "# HELP t_seconds Latency.\n"
            "# TYPE t_seconds histogram\n"
            "t_seconds_bucket{query=\"q\",le=\"0.1\"} 2\n"
            "t_seconds_bucket{query=\"q\",le=\"1\"} 2\n"
            "t_seconds_bucket{query=\"q\",le=\"+Inf\"} 3\n"
            "t_seconds_sum{query=\"q\"} 7.15\n"
            "t_seconds_count{query=\"q\"} 3\n"
            "# HELP t_open Read at rendering.\n"
            "# TYPE t_open gauge\n"
            "t_open 9\n");
}

TEST(Registry, RemovedChildLeavesTheExposition) {
  Registry r;
  auto& lag = r.AddGauge("t_lag", "Lag.", {"partition"});
  lag.With({"0"}).Set(5);
  lag.With({"1"}).Set(6);
  lag.Remove({"0"});
  EXPECT_EQ(r.Render(), "# HELP t_lag Lag.\n# TYPE t_lag gauge\nt_lag{partition=\"1\"} 6\n");
}

TEST(Registry, ConcurrentChangesAreAllCountedWhileRendering) {
  Registry r;
  auto& family = r.AddCounter("t_total", "Total.", {"thread"});
  auto& histogram = r.AddHistogram("t_seconds", "Seconds.", {}, {0.5}).With({});
  auto& gauge = r.AddGauge("t_gauge", "Gauge.").With({});
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Counter& mine = family.With({std::to_string(t % 2)});
      for (int i = 0; i < kPerThread; ++i) {
        mine.Inc();
        histogram.Observe(1);
        gauge.Add(1);
      }
    });
  }
  for (int i = 0; i < 50; ++i) (void)r.Render();
  for (auto& t : threads) t.join();
  EXPECT_EQ(family.With({"0"}).Value() + family.With({"1"}).Value(), kThreads * kPerThread);
  EXPECT_EQ(histogram.Read().cumulative.back(), uint64_t{kThreads * kPerThread});
  EXPECT_EQ(gauge.Value(), kThreads * kPerThread);
}

}  // namespace
}  // namespace ids::metrics
