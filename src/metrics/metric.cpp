#include "metrics/metric.h"

#include "common/strings.h"
#include "metrics/exposition_text.h"

#include <bit>
#include <limits>
#include <mutex>
#include <stdexcept>

namespace kestal::metrics {

std::string_view MetricTypeText(MetricType t) {
  switch (t) {
  case MetricType::Counter:
    return "counter";
  case MetricType::Gauge:
    return "gauge";
  case MetricType::Histogram:
    return "histogram";
  }
  return "unknown";
}

const std::vector<double>& DefaultBuckets() {
  static const std::vector<double> buckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return buckets;
}

Status ValidateMetricName(std::string_view name) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  bool ok = !name.empty() && letter(name.front());
  for (size_t i = 1; ok && i < name.size(); ++i) {
    ok = letter(name[i]) || (name[i] >= '0' && name[i] <= '9');
  }
  if (!ok) {
    return Fail("invalid metric name " + Quote(name) + ": must match [a-zA-Z_][a-zA-Z0-9_]*");
  }
  return {};
}

Counter::Counter(std::string name, std::string help) : Metric(std::move(name), std::move(help)) {
  if (auto st = ValidateMetricName(Name()); !st) {
    throw std::invalid_argument(st.error().Message());
  }
}

void Counter::AddFloat(double delta) {
  // Converting a negative, NaN or out-of-range double to an unsigned integer is undefined, so
  // those are mapped explicitly.
  if (!(delta >= 1)) {
    return;
  }
  constexpr double kTwo64 = 18446744073709551616.0;
  Add(delta >= kTwo64 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(delta));
}

void Gauge::Set(double v) {
  bits_.store(std::bit_cast<uint64_t>(v), std::memory_order_relaxed);
}

void Gauge::Add(double delta) {
  uint64_t old = bits_.load(std::memory_order_relaxed);
  while (!bits_.compare_exchange_weak(old,
                                      std::bit_cast<uint64_t>(std::bit_cast<double>(old) + delta),
                                      std::memory_order_relaxed)) {
  }
}

double Gauge::Get() const {
  return std::bit_cast<double>(bits_.load(std::memory_order_relaxed));
}

Histogram::Histogram(std::string name, std::string help, std::vector<double> buckets)
    : Metric(std::move(name), std::move(help)), buckets_(std::move(buckets)),
      counts_(buckets_.size() + 1, 0) {
  boundTexts_.reserve(buckets_.size() + 1);
  for (double b : buckets_) {
    boundTexts_.push_back(BoundText(b));
  }
  boundTexts_.emplace_back("+Inf");
}

void Histogram::Observe(double v) {
  std::unique_lock lock(mu_);
  sum_ += v;
  ++count_;
  // Every bound is tested (no early exit) so that the counts stay cumulative whatever order
  // the bounds were given in.
  for (size_t i = 0; i < buckets_.size(); ++i) {
    if (v <= buckets_[i]) {
      ++counts_[i];
    }
  }
  ++counts_.back();
}

HistogramSnapshot Histogram::GetSnapshot() const {
  HistogramSnapshot snap;
  snap.Name = Name();
  snap.Help = Help();
  snap.Buckets.reserve(buckets_.size() + 1);
  std::shared_lock lock(mu_);
  for (size_t i = 0; i < buckets_.size(); ++i) {
    snap.Buckets.push_back({buckets_[i], counts_[i]});
  }
  snap.Buckets.push_back({std::numeric_limits<double>::infinity(), counts_.back()});
  snap.Sum = sum_;
  snap.Count = count_;
  return snap;
}

void Histogram::Reset() {
  std::unique_lock lock(mu_);
  std::fill(counts_.begin(), counts_.end(), 0);
  sum_ = 0;
  count_ = 0;
}

void Histogram::SumAndCount(double& sum, uint64_t& count) const {
  std::shared_lock lock(mu_);
  sum = sum_;
  count = count_;
}

void Histogram::AppendSamples(std::string& out, bool withLabels, std::string_view labelText) const {
  const std::string& name = Name();
  std::shared_lock lock(mu_);
  for (size_t i = 0; i < counts_.size(); ++i) {
    out += name;
    out += "_bucket{";
    if (withLabels) {
      out += labelText;
      out += ',';
    }
    out += "le=\"";
    out += boundTexts_[i];
    out += "\"} ";
    AppendUint(out, counts_[i]);
    out += '\n';
  }
  out += name;
  out += "_sum";
  if (withLabels) {
    out += '{';
    out += labelText;
    out += '}';
  }
  out += ' ';
  AppendFixed(out, sum_, 4);
  out += '\n';
  out += name;
  out += "_count";
  if (withLabels) {
    out += '{';
    out += labelText;
    out += '}';
  }
  out += ' ';
  AppendUint(out, count_);
  out += '\n';
}

std::unique_ptr<Counter> NewCounter(std::string name, std::string help) {
  return std::make_unique<Counter>(std::move(name), std::move(help));
}

std::unique_ptr<Gauge> NewGauge(std::string name, std::string help) {
  return std::make_unique<Gauge>(std::move(name), std::move(help));
}

std::unique_ptr<Histogram> NewHistogram(std::string name, std::string help,
                                        std::vector<double> buckets) {
  return std::make_unique<Histogram>(std::move(name), std::move(help), std::move(buckets));
}

} // namespace kestal::metrics
