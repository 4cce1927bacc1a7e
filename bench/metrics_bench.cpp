// Update-path and exposition costs of the metrics module, each beside a trivial baseline in
// the same run. Allocations are counted by replacing the global operator new (kept out of line
// so the compiler does not pair inlined malloc/free calls with new/delete); the update
// paths that must not allocate fail the benchmark when they do.
#include "alloc_count.h"
#include "metrics/metrics.h"
#include "metrics/relay_metrics.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <new>
#include <string>

namespace {
// Counted per thread: the benchmark framework's own threads allocate while a multi-threaded
// benchmark runs.
thread_local uint64_t tAllocations = 0;
} // namespace

// The total is never reset, so a caller measures a stretch of code by subtracting two readings
// taken on the same thread, as AllocationGuard does with tAllocations.
uint64_t kestal::bench::ThreadAllocations() {
  return tAllocations;
}

// malloc(0) may return null without having failed, so a request for zero bytes asks for one and a
// null result means that memory ran out. The count goes up before the attempt.
[[gnu::noinline]] void* operator new(std::size_t n) {
  ++tAllocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) {
    return p;
  }
  throw std::bad_alloc();
}
// Array allocations go through the scalar operator, so they are counted once, there.
[[gnu::noinline]] void* operator new[](std::size_t n) {
  return ::operator new(n);
}
// Memory comes from malloc, so it has to go back through free. The counter stays untouched: it
// holds calls to new, not live blocks.
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace kestal::metrics {
namespace {

// AllocationGuard reports allocations per iteration and fails the benchmark when an update
// path that must not allocate does.
class AllocationGuard {
public:
  // The starting count is read here, so a benchmark declares its guard after its set-up and
  // directly before the loop. Since the counter is thread-local, each thread of a multi-threaded
  // run compares against its own start.
  AllocationGuard(benchmark::State& state, bool mustNotAllocate)
      : state_(state), mustNotAllocate_(mustNotAllocate), start_(tAllocations) {}
  ~AllocationGuard() {
    // The difference is taken before the counters map is touched, because inserting an entry there
    // allocates too.
    const uint64_t n = tAllocations - start_;
    // kAvgIterations divides by the iteration count: 3000 allocations over 1000 iterations show as
    // 3.
    state_.counters["allocs_per_iter"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kAvgIterations);
    if (mustNotAllocate_ && n != 0) {
      state_.SkipWithError("allocated on an update path");
    }
  }

private:
  benchmark::State& state_;
  bool mustNotAllocate_;
  uint64_t start_;
};

void BM_Baseline_AtomicIncrement(benchmark::State& state) {
  // Static, so that with two threads both update the same atomic and the run includes the
  // contention between them.
  static std::atomic<uint64_t> value{0};
  AllocationGuard guard(state, true);
  for (auto _ : state) {
    value.fetch_add(1, std::memory_order_relaxed);
  }
  benchmark::DoNotOptimize(value.load());
}
BENCHMARK(BM_Baseline_AtomicIncrement)->Threads(1)->Threads(2);

void BM_CounterInc(benchmark::State& state) {
  // Shared by the threads for the same reason as the atomic in the baseline.
  static Counter c("bench_total", "h");
  AllocationGuard guard(state, true);
  for (auto _ : state) {
    c.Inc();
  }
  benchmark::DoNotOptimize(c.Get());
}
BENCHMARK(BM_CounterInc)->Threads(1)->Threads(2);

void BM_CounterAdd(benchmark::State& state) {
  Counter c("bench_total", "h");
  AllocationGuard guard(state, true);
  for (auto _ : state) {
    c.Add(1200);
  }
  benchmark::DoNotOptimize(c.Get());
}
BENCHMARK(BM_CounterAdd);

void BM_GaugeSet(benchmark::State& state) {
  Gauge g("bench", "h");
  double v = 0;
  AllocationGuard guard(state, true);
  for (auto _ : state) {
    g.Set(v);
    // The value changes on each pass, so the gauge is not set to the same number over and over.
    v += 1;
  }
  benchmark::DoNotOptimize(g.Get());
}
BENCHMARK(BM_GaugeSet);

void BM_GaugeAdd(benchmark::State& state) {
  static Gauge g("bench", "h");
  AllocationGuard guard(state, true);
  for (auto _ : state) {
    g.Add(1);
  }
  benchmark::DoNotOptimize(g.Get());
}
BENCHMARK(BM_GaugeAdd)->Threads(1)->Threads(2);

void BM_CachedVectorMemberInc(benchmark::State& state) {
  CounterVec cv("bench_dropped_total", "h", {"reason"});
  // The label lookup happens once, out here. The loop then measures the bare update through the
  // reference, to be compared with the benchmark that looks the series up on each pass.
  Counter& member = cv.WithLabelValues({"buffer_full"});
  AllocationGuard guard(state, true);
  for (auto _ : state) {
    member.Inc();
  }
  benchmark::DoNotOptimize(member.Get());
}
BENCHMARK(BM_CachedVectorMemberInc);

void BM_WithLabelValues_Existing(benchmark::State& state) {
  CounterVec cv("bench_decisions_total", "h", {"component", "decision"});
  cv.WithLabelValues({"relay", "allowed"}).Inc(); // series exists; the key buffer has grown
  AllocationGuard guard(state, true);
  for (auto _ : state) {
    cv.WithLabelValues({"relay", "allowed"}).Inc();
  }
}
BENCHMARK(BM_WithLabelValues_Existing);

void BM_With_ExistingPrebuiltLabels(benchmark::State& state) {
  CounterVec cv("bench_http_total", "h", {"method", "path", "status"});
  const Labels labels{{"method", "GET"}, {"path", "/metrics"}, {"status", "200"}};
  // Creates the series before the guard starts counting. The label set is also built beforehand,
  // so neither cost reaches the loop.
  cv.With(labels).Inc();
  AllocationGuard guard(state, true);
  for (auto _ : state) {
    cv.With(labels).Inc();
  }
}
BENCHMARK(BM_With_ExistingPrebuiltLabels);

void BM_HistogramObserve(benchmark::State& state) {
  Histogram h("bench_seconds", "h", DefaultBuckets());
  double v = 0;
  AllocationGuard guard(state, true);
  for (auto _ : state) {
    h.Observe(v);
    // Sweeps the observations across a range: 0, 0.37, 0.74 and so on up to about 20.35, the first
    // value above 20, after which it starts again at 0.
    v = v > 20 ? 0 : v + 0.37;
  }
}
BENCHMARK(BM_HistogramObserve);

void BM_RecordHTTPRequest(benchmark::State& state) {
  auto m = NewWithRegistry("relay", nullptr);
  m->SetRoutedPaths({"/metrics"});
  // The first request for this combination runs outside the guard, so one-time work for a new
  // series is not charged to the update path.
  m->RecordHTTPRequest("GET", "/metrics", 200, 0.002);
  AllocationGuard guard(state, true);
  for (auto _ : state) {
    m->RecordHTTPRequest("GET", "/metrics", 200, 0.002);
  }
}
BENCHMARK(BM_RecordHTTPRequest);

// The relay's full metric set: 61 service families and 40 relay families, with the series a
// running relay typically has.
struct FullSet {
  // Declared first because the service set is built with its address, and members are destroyed in
  // reverse order, so the registry outlives both metric sets.
  MetricsRegistry registry{"relay"};
  std::unique_ptr<Metrics> service = NewWithRegistry("relay", &registry);
  RelayMetrics relay;
  FullSet() {
    (void)relay.RegisterMetrics(&registry);
    service->SetRoutedPaths({"/healthz", "/readyz", "/info", "/metrics"});
    // Five paths with three statuses give 15 recorded requests; "/nope" is deliberately absent
    // from the routed paths set above.
    for (const char* path : {"/healthz", "/readyz", "/info", "/metrics", "/nope"}) {
      for (int status : {200, 401, 404}) {
        service->RecordHTTPRequest("GET", path, status, 0.003);
      }
    }
    service->RecordRateLimitDecision("relay", true);
    service->RecordRateLimitDecision("relay", false);
    service->SetRateLimitTrackerSize("relay", 12);
    service->QuicDatagramsDroppedTotal.WithLabelValues({"buffer_full"}).Add(3);
    service->HeartbeatLatency.WithLabelValues({"relay", "success"}).Observe(0.04);
    service->CertificateExpiryDays.WithLabelValues({"relay"}).Set(89.5);
    service->QuicConnectionDuration.Observe(42);
    relay.RecordQUICHandshake(true);
    relay.UpdateRelayHealth();
  }
};

void BM_Exposition_FullSet(benchmark::State& state) {
  FullSet set;
  size_t bytes = 0;
  // Rendering may allocate, so the guard reports the count without failing the run.
  AllocationGuard guard(state, false);
  for (auto _ : state) {
    std::string text = set.registry.RenderPrometheus();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  // Written by hand as 61 + 40 rather than read from the registry, so it has to be changed
  // together with the number of families.
  state.counters["families"] = 101;
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Exposition_FullSet);

// Baseline for the exposition: copying a buffer of the same size.
void BM_Baseline_CopyExpositionSizedBuffer(benchmark::State& state) {
  FullSet set;
  const std::string source = set.registry.RenderPrometheus();
  AllocationGuard guard(state, false);
  for (auto _ : state) {
    // A new string on each pass includes the allocation of its buffer, as a render that returns a
    // string does.
    std::string copy = source;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(source.size() * state.iterations()));
}
BENCHMARK(BM_Baseline_CopyExpositionSizedBuffer);

} // namespace
} // namespace kestal::metrics
