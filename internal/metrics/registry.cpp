/*
 * Builds each labelled metric family in the library's registry, wraps it in a handle that knows
 * how to make children, and keeps the handle for the registry's lifetime. Metrics computed on
 * demand go to a separate list that the library never sees. Rendering joins both: the library's
 * families are collected first, then each callback is run, and one serializer pass writes the
 * text. One mutex guards the handle containers and the callback list.
 */
#include "internal/metrics/registry.h"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

namespace ids::metrics {
namespace {

// A metric computed at rendering time.
class Callback final : public prometheus::Collectable {
 public:
  Callback(std::string name, std::string help, Type type, std::function<double()> read)
      : name_(std::move(name)), help_(std::move(help)), type_(type), read_(std::move(read)) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    prometheus::ClientMetric sample;
    // The serializer picks the sample's field by the family's type, so the value must go into the
    // matching one; in the other it would render as 0.
    if (type_ == Type::kCounter) {
      sample.counter.value = read_();
    } else {
      sample.gauge.value = read_();
    }
    return {{.name = name_,
             .help = help_,
             .type = type_ == Type::kCounter ? prometheus::MetricType::Counter
                                             : prometheus::MetricType::Gauge,
             .metric = {std::move(sample)}}};
  }

 private:
  const std::string name_;
  const std::string help_;
  const Type type_;
  const std::function<double()> read_;
};

// The library writes HELP text as given; the text format wants backslash and line feed escaped.
std::string escapedHelp(std::string_view help) {
  // Each escaped character grows by one, so the three characters a\b become four. Quotes stay as
  // they are, since HELP text needs no escape for them.
  std::string out;
  out.reserve(help.size());
  for (const char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The library's Add is a template that takes extra constructor arguments; this gives it the fixed
// signature that the handle stores.
template <class Native>
Native& addPlain(prometheus::Family<Native>& family, const prometheus::Labels& labels) {
  return family.Add(labels);
}

}  // namespace

Registry::Registry() = default;
Registry::~Registry() = default;

Family<Counter>& Registry::AddCounter(const std::string& name, const std::string& help,
                                      std::vector<std::string> labels) {
  auto& native = prometheus::BuildCounter().Name(name).Help(escapedHelp(help)).Register(native_);
  std::lock_guard<std::mutex> lock(mu_);
  // A deque does not move its elements when it grows at the end, so references handed out earlier
  // survive later additions.
  return counters_.emplace_back(native, std::move(labels), &addPlain<prometheus::Counter>);
}

Family<Gauge>& Registry::AddGauge(const std::string& name, const std::string& help,
                                  std::vector<std::string> labels) {
  auto& native = prometheus::BuildGauge().Name(name).Help(escapedHelp(help)).Register(native_);
  std::lock_guard<std::mutex> lock(mu_);
  return gauges_.emplace_back(native, std::move(labels), &addPlain<prometheus::Gauge>);
}

Family<Histogram>& Registry::AddHistogram(const std::string& name, const std::string& help,
                                          std::vector<std::string> labels,
                                          std::vector<double> bounds) {
  // The library needs ascending bounds, so {1, 0.1} is stored as {0.1, 1}.
  std::sort(bounds.begin(), bounds.end());
  auto& native = prometheus::BuildHistogram().Name(name).Help(escapedHelp(help)).Register(native_);
  std::lock_guard<std::mutex> lock(mu_);
  return histograms_.emplace_back(
      native, std::move(labels),
      [bounds = std::move(bounds)](prometheus::Family<prometheus::Histogram>& family,
                                   const prometheus::Labels& values) -> prometheus::Histogram& {
        // Children are made later, on first use, so the function keeps its own bounds and gives
        // the same ones to each child.
        return family.Add(values, bounds);
      });
}

void Registry::AddCallback(std::string name, const std::string& help, Type type,
                           std::function<double()> read) {
  std::lock_guard<std::mutex> lock(mu_);
  callbacks_.push_back(
      std::make_unique<Callback>(std::move(name), escapedHelp(help), type, std::move(read)));
}

std::string Registry::Render() const {
  std::vector<prometheus::MetricFamily> families = native_.Collect();
  {
    // Callbacks run with this lock held: one that added a metric to this registry or rendered it
    // would deadlock.
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& callback : callbacks_) {
      std::vector<prometheus::MetricFamily> read = callback->Collect();
      std::move(read.begin(), read.end(), std::back_inserter(families));
    }
  }
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace ids::metrics
