#pragma once

#include "common/error.h"
#include "metrics/metric.h"
#include "metrics/vector.h"

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kestal::metrics {

// WriteFunc receives the whole exposition text in one call and reports the write's outcome.
using WriteFunc = std::function<Status(std::string_view)>;

// MetricsRegistry holds metrics by name (unique within each kind) and renders them. It holds
// non-owning pointers: a registered metric must outlive the registry's use of it; metrics are
// never unregistered.
class MetricsRegistry {
public:
  explicit MetricsRegistry(std::string service) : service_(std::move(service)) {}
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  // Register dispatches on the metric's kind; nullptr succeeds and changes nothing; a kind
  // other than the six fails with "unsupported metric type <type>".
  Status Register(const Metric* metric);
  Status RegisterCounter(const Counter* c);
  Status RegisterGauge(const Gauge* g);
  Status RegisterHistogram(const Histogram* h);
  Status RegisterCounterVec(const CounterVec* cv);
  Status RegisterGaugeVec(const GaugeVec* gv);
  Status RegisterHistogramVec(const HistogramVec* hv);

  // MustRegister registers in order; the first error throws std::logic_error (a programming
  // error) carrying that error's text.
  template <class... M> void MustRegister(const M*... metrics) { (mustRegisterOne(metrics), ...); }

  const std::string& Service() const { return service_; }

  // WritePrometheus renders every family (counters, gauges, histograms, then the counter,
  // gauge and histogram vectors, each kind in registration order) and passes the complete
  // text to write in a single call, holding the shared lock until write returns.
  Status WritePrometheus(const WriteFunc& write) const;
  // AppendPrometheus appends the same text to out (no write step).
  void AppendPrometheus(std::string& out) const;
  std::string RenderPrometheus() const;

  // GetAllMetrics returns flat snapshots in the same kind order as the exposition.
  std::vector<MetricSnapshot> GetAllMetrics() const;

private:
  template <class M> struct Table {
    std::vector<const M*> items; // registration order
    std::unordered_set<std::string_view> names;
  };
  template <class M> Status insert(Table<M>& table, const M* m, std::string_view kind);
  void mustRegisterOne(const Metric* m);
  void appendLocked(std::string& out) const;

  const std::string service_;
  mutable std::shared_mutex mu_;
  Table<Counter> counters_;
  Table<Gauge> gauges_;
  Table<Histogram> histograms_;
  Table<CounterVec> counterVecs_;
  Table<GaugeVec> gaugeVecs_;
  Table<HistogramVec> histogramVecs_;
  // Size of the last rendering, so the next buffer is reserved once.
  mutable std::atomic<size_t> lastSize_{0};
};

std::unique_ptr<MetricsRegistry> NewMetricsRegistry(std::string service);

// FormatHelp returns "# HELP <name> <help>"; FormatType "# TYPE <name> <type>".
std::string FormatHelp(std::string_view name, std::string_view help);
std::string FormatType(std::string_view name, MetricType type);

} // namespace kestal::metrics
