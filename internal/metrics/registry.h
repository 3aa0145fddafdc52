#pragma once

// Counters, gauges and histograms, grouped in labelled families, and their rendering in the
// Prometheus text exposition format (version 0.0.4).
//
// Threads: every metric may be changed from any thread; a change is one relaxed atomic operation
// and takes no lock. Families and registries take a lock only to add or remove a labelled child
// and to render, so hot paths look a child up once and keep the reference, which stays valid
// until that child is removed.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ids::metrics {

using LabelValues = std::vector<std::string>;

class Counter {
 public:
  void Inc(uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(double v) noexcept { value_.store(v, std::memory_order_relaxed); }
  void Add(double d) noexcept { value_.fetch_add(d, std::memory_order_relaxed); }
  double Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Observations counted in buckets by upper bound; the +Inf bucket is implied.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);

  void Observe(double v) noexcept;

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // one per bound, then the +Inf bucket (= count)
    double sum = 0;
  };
  Snapshot Read() const;

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // bounds_.size() + 1, not cumulative
  std::atomic<double> sum_{0};
};

enum class Type { kCounter, kGauge, kHistogram };

class FamilyBase {
 public:
  FamilyBase(std::string name, std::string help, Type type, std::vector<std::string> labels);
  virtual ~FamilyBase() = default;
  FamilyBase(const FamilyBase&) = delete;
  FamilyBase& operator=(const FamilyBase&) = delete;

  // Appends the family's HELP and TYPE lines and its samples.
  void Render(std::string& out) const;

 protected:
  virtual void renderSamples(std::string& out) const = 0;
  // `name{labels,extra} value`; `extra` is one more rendered label or empty.
  void sample(std::string& out, std::string_view suffix, const LabelValues& values,
              std::string_view extra, double value) const;

  const std::string name_;
  const std::string help_;
  const Type type_;
  const std::vector<std::string> labels_;
};

template <class Metric>
class Family final : public FamilyBase {
 public:
  using Make = std::function<std::unique_ptr<Metric>()>;

  Family(std::string name, std::string help, Type type, std::vector<std::string> labels, Make make)
      : FamilyBase(std::move(name), std::move(help), type, std::move(labels)),
        make_(std::move(make)) {}

  // The child with these label values (one per label name), made on first use.
  Metric& With(const LabelValues& values) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& child = children_[values];
    if (!child) child = make_();
    return *child;
  }
  // Drops a child whose series has ended (a partition that went to another process).
  void Remove(const LabelValues& values) {
    std::lock_guard<std::mutex> lock(mu_);
    children_.erase(values);
  }

 private:
  void renderSamples(std::string& out) const override;

  const Make make_;
  mutable std::mutex mu_;
  std::map<LabelValues, std::unique_ptr<Metric>> children_;
};

template <>
void Family<Counter>::renderSamples(std::string& out) const;
template <>
void Family<Gauge>::renderSamples(std::string& out) const;
template <>
void Family<Histogram>::renderSamples(std::string& out) const;

class Registry {
 public:
  Family<Counter>& AddCounter(std::string name, std::string help,
                              std::vector<std::string> labels = {});
  Family<Gauge>& AddGauge(std::string name, std::string help, std::vector<std::string> labels = {});
  Family<Histogram>& AddHistogram(std::string name, std::string help,
                                  std::vector<std::string> labels, std::vector<double> bounds);
  // An unlabelled metric whose value is read at each rendering.
  void AddCallback(std::string name, std::string help, Type type, std::function<double()> read);

  // The whole exposition, families in the order they were added.
  std::string Render() const;

 private:
  template <class F>
  F& add(std::unique_ptr<F> family);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<FamilyBase>> families_;
};

// The Prometheus text form of a sample value: shortest round-trip decimal, +Inf, -Inf, NaN.
std::string FormatValue(double v);

}  // namespace ids::metrics
