/*
 * Checks the registry through its public calls, mostly by comparing the rendered text with what is
 * expected. The cases cover number forms, escaping and family order, lookup and removal of
 * children, and updates from several threads during rendering. Each test builds its own registry,
 * so names can repeat between tests and no values carry over.
 */
#include "internal/metrics/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace ids::metrics {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// The value of `series` (name and labels) in the exposition, or -1 when it is not there.
double Sample(const std::string& exposition, const std::string& series) {
  // The line feed ties the match to the start of a line and the blank ends the series name, so a
  // longer name with the same prefix is not taken.
  const auto at = exposition.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  // The value starts after the line feed, the series and the blank, hence size plus 2; stod stops
  // at the end of the line.
  return std::stod(exposition.substr(at + series.size() + 2));
}

// Every form is one that Prometheus's text parser reads back.
TEST(Registry, SampleValuesInPrometheusForms) {
  // Values are compared as text, so NaN, which equals nothing, can be checked too. The literal
  // 18446744073709551615.0 has no exact double and rounds to 2^64, shown with 16 digits.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {42, "42"},
      {-3, "-3"},
      {0.25, "0.25"},
      {1e21, "1e+21"},
      {18446744073709551615.0, "1.844674407370955e+19"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "Nan"},
  };
  for (const auto& c : cases) {
    Registry r;
    r.AddGauge("t_value", "Value.").With({}).Set(c.value);
    EXPECT_THAT(r.Render(), EndsWith(std::string("\nt_value ") + c.text + "\n")) << c.value;
  }
}

TEST(Registry, RendersEveryTypeWithEscapedHelpAndLabels) {
  Registry r;
  r.AddCallback("t_open", "Read\\at\nrendering.", Type::kGauge, [] { return 9.0; });
  // The bounds are given out of order on purpose of the check below, which expects le="0.1" before
  // le="1".
  auto& seconds = r.AddHistogram("t_seconds", "Latency.", {"query"}, {1, 0.1});
  seconds.With({"q"}).Observe(0.05);
  seconds.With({"q"}).Observe(0.1);  // on a bound: counted in it
  seconds.With({"q"}).Observe(7);
  r.AddGauge("t_in_flight", "Waiting.").With({}).Set(-2.5);
  // Labels are declared as topic, partition but rendered by name, so partition comes first in the
  // expected line.
  r.AddCounter("t_consumed_total", "Records\\taken\nin.", {"topic", "partition"})
      .With({"ho\"st\\\n", "0"})
      .Inc(3);
  r.AddCallback("t_cpu_seconds_total", "Read at rendering.", Type::kCounter, [] { return 1.5; });

  // Buckets are cumulative: 0.05 and 0.1 fall in the first, nothing is added up to 1, and 7
  // appears only in +Inf, giving 2, 2, 3 and the sum 7.15. The callbacks come last although t_open
  // was added first.
  EXPECT_EQ(r.Render(),
            "# HELP t_consumed_total Records\\\\taken\\nin.\n"
            "# TYPE t_consumed_total counter\n"
            "t_consumed_total{partition=\"0\",topic=\"ho\\\"st\\\\\\n\"} 3\n"
            "# HELP t_in_flight Waiting.\n"
            "# TYPE t_in_flight gauge\n"
            "t_in_flight -2.5\n"
            "# HELP t_seconds Latency.\n"
            "# TYPE t_seconds histogram\n"
            "t_seconds_count{query=\"q\"} 3\n"
            "t_seconds_sum{query=\"q\"} 7.15\n"
            "t_seconds_bucket{query=\"q\",le=\"0.1\"} 2\n"
            "t_seconds_bucket{query=\"q\",le=\"1\"} 2\n"
            "t_seconds_bucket{query=\"q\",le=\"+Inf\"} 3\n"
            "# HELP t_open Read\\\\at\\nrendering.\n"
            "# TYPE t_open gauge\n"
            "t_open 9\n"
            "# HELP t_cpu_seconds_total Read at rendering.\n"
            "# TYPE t_cpu_seconds_total counter\n"
            "t_cpu_seconds_total 1.5\n");
}

TEST(Registry, ChildrenAreFoundAgainByTheirLabelValues) {
  Registry r;
  auto& consumed = r.AddCounter("t_consumed_total", "Consumed.", {"topic", "partition"});
  consumed.With({"host", "1"}).Inc(3);
  consumed.With({"host", "0"}).Inc();
  // Reaches the child made two lines earlier, so its count becomes 3 + 1 = 4 and no second series
  // appears.
  consumed.With({"host", "1"}).Inc();
  EXPECT_EQ(consumed.With({"host", "1"}).Value(), 4u);
  const std::string text = r.Render();
  EXPECT_EQ(Sample(text, "t_consumed_total{partition=\"1\",topic=\"host\"}"), 4);
  EXPECT_EQ(Sample(text, "t_consumed_total{partition=\"0\",topic=\"host\"}"), 1);
}

TEST(Registry, RemovedChildLeavesTheExpositionAndComesBackFresh) {
  Registry r;
  auto& lag = r.AddGauge("t_lag", "Lag.", {"partition"});
  lag.With({"0"}).Set(5);
  lag.With({"1"}).Set(6);
  lag.Remove({"0"});
  lag.Remove({"7"});  // never there
  EXPECT_EQ(r.Render(), "# HELP t_lag Lag.\n# TYPE t_lag gauge\nt_lag{partition=\"1\"} 6\n");
  // The new child starts at 0 and reads 1; had the old one survived with its 5, this would read 6.
  lag.With({"0"}).Add(1);
  EXPECT_THAT(r.Render(), HasSubstr("\nt_lag{partition=\"0\"} 1\n"));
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
      // Four threads share two children, t % 2, so two threads can race to create the same one and
      // then to increment it.
      Counter& mine = family.With({std::to_string(t % 2)});
      for (int i = 0; i < kPerThread; ++i) {
        mine.Inc();
        histogram.Observe(1);
        gauge.Add(1);
      }
    });
  }
  // The text is dropped; these calls only put rendering in competition with the updates.
  for (int i = 0; i < 50; ++i) (void)r.Render();
  // The totals are final only after the joins: 4 threads times 20000 steps make 80000.
  for (auto& t : threads) t.join();
  EXPECT_EQ(family.With({"0"}).Value() + family.With({"1"}).Value(), kThreads * kPerThread);
  EXPECT_EQ(Sample(r.Render(), "t_seconds_count"), kThreads * kPerThread);
  EXPECT_EQ(gauge.Value(), kThreads * kPerThread);
}

}  // namespace
}  // namespace ids::metrics
