/*
 * Keeps six tables of metric pointers, one for each kind, and turns them into exposition text or
 * flat snapshots. Every registration ends in insert, which takes the lock exclusively, while
 * rendering and snapshots share it, so scrapes can overlap but never see a table in mid-change.
 * The text is produced by appendLocked, which relies on its caller to hold the lock. The size of
 * each complete rendering made into a fresh buffer is remembered as a hint for the next one.
 */
#include "metrics/registry.h"

#include "metrics/exposition_text.h"

#include <cstdlib>
#include <cxxabi.h>
#include <mutex>
#include <stdexcept>
#include <typeinfo>

namespace kestal::metrics {

namespace {

// typeid on a reference to a polymorphic object yields the dynamic type, so the error names the
// real class. If demangling fails, the raw name is used.
std::string typeName(const Metric& m) {
  const char* mangled = typeid(m).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  // __cxa_demangle allocates with malloc, so the result goes to free once it has been copied; free
  // accepts null after a failure.
  std::free(demangled);
  return name;
}

void appendHeader(std::string& out, const Metric& m) {
  out += "# HELP ";
  out += m.Name();
  out += ' ';
  out += m.Help();
  out += "\n# TYPE ";
  out += m.Name();
  out += ' ';
  out += MetricTypeText(m.Type());
  out += '\n';
}

} // namespace

// A rejected duplicate leaves the table unchanged. The error reads, for example, "counter
// kestal_enrolls_total already registered".
template <class M>
Status MetricsRegistry::insert(Table<M>& table, const M* m, std::string_view kind) {
  std::unique_lock lock(mu_);
  if (table.names.contains(m->Name())) {
    return Fail(std::string(kind) + " " + m->Name() + " already registered");
  }
  // The set stores views, so the text behind Name() must stay in place for as long as the registry
  // is used.
  table.names.insert(m->Name());
  table.items.push_back(m);
  return {};
}

// Finds the concrete kind and forwards to its own function, so each table holds typed pointers and
// rendering needs no casts. The lock is left to insert, because the mutex is not recursive.
Status MetricsRegistry::Register(const Metric* metric) {
  if (metric == nullptr) {
    return {};
  }
  if (auto* c = dynamic_cast<const Counter*>(metric)) {
    return RegisterCounter(c);
  }
  if (auto* g = dynamic_cast<const Gauge*>(metric)) {
    return RegisterGauge(g);
  }
  if (auto* h = dynamic_cast<const Histogram*>(metric)) {
    return RegisterHistogram(h);
  }
  if (auto* cv = dynamic_cast<const CounterVec*>(metric)) {
    return RegisterCounterVec(cv);
  }
  if (auto* gv = dynamic_cast<const GaugeVec*>(metric)) {
    return RegisterGaugeVec(gv);
  }
  if (auto* hv = dynamic_cast<const HistogramVec*>(metric)) {
    return RegisterHistogramVec(hv);
  }
  return Fail("unsupported metric type " + typeName(*metric));
}

// A null pointer given to a kind-specific operation is treated like Register(nullptr).
Status MetricsRegistry::RegisterCounter(const Counter* c) {
  return c == nullptr ? Status{} : insert(counters_, c, "counter");
}
Status MetricsRegistry::RegisterGauge(const Gauge* g) {
  return g == nullptr ? Status{} : insert(gauges_, g, "gauge");
}
Status MetricsRegistry::RegisterHistogram(const Histogram* h) {
  return h == nullptr ? Status{} : insert(histograms_, h, "histogram");
}
Status MetricsRegistry::RegisterCounterVec(const CounterVec* cv) {
  return cv == nullptr ? Status{} : insert(counterVecs_, cv, "counterVec");
}
Status MetricsRegistry::RegisterGaugeVec(const GaugeVec* gv) {
  return gv == nullptr ? Status{} : insert(gaugeVecs_, gv, "gaugeVec");
}
Status MetricsRegistry::RegisterHistogramVec(const HistogramVec* hv) {
  return hv == nullptr ? Status{} : insert(histogramVecs_, hv, "histogramVec");
}

// Null passes, since Register accepts it. When MustRegister throws part way through its list, the
// metrics before the failing one stay registered.
void MetricsRegistry::mustRegisterOne(const Metric* m) {
  if (auto st = Register(m); !st) {
    throw std::logic_error(st.error().Message());
  }
}

// Needs mu_ held by the caller, shared being enough. It must not lock by itself, because locking a
// shared_mutex twice in one thread is undefined.
void MetricsRegistry::appendLocked(std::string& out) const {
  for (const Counter* c : counters_.items) {
    appendHeader(out, *c);
    out += c->Name();
    out += ' ';
    // The conversion to double is exact up to 2^53; larger counts are rounded.
    AppendFixed(out, static_cast<double>(c->Get()), 0);
    // The first newline ends the value line and the second leaves a blank line between families.
    out += "\n\n";
  }
  for (const Gauge* g : gauges_.items) {
    appendHeader(out, *g);
    out += g->Name();
    out += ' ';
    AppendShortest(out, g->Get());
    out += "\n\n";
  }
  for (const Histogram* h : histograms_.items) {
    appendHeader(out, *h);
    h->AppendSamples(out, false, {});
    out += '\n';
  }
  for (const CounterVec* cv : counterVecs_.items) {
    appendHeader(out, *cv);
    cv->AppendSamples(out);
    out += '\n';
  }
  for (const GaugeVec* gv : gaugeVecs_.items) {
    appendHeader(out, *gv);
    gv->AppendSamples(out);
    out += '\n';
  }
  for (const HistogramVec* hv : histogramVecs_.items) {
    appendHeader(out, *hv);
    hv->AppendSamples(out);
    out += '\n';
  }
}

void MetricsRegistry::AppendPrometheus(std::string& out) const {
  std::shared_lock lock(mu_);
  appendLocked(out);
}

std::string MetricsRegistry::RenderPrometheus() const {
  std::string out;
  // Reserves the last size plus room for growth: 1024 bytes at first, and 21024 after a rendering
  // of 20000. Relaxed ordering is enough because a stale hint costs no more than a reallocation.
  out.reserve(lastSize_.load(std::memory_order_relaxed) + 1024);
  AppendPrometheus(out);
  lastSize_.store(out.size(), std::memory_order_relaxed);
  return out;
}

// The callback must not register, render or take snapshots on this registry, since its thread
// already holds the lock. Its status is returned unchanged.
Status MetricsRegistry::WritePrometheus(const WriteFunc& write) const {
  std::string out;
  out.reserve(lastSize_.load(std::memory_order_relaxed) + 1024);
  // The lock is held until the write returns, so the scraper sees one consistent set of
  // families and registration waits for it.
  std::shared_lock lock(mu_);
  appendLocked(out);
  lastSize_.store(out.size(), std::memory_order_relaxed);
  return write(out);
}

std::vector<MetricSnapshot> MetricsRegistry::GetAllMetrics() const {
  std::vector<MetricSnapshot> out;
  std::shared_lock lock(mu_);
  for (const Counter* c : counters_.items) {
    out.push_back(
        MetricSnapshot{c->Name(), MetricType::Counter, static_cast<double>(c->Get()), 0, {}});
  }
  for (const Gauge* g : gauges_.items) {
    out.push_back(MetricSnapshot{g->Name(), MetricType::Gauge, g->Get(), 0, {}});
  }
  for (const Histogram* h : histograms_.items) {
    double sum = 0;
    uint64_t count = 0;
    h->SumAndCount(sum, count);
    // A histogram puts its sum in the value field and its number of observations in the count
    // field: 0.25 and 0.5 give 0.75 and 2.
    out.push_back(MetricSnapshot{h->Name(), MetricType::Histogram, sum, count, {}});
  }
  for (const CounterVec* cv : counterVecs_.items) {
    cv->AppendSnapshots(out);
  }
  for (const GaugeVec* gv : gaugeVecs_.items) {
    gv->AppendSnapshots(out);
  }
  for (const HistogramVec* hv : histogramVecs_.items) {
    hv->AppendSnapshots(out);
  }
  return out;
}

std::unique_ptr<MetricsRegistry> NewMetricsRegistry(std::string service) {
  return std::make_unique<MetricsRegistry>(std::move(service));
}

// Unlike appendHeader, this and FormatType add no newline, so the caller ends the line.
std::string FormatHelp(std::string_view name, std::string_view help) {
  std::string s("# HELP ");
  s.append(name).append(" ").append(help);
  return s;
}

std::string FormatType(std::string_view name, MetricType type) {
  std::string s("# TYPE ");
  s.append(name).append(" ").append(MetricTypeText(type));
  return s;
}

} // namespace kestal::metrics
