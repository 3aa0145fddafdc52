#include "internal/metrics/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace ids::metrics {
namespace {

const char* typeName(Type type) {
  switch (type) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}

// HELP text escapes backslash and line feed; label values also escape the double quote.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// A metric computed at rendering time.
class CallbackFamily final : public FamilyBase {
 public:
  CallbackFamily(std::string name, std::string help, Type type, std::function<double()> read)
      : FamilyBase(std::move(name), std::move(help), type, {}), read_(std::move(read)) {}

 private:
  void renderSamples(std::string& out) const override { sample(out, "", {}, "", read_()); }

  const std::function<double()> read_;
};

}  // namespace

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      buckets_(std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1)) {}

void Histogram::Observe(double v) noexcept {
  const auto at = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
  buckets_[static_cast<size_t>(at)].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s{.bounds = bounds_, .cumulative = {}, .sum = sum_.load(std::memory_order_relaxed)};
  s.cumulative.reserve(bounds_.size() + 1);
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  return s;
}

FamilyBase::FamilyBase(std::string name, std::string help, Type type,
                       std::vector<std::string> labels)
    : name_(std::move(name)), help_(std::move(help)), type_(type), labels_(std::move(labels)) {}

void FamilyBase::Render(std::string& out) const {
  out += "# HELP ";
  out += name_;
  out += ' ';
  appendEscaped(out, help_, false);
  out += "\n# TYPE ";
  out += name_;
  out += ' ';
  out += typeName(type_);
  out += '\n';
  renderSamples(out);
}

void FamilyBase::sample(std::string& out, std::string_view suffix, const LabelValues& values,
                        std::string_view extra, double value) const {
  out += name_;
  out += suffix;
  if (!values.empty() || !extra.empty()) {
    out += '{';
    for (size_t i = 0; i < values.size() && i < labels_.size(); ++i) {
      if (i > 0) out += ',';
      out += labels_[i];
      out += "=\"";
      appendEscaped(out, values[i], true);
      out += '"';
    }
    if (!extra.empty()) {
      if (!values.empty()) out += ',';
      out += extra;
    }
    out += '}';
  }
  out += ' ';
  out += FormatValue(value);
  out += '\n';
}

template <>
void Family<Counter>::renderSamples(std::string& out) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [values, counter] : children_) {
    sample(out, "", values, "", static_cast<double>(counter->Value()));
  }
}

template <>
void Family<Gauge>::renderSamples(std::string& out) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [values, gauge] : children_) sample(out, "", values, "", gauge->Value());
}

template <>
void Family<Histogram>::renderSamples(std::string& out) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [values, histogram] : children_) {
    const Histogram::Snapshot s = histogram->Read();
    for (size_t i = 0; i < s.cumulative.size(); ++i) {
      const std::string le = i < s.bounds.size() ? FormatValue(s.bounds[i]) : "+Inf";
      sample(out, "_bucket", values, "le=\"" + le + "\"", static_cast<double>(s.cumulative[i]));
    }
    sample(out, "_sum", values, "", s.sum);
    sample(out, "_count", values, "", static_cast<double>(s.cumulative.back()));
  }
}

template <class F>
F& Registry::add(std::unique_ptr<F> family) {
  std::lock_guard<std::mutex> lock(mu_);
  F& added = *family;
  families_.push_back(std::move(family));
  return added;
}

Family<Counter>& Registry::AddCounter(std::string name, std::string help,
                                      std::vector<std::string> labels) {
  return add(std::make_unique<Family<Counter>>(std::move(name), std::move(help), Type::kCounter,
                                               std::move(labels),
                                               [] { return std::make_unique<Counter>(); }));
}

Family<Gauge>& Registry::AddGauge(std::string name, std::string help,
                                  std::vector<std::string> labels) {
  return add(std::make_unique<Family<Gauge>>(std::move(name), std::move(help), Type::kGauge,
                                             std::move(labels),
                                             [] { return std::make_unique<Gauge>(); }));
}

Family<Histogram>& Registry::AddHistogram(std::string name, std::string help,
                                          std::vector<std::string> labels,
                                          std::vector<double> bounds) {
  std::sort(bounds.begin(), bounds.end());
  return add(std::make_unique<Family<Histogram>>(
      std::move(name), std::move(help), Type::kHistogram, std::move(labels),
      [bounds = std::move(bounds)] { return std::make_unique<Histogram>(bounds); }));
}

void Registry::AddCallback(std::string name, std::string help, Type type,
                           std::function<double()> read) {
  add(std::make_unique<CallbackFamily>(std::move(name), std::move(help), type, std::move(read)));
}

std::string Registry::Render() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  for (const auto& family : families_) family->Render(out);
  return out;
}

}  // namespace ids::metrics
