#include "metrics/vector.h"

#include "common/strings.h"
#include "metrics/exposition_text.h"

#include <algorithm>
#include <fmt/format.h>
#include <numeric>
#include <stdexcept>

namespace kestal::metrics {

namespace detail {

namespace {

// The key buffer is reused by every lookup on a thread, so looking up an existing series does
// not allocate once the buffer has grown to the longest key.
std::string& keyScratch() {
  thread_local std::string buf;
  buf.clear();
  return buf;
}

void appendKeyPart(std::string& key, std::string_view name, std::string_view value) {
  AppendUint(key, name.size());
  key += ':';
  key += name;
  AppendUint(key, value.size());
  key += ':';
  key += value;
}

} // namespace

std::string RenderLabelText(const Labels& labels) {
  std::string text;
  bool first = true;
  for (const auto& [name, value] : labels) {
    if (!first) {
      text += ',';
    }
    first = false;
    text += name;
    text += "=\"";
    AppendLabelValue(text, value);
    text += '"';
  }
  return text;
}

Family::Family(std::string name, std::string help, std::vector<std::string> labelNames)
    : Metric(std::move(name), std::move(help)), labelNames_(std::move(labelNames)) {
  std::vector<size_t> idx(labelNames_.size());
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(),
                   [&](size_t a, size_t b) { return labelNames_[a] < labelNames_[b]; });
  for (size_t i = 0; i < idx.size(); ++i) {
    if (i + 1 < idx.size() && labelNames_[idx[i]] == labelNames_[idx[i + 1]]) {
      continue; // a later position with the same name wins
    }
    keyOrder_.push_back(idx[i]);
  }
}

std::string_view Family::KeyOf(const Labels& labels) {
  std::string& key = keyScratch();
  for (const auto& [name, value] : labels) {
    appendKeyPart(key, name, value);
  }
  return key;
}

std::string_view Family::KeyOfValues(std::span<const std::string_view> values,
                                     std::string_view kindName) const {
  if (values.size() != labelNames_.size()) {
    throw std::invalid_argument(fmt::format("{} {}: expected {} label values, got {}", kindName,
                                            Quote(Name()), labelNames_.size(), values.size()));
  }
  std::string& key = keyScratch();
  for (size_t i : keyOrder_) {
    appendKeyPart(key, labelNames_[i], values[i]);
  }
  return key;
}

Labels Family::LabelsOfValues(std::span<const std::string_view> values) const {
  Labels labels;
  for (size_t i : keyOrder_) {
    labels.emplace(labelNames_[i], values[i]);
  }
  return labels;
}

} // namespace detail

namespace {

template <class M>
void appendSeriesLine(std::string& out, const std::string& name, const detail::Series<M>& s) {
  out += name;
  out += '{';
  out += s.labelText;
  out += "} ";
}

} // namespace

// CounterVec

CounterVec::CounterVec(std::string name, std::string help, std::vector<std::string> labelNames)
    : Family(std::move(name), std::move(help), std::move(labelNames)) {}

Counter& CounterVec::With(const Labels& labels) {
  return series_.GetOrCreate(
      KeyOf(labels), [&] { return labels; }, Name(), Help());
}

Counter& CounterVec::WithLabelValues(std::span<const std::string_view> values) {
  return series_.GetOrCreate(
      KeyOfValues(values, "CounterVec"), [&] { return LabelsOfValues(values); }, Name(), Help());
}

uint64_t CounterVec::Get(const Labels& labels) const {
  const Counter* c = series_.Find(KeyOf(labels));
  return c == nullptr ? 0 : c->Get();
}

void CounterVec::AppendSamples(std::string& out) const {
  series_.ForEach([&](const detail::Series<Counter>& s) {
    appendSeriesLine(out, Name(), s);
    AppendFixed(out, static_cast<double>(s.metric.Get()), 0);
    out += '\n';
  });
}

void CounterVec::AppendSnapshots(std::vector<MetricSnapshot>& out) const {
  series_.ForEach([&](const detail::Series<Counter>& s) {
    out.push_back(MetricSnapshot{Name(), MetricType::Counter, static_cast<double>(s.metric.Get()),
                                 0, s.labels});
  });
}

// GaugeVec

GaugeVec::GaugeVec(std::string name, std::string help, std::vector<std::string> labelNames)
    : Family(std::move(name), std::move(help), std::move(labelNames)) {}

Gauge& GaugeVec::With(const Labels& labels) {
  return series_.GetOrCreate(
      KeyOf(labels), [&] { return labels; }, Name(), Help());
}

Gauge& GaugeVec::WithLabelValues(std::span<const std::string_view> values) {
  return series_.GetOrCreate(
      KeyOfValues(values, "GaugeVec"), [&] { return LabelsOfValues(values); }, Name(), Help());
}

double GaugeVec::Get(const Labels& labels) const {
  const Gauge* g = series_.Find(KeyOf(labels));
  return g == nullptr ? 0.0 : g->Get();
}

void GaugeVec::AppendSamples(std::string& out) const {
  series_.ForEach([&](const detail::Series<Gauge>& s) {
    appendSeriesLine(out, Name(), s);
    AppendShortest(out, s.metric.Get());
    out += '\n';
  });
}

void GaugeVec::AppendSnapshots(std::vector<MetricSnapshot>& out) const {
  series_.ForEach([&](const detail::Series<Gauge>& s) {
    out.push_back(MetricSnapshot{Name(), MetricType::Gauge, s.metric.Get(), 0, s.labels});
  });
}

// HistogramVec

HistogramVec::HistogramVec(std::string name, std::string help, std::vector<std::string> labelNames,
                           std::vector<double> buckets)
    : Family(std::move(name), std::move(help), std::move(labelNames)),
      buckets_(buckets.empty() ? DefaultBuckets() : std::move(buckets)) {}

Histogram& HistogramVec::With(const Labels& labels) {
  return series_.GetOrCreate(
      KeyOf(labels), [&] { return labels; }, Name(), Help(), buckets_);
}

Histogram& HistogramVec::WithLabelValues(std::span<const std::string_view> values) {
  return series_.GetOrCreate(
      KeyOfValues(values, "HistogramVec"), [&] { return LabelsOfValues(values); }, Name(), Help(),
      buckets_);
}

const Histogram* HistogramVec::Find(const Labels& labels) const {
  return series_.Find(KeyOf(labels));
}

void HistogramVec::AppendSamples(std::string& out) const {
  series_.ForEach(
      [&](const detail::Series<Histogram>& s) { s.metric.AppendSamples(out, true, s.labelText); });
}

void HistogramVec::AppendSnapshots(std::vector<MetricSnapshot>& out) const {
  series_.ForEach([&](const detail::Series<Histogram>& s) {
    double sum = 0;
    uint64_t count = 0;
    s.metric.SumAndCount(sum, count);
    out.push_back(MetricSnapshot{Name(), MetricType::Histogram, sum, count, s.labels});
  });
}

std::unique_ptr<CounterVec> NewCounterVec(std::string name, std::string help,
                                          std::vector<std::string> labelNames) {
  return std::make_unique<CounterVec>(std::move(name), std::move(help), std::move(labelNames));
}

std::unique_ptr<GaugeVec> NewGaugeVec(std::string name, std::string help,
                                      std::vector<std::string> labelNames) {
  return std::make_unique<GaugeVec>(std::move(name), std::move(help), std::move(labelNames));
}

std::unique_ptr<HistogramVec> NewHistogramVec(std::string name, std::string help,
                                              std::vector<std::string> labelNames,
                                              std::vector<double> buckets) {
  return std::make_unique<HistogramVec>(std::move(name), std::move(help), std::move(labelNames),
                                        std::move(buckets));
}

} // namespace kestal::metrics
