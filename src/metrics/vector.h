#pragma once

#include "common/strings.h"
#include "metrics/metric.h"

#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestal::metrics {

namespace detail {

using kestal::StringHash;

// RenderLabelText writes name="value" pairs in label-set order joined by ",", escaping
// backslash, double quote and line feed in the values.
std::string RenderLabelText(const Labels& labels);

template <class M> struct Series {
  template <class... Args>
  explicit Series(Labels l, Args&&... args)
      : labels(std::move(l)), labelText(RenderLabelText(labels)),
        metric(std::forward<Args>(args)...) {}

  const Labels labels;
  const std::string labelText; // rendered once; exposition copies it as it is
  M metric;
};

// SeriesTable maps series keys to members. Lookups of existing series take the shared lock and
// do not allocate; a new series is created under the exclusive lock after a second lookup.
// Members are never removed, so references handed out stay valid for the table's lifetime.
template <class M> class SeriesTable {
public:
  M* Find(std::string_view key) const {
    std::shared_lock lock(mu_);
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->metric;
  }

  // GetOrCreate returns the member for key; makeLabels() gives the label set and args construct
  // the member, both used only when the series is new.
  template <class MakeLabels, class... Args>
  M& GetOrCreate(std::string_view key, MakeLabels&& makeLabels, Args&&... args) {
    if (M* m = Find(key)) {
      return *m;
    }
    std::unique_lock lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      return it->second->metric;
    }
    auto series = std::make_unique<Series<M>>(makeLabels(), std::forward<Args>(args)...);
    Series<M>* raw = series.get();
    order_.push_back(std::move(series));
    index_.emplace(std::string(key), raw);
    return raw->metric;
  }

  // ForEach visits the series in creation order under the shared lock.
  template <class F> void ForEach(F&& f) const {
    std::shared_lock lock(mu_);
    for (const auto& s : order_) {
      f(*s);
    }
  }

  size_t Size() const {
    std::shared_lock lock(mu_);
    return order_.size();
  }

private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Series<M>*, StringHash, std::equal_to<>> index_;
  std::vector<std::unique_ptr<Series<M>>> order_;
};

// Family is the common part of the three vector kinds: label names and series keys.
class Family : public Metric {
public:
  const std::vector<std::string>& LabelNames() const { return labelNames_; }

protected:
  Family(std::string name, std::string help, std::vector<std::string> labelNames);

  // KeyOf builds the series key of a label set in the calling thread's scratch buffer; the view
  // is valid until the thread's next key is built. The key encodes each name and value with
  // its length, so label values containing separators cannot make two sets collide.
  static std::string_view KeyOf(const Labels& labels);
  // KeyOfValues pairs LabelNames()[i] with values[i]; kindName prefixes the count error.
  std::string_view KeyOfValues(std::span<const std::string_view> values,
                               std::string_view kindName) const;
  Labels LabelsOfValues(std::span<const std::string_view> values) const;

private:
  std::vector<std::string> labelNames_;
  // Indices into labelNames_ in ascending name order; for a repeated name only its last
  // position is kept, as a label set built from the pairs would keep it.
  std::vector<size_t> keyOrder_;
};

} // namespace detail

// CounterVec is a family of counters, one per label set.
class CounterVec final : public detail::Family {
public:
  CounterVec(std::string name, std::string help, std::vector<std::string> labelNames);

  // With returns the member for the label set, creating it on first use. The returned
  // reference stays valid for the vector's lifetime: callers on hot paths keep it.
  Counter& With(const Labels& labels);
  // WithLabelValues pairs the declared label names with values; a count mismatch throws
  // std::invalid_argument (a programming error).
  Counter& WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
  }
  Counter& WithLabelValues(std::span<const std::string_view> values);

  void Inc(const Labels& labels) { With(labels).Inc(); }
  void Add(const Labels& labels, uint64_t delta) { With(labels).Add(delta); }
  // Get returns the member's count or 0; it never creates a series.
  uint64_t Get(const Labels& labels) const;
  size_t SeriesCount() const { return series_.Size(); }
  MetricType Type() const override { return MetricType::Counter; }

  void AppendSamples(std::string& out) const;
  void AppendSnapshots(std::vector<MetricSnapshot>& out) const;

private:
  detail::SeriesTable<Counter> series_;
};

// GaugeVec is a family of gauges, one per label set.
class GaugeVec final : public detail::Family {
public:
  GaugeVec(std::string name, std::string help, std::vector<std::string> labelNames);

  Gauge& With(const Labels& labels);
  Gauge& WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
  }
  Gauge& WithLabelValues(std::span<const std::string_view> values);

  void Set(const Labels& labels, double v) { With(labels).Set(v); }
  void Add(const Labels& labels, double d) { With(labels).Add(d); }
  void Sub(const Labels& labels, double d) { With(labels).Add(-d); }
  // Get returns the member's value or 0.0; it never creates a series.
  double Get(const Labels& labels) const;
  size_t SeriesCount() const { return series_.Size(); }
  MetricType Type() const override { return MetricType::Gauge; }

  void AppendSamples(std::string& out) const;
  void AppendSnapshots(std::vector<MetricSnapshot>& out) const;

private:
  detail::SeriesTable<Gauge> series_;
};

// HistogramVec is a family of histograms sharing one bound list (the default list when the
// family is created with none).
class HistogramVec final : public detail::Family {
public:
  HistogramVec(std::string name, std::string help, std::vector<std::string> labelNames,
               std::vector<double> buckets);

  Histogram& With(const Labels& labels);
  Histogram& WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
  }
  Histogram& WithLabelValues(std::span<const std::string_view> values);

  void Observe(const Labels& labels, double v) { With(labels).Observe(v); }
  // Find returns the member for the label set or nullptr; it never creates a series.
  const Histogram* Find(const Labels& labels) const;
  const std::vector<double>& Buckets() const { return buckets_; }
  size_t SeriesCount() const { return series_.Size(); }
  MetricType Type() const override { return MetricType::Histogram; }

  void AppendSamples(std::string& out) const;
  void AppendSnapshots(std::vector<MetricSnapshot>& out) const;

private:
  const std::vector<double> buckets_;
  detail::SeriesTable<Histogram> series_;
};

std::unique_ptr<CounterVec> NewCounterVec(std::string name, std::string help,
                                          std::vector<std::string> labelNames);
std::unique_ptr<GaugeVec> NewGaugeVec(std::string name, std::string help,
                                      std::vector<std::string> labelNames);
std::unique_ptr<HistogramVec> NewHistogramVec(std::string name, std::string help,
                                              std::vector<std::string> labelNames,
                                              std::vector<double> buckets);

} // namespace kestal::metrics
