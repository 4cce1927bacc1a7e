#pragma once

#include "common/error.h"
#include "common/sharded_count.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestal::metrics {

enum class MetricType { Counter, Gauge, Histogram };

// MetricTypeText returns "counter", "gauge" or "histogram".
std::string_view MetricTypeText(MetricType t);

// Labels is one label set: label name to label value, iterated in ascending byte order of the
// names (the order of series keys and label texts).
using Labels = std::map<std::string, std::string, std::less<>>;

struct HistogramBucket {
  double Bound = 0;
  uint64_t Count = 0;
};

struct HistogramSnapshot {
  std::string Name;
  std::string Help;
  // One bucket per bound in order, then one with Bound = +Inf.
  std::vector<HistogramBucket> Buckets;
  double Sum = 0;
  uint64_t Count = 0;
};

// MetricSnapshot is one flat sample: plain metrics have empty Labels. For histograms Value is
// the sum and Count the number of observations; Count is 0 for counters and gauges.
struct MetricSnapshot {
  std::string Name;
  MetricType Type = MetricType::Counter;
  double Value = 0;
  uint64_t Count = 0;
  metrics::Labels Labels;
};

// DefaultBuckets: 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10.
const std::vector<double>& DefaultBuckets();

// ValidateMetricName succeeds when name matches ^[a-zA-Z_][a-zA-Z0-9_]*$.
Status ValidateMetricName(std::string_view name);

// Metric is what a MetricsRegistry accepts: the six kinds below derive from it. Metrics are
// neither copied nor moved; the registry and vectors hand out references that stay valid for
// the metric's lifetime.
class Metric {
public:
  Metric(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}
  virtual ~Metric() = default;
  Metric(const Metric&) = delete;
  Metric& operator=(const Metric&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  virtual MetricType Type() const = 0;

private:
  std::string name_;
  std::string help_;
};

// Counter is a monotonically increasing count (wraps modulo 2^64). Adding is one atomic
// instruction on the calling thread's own cache line (see ShardedCount): safe and uncontended
// on the datagram path from every worker, no lock, no allocation. Get sums the cells.
class Counter final : public Metric {
public:
  // Throws std::invalid_argument (a programming error) when name is not a valid metric name.
  Counter(std::string name, std::string help);

  void Inc() { value_.Add(1); }
  void Add(uint64_t delta) { value_.Add(delta); }
  // AddFloat adds delta truncated toward zero; negative and NaN deltas add nothing, deltas
  // beyond the 64-bit range add the largest count.
  void AddFloat(double delta);
  uint64_t Get() const { return value_.Load(); }
  void Reset() { value_.Reset(); }
  MetricType Type() const override { return MetricType::Counter; }

private:
  ShardedCount value_;
};

// Gauge holds a double as its bit pattern in one atomic word; Add is a compare-and-swap loop.
class Gauge final : public Metric {
public:
  Gauge(std::string name, std::string help) : Metric(std::move(name), std::move(help)) {}

  void Set(double v);
  void Add(double delta);
  void Sub(double delta) { Add(-delta); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  double Get() const;
  void Reset() { bits_.store(0, std::memory_order_relaxed); }
  MetricType Type() const override { return MetricType::Gauge; }

private:
  std::atomic<uint64_t> bits_{0};
};

// Histogram records observations into cumulative buckets (one per bound, plus +Inf) under its
// own lock.
class Histogram final : public Metric {
public:
  Histogram(std::string name, std::string help, std::vector<double> buckets);

  void Observe(double v);
  HistogramSnapshot GetSnapshot() const;
  void Reset();
  const std::vector<double>& Buckets() const { return buckets_; }
  MetricType Type() const override { return MetricType::Histogram; }

  // AppendSamples renders the bucket, sum and count lines; labelText is inserted in the braces
  // when withLabels (a vector series), else the lines carry only le / no braces.
  void AppendSamples(std::string& out, bool withLabels, std::string_view labelText) const;
  // SumAndCount reads sum and count consistently.
  void SumAndCount(double& sum, uint64_t& count) const;

private:
  const std::vector<double> buckets_;
  // Bound texts are fixed at creation so rendering does not format them again.
  std::vector<std::string> boundTexts_;
  mutable std::shared_mutex mu_;
  std::vector<uint64_t> counts_; // buckets_.size() + 1 entries, the last one for +Inf
  double sum_ = 0;
  uint64_t count_ = 0;
};

std::unique_ptr<Counter> NewCounter(std::string name, std::string help);
std::unique_ptr<Gauge> NewGauge(std::string name, std::string help);
std::unique_ptr<Histogram> NewHistogram(std::string name, std::string help,
                                        std::vector<double> buckets);

} // namespace kestal::metrics
