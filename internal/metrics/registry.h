#pragma once

// Counters, gauges and histograms in labelled families, kept in a prometheus-cpp registry and
// rendered by its text serializer (exposition format 0.0.4). The classes here are thin handles on
// the library's metrics in the shape the service's call sites use: a child is named by its label
// values in the order the family declared its label names. Metrics whose value lives elsewhere are
// collectables of our own, read at each rendering.
//
// Threads: a counter or gauge changes with one lock-free atomic operation, a histogram
// observation takes that histogram's lock, from any thread. Adding or removing a labelled child
// and rendering take the family's lock, so hot paths look a child up once and keep the reference,
// which stays valid until that child is removed. Names are fixed in the code: the library throws
// on an invalid one, a programming error that ends the process.

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ids::metrics {

using LabelValues = std::vector<std::string>;

class Counter {
 public:
  using Native = prometheus::Counter;
  explicit Counter(Native& native) : native_(native) {}

  void Inc(uint64_t n = 1) { native_.Increment(static_cast<double>(n)); }
  uint64_t Value() const { return static_cast<uint64_t>(native_.Value()); }
  Native& native() { return native_; }

 private:
  Native& native_;
};

class Gauge {
 public:
  using Native = prometheus::Gauge;
  explicit Gauge(Native& native) : native_(native) {}

  void Set(double v) { native_.Set(v); }
  void Add(double d) { native_.Increment(d); }
  double Value() const { return native_.Value(); }
  Native& native() { return native_; }

 private:
  Native& native_;
};

// Observations counted in buckets by upper bound (a value on a bound counts in it); the +Inf
// bucket is implied.
class Histogram {
 public:
  using Native = prometheus::Histogram;
  explicit Histogram(Native& native) : native_(native) {}

  void Observe(double v) { native_.Observe(v); }
  Native& native() { return native_; }

 private:
  Native& native_;
};

template <class Metric>
class Family {
 public:
  using Native = prometheus::Family<typename Metric::Native>;
  using Add = std::function<typename Metric::Native&(Native&, const prometheus::Labels&)>;

  Family(Native& native, std::vector<std::string> labels, Add add)
      : native_(native), labels_(std::move(labels)), add_(std::move(add)) {}
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  // The child with these label values (one per label name), made on first use.
  Metric& With(const LabelValues& values) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& child = children_[values];
    if (!child) child = std::make_unique<Metric>(add_(native_, labelsOf(values)));
    return *child;
  }
  // Drops a child whose series has ended (a partition that went to another process).
  void Remove(const LabelValues& values) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = children_.find(values);
    if (it == children_.end()) return;
    native_.Remove(&it->second->native());
    children_.erase(it);
  }

 private:
  prometheus::Labels labelsOf(const LabelValues& values) const {
    prometheus::Labels labels;
    for (size_t i = 0; i < values.size() && i < labels_.size(); ++i) {
      labels.emplace(labels_[i], values[i]);
    }
    return labels;
  }

  Native& native_;
  const std::vector<std::string> labels_;
  const Add add_;
  std::mutex mu_;
  std::map<LabelValues, std::unique_ptr<Metric>> children_;
};

enum class Type { kCounter, kGauge };

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Family<Counter>& AddCounter(const std::string& name, const std::string& help,
                              std::vector<std::string> labels = {});
  Family<Gauge>& AddGauge(const std::string& name, const std::string& help,
                          std::vector<std::string> labels = {});
  Family<Histogram>& AddHistogram(const std::string& name, const std::string& help,
                                  std::vector<std::string> labels, std::vector<double> bounds);
  // An unlabelled metric whose value is read at each rendering.
  void AddCallback(std::string name, const std::string& help, Type type,
                   std::function<double()> read);

  // The whole exposition: the library's families, then the callbacks in the order they were added.
  std::string Render() const;

 private:
  prometheus::Registry native_;
  mutable std::mutex mu_;
  std::deque<Family<Counter>> counters_;
  std::deque<Family<Gauge>> gauges_;
  std::deque<Family<Histogram>> histograms_;
  std::vector<std::unique_ptr<prometheus::Collectable>> callbacks_;
};

}  // namespace ids::metrics
