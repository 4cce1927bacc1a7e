/*
 * Exercises the metrics registry from registration through text rendering to flat snapshots. Tests
 * build metric objects as locals, register their addresses and compare the output with exact
 * expected text, so a change in number format, spacing or block order shows up here. The registry
 * reads the registered objects at render time: a value changed after registration still appears in
 * the next rendering. Most text checks go through one helper that also compares the two ways of
 * rendering. The last test runs registration, updates and rendering in parallel.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kestal::metrics {
namespace {

// Collects what the registry writes and counts the calls, so a test can check both the text and
// how it was delivered.
class RecordingWriter {
public:
  WriteFunc Func() {
    // The function captures this, so the writer must outlive any use of it. An empty Status means
    // success.
    return [this](std::string_view data) -> Status {
      ++writes;
      text.append(data);
      return {};
    };
  }
  int writes = 0;
  std::string text;
};

// Renders through the writer and again through RenderPrometheus, and expects equal text. That
// holds only while no other thread changes the metrics between the two renderings. The checks are
// EXPECT rather than ASSERT because ASSERT macros need a function that returns void.
std::string render(const MetricsRegistry& r) {
  RecordingWriter w;
  EXPECT_TRUE(r.WritePrometheus(w.Func()));
  // The whole exposition arrives in a single write. This holds for an empty registry too, where
  // the one write carries an empty string.
  EXPECT_EQ(w.writes, 1);
  EXPECT_EQ(w.text, r.RenderPrometheus());
  return w.text;
}

TEST(Registry, EmptyRendersNothing) {
  MetricsRegistry r("relay");
  EXPECT_EQ(r.Service(), "relay");
  EXPECT_EQ(render(r), "");
  EXPECT_TRUE(r.GetAllMetrics().empty());
}

TEST(Registry, PlainKindsGolden) {
  MetricsRegistry r("relay");
  Counter c("requests_total", "Total requests.");
  c.Add(3);
  Gauge big("big", "A big gauge.");
  // The three gauges cover both number forms: 1000000 prints as 1e+06 and 0.00001 as 1e-05, while
  // 0.000125 keeps plain decimals.
  big.Set(1000000);
  Gauge tiny("tiny", "A tiny gauge.");
  tiny.Set(0.00001);
  Gauge plain("plain", "Plain decimals.");
  plain.Set(0.000125);
  Histogram h("lat_seconds", "Latency.", {1, 5});
  // Bucket counts are cumulative: 0.5 falls under bound 1, 3.0 under 5 and 7.0 only under +Inf,
  // giving 1, 2, 3. The sum is 10.5, printed with four decimals.
  for (double v : {0.5, 3.0, 7.0}) {
    h.Observe(v);
  }
  r.MustRegister(&c, &big, &tiny, &plain, &h);
  // A blank line closes each block, including the last one.
  EXPECT_EQ(render(r), "# HELP requests_total Total requests.\n"
                       "# TYPE requests_total counter\n"
                       "requests_total 3\n"
                       "\n"
                       "# HELP big A big gauge.\n"
                       "# TYPE big gauge\n"
                       "big 1e+06\n"
                       "\n"
                       "# HELP tiny A tiny gauge.\n"
                       "# TYPE tiny gauge\n"
                       "tiny 1e-05\n"
                       "\n"
                       "# HELP plain Plain decimals.\n"
                       "# TYPE plain gauge\n"
                       "plain 0.000125\n"
                       "\n"
                       "# HELP lat_seconds Latency.\n"
                       "# TYPE lat_seconds histogram\n"
                       "lat_seconds_bucket{le=\"1\"} 1\n"
                       "lat_seconds_bucket{le=\"5\"} 2\n"
                       "lat_seconds_bucket{le=\"+Inf\"} 3\n"
                       "lat_seconds_sum 10.5000\n"
                       "lat_seconds_count 3\n"
                       "\n");
}

TEST(Registry, VectorKindsGolden) {
  MetricsRegistry r("relay");
  // A vector without series still renders its HELP and TYPE lines.
  CounterVec empty("empty_total", "No series.", {"k"});
  CounterVec cv("http_total", "Requests.", {"method", "path"});
  // The value holds a quote, a newline and a backslash, the three characters that must be escaped
  // in a label value.
  cv.WithLabelValues({"GET", "/a\"b\nc\\"}).Add(2);
  // With accepts a label set that lacks the declared names. The empty set becomes a series of its
  // own, rendered with empty braces.
  cv.With({}).Inc();
  GaugeVec gv("size", "Sizes.", {"component"});
  gv.WithLabelValues({"relay"}).Set(1.5);
  gv.WithLabelValues({"other"}).Set(-std::numeric_limits<double>::infinity());
  HistogramVec hv("dur_seconds", "Durations.", {"status"}, {0.1, 1e301});
  // An observation equal to a bound counts in that bucket, so le="0.1" shows 1. The value 2 in the
  // next series lies above the bound and leaves that bucket at 0.
  hv.WithLabelValues({"ok"}).Observe(0.1);
  hv.With({}).Observe(2);
  // Kind order is fixed whatever the registration order.
  r.MustRegister(&hv, &gv, &empty, &cv);
  // Counter vectors come first, then gauge vectors, then histogram vectors. Within a kind,
  // registration order holds (empty before cv), and series keep the order in which they were
  // created: relay stays ahead of other.
  EXPECT_EQ(render(r), "# HELP empty_total No series.\n"
                       "# TYPE empty_total counter\n"
                       "\n"
                       "# HELP http_total Requests.\n"
                       "# TYPE http_total counter\n"
                       "http_total{method=\"GET\",path=\"/a\\\"b\\nc\\\\\"} 2\n"
                       "http_total{} 1\n"
                       "\n"
                       "# HELP size Sizes.\n"
                       "# TYPE size gauge\n"
                       "size{component=\"relay\"} 1.5\n"
                       "size{component=\"other\"} -Inf\n"
                       "\n"
                       "# HELP dur_seconds Durations.\n"
                       "# TYPE dur_seconds histogram\n"
                       "dur_seconds_bucket{status=\"ok\",le=\"0.1\"} 1\n"
                       "dur_seconds_bucket{status=\"ok\",le=\"+Inf\"} 1\n"
                       "dur_seconds_bucket{status=\"ok\",le=\"+Inf\"} 1\n"
                       "dur_seconds_sum{status=\"ok\"} 0.1000\n"
                       "dur_seconds_count{status=\"ok\"} 1\n"
                       "dur_seconds_bucket{,le=\"0.1\"} 0\n"
                       "dur_seconds_bucket{,le=\"+Inf\"} 1\n"
                       "dur_seconds_bucket{,le=\"+Inf\"} 1\n"
                       "dur_seconds_sum{} 2.0000\n"
                       "dur_seconds_count{} 1\n"
                       "\n");
}

TEST(Registry, LabelTextIsSortedByName) {
  MetricsRegistry r("relay");
  CounterVec cv("c", "h", {"zeta", "alpha", "mid"});
  // Values pair with names in declared order (zeta=z, alpha=a, mid=m); sorting by name affects the
  // rendered text, not the pairing.
  cv.WithLabelValues({"z", "a", "m"}).Inc();
  r.MustRegister(&cv);
  EXPECT_NE(render(r).find("c{alpha=\"a\",mid=\"m\",zeta=\"z\"} 1\n"), std::string::npos);
}

TEST(Registry, GetOnMissingSeriesDoesNotShowInRendering) {
  MetricsRegistry r("relay");
  CounterVec cv("c", "h", {"k"});
  r.MustRegister(&cv);
  EXPECT_EQ(cv.Get({{"k", "nope"}}), 0u);
  EXPECT_EQ(render(r), "# HELP c h\n# TYPE c counter\n\n");
}

TEST(Registry, DuplicatesPerKind) {
  MetricsRegistry r("relay");
  Counter c1("dup", "first");
  Counter c2("dup", "second");
  Gauge g1("dup", "gauge");
  Gauge g2("dup", "gauge2");
  Histogram h1("dup", "h", {});
  Histogram h2("dup", "h", {});
  CounterVec cv1("dup", "h", {});
  CounterVec cv2("dup", "h", {});
  GaugeVec gv1("dup", "h", {});
  GaugeVec gv2("dup", "h", {});
  HistogramVec hv1("dup", "h", {}, {});
  HistogramVec hv2("dup", "h", {}, {});
  // One name may be used once in every kind.
  r.MustRegister(&c1, &g1, &h1, &cv1, &gv1, &hv1);
  // Each entry is the second object of its kind under the taken name. The message starts with the
  // kind, so a counter and a counterVec clash are told apart.
  const struct {
    const Metric* m;
    const char* want;
  } cases[] = {
      {&c2, "counter dup already registered"},   {&g2, "gauge dup already registered"},
      {&h2, "histogram dup already registered"}, {&cv2, "counterVec dup already registered"},
      {&gv2, "gaugeVec dup already registered"}, {&hv2, "histogramVec dup already registered"},
  };
  for (const auto& c : cases) {
    auto st = r.Register(c.m);
    // Must stop the test on success, since error() below needs a failed status.
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Message(), c.want);
  }
  // The typed call reports a clash with the same message as the generic Register.
  EXPECT_EQ(r.RegisterCounter(&c2).error().Message(), "counter dup already registered");
  // The first registered object is the one rendered.
  c1.Add(1);
  // c2 was refused, so its 5 must not reach the output; the counter line shows 1 from c1.
  c2.Add(5);
  const std::string text = render(r);
  EXPECT_NE(text.find("# HELP dup first\n# TYPE dup counter\ndup 1\n"), std::string::npos);
  EXPECT_EQ(text.find("second"), std::string::npos);
  EXPECT_EQ(r.GetAllMetrics().size(), 3u); // counter, gauge, histogram; vectors have no series
}

TEST(Registry, MustRegisterThrowsOnFirstError) {
  MetricsRegistry r("relay");
  Counter a("a", "h");
  Counter a2("a", "h");
  Counter b("b", "h");
  try {
    // Arguments are registered from left to right: a goes in, then a2 clashes with it and throws.
    r.MustRegister(&a, &a2, &b);
    FAIL() << "expected a throw";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "counter a already registered");
  }
  // b came after the failing one and was not registered.
  EXPECT_TRUE(r.Register(&b));
}

// A Metric of a class the registry does not handle. It reports Gauge as its type, which shows that
// the registry chooses by the object's class and not by Type().
struct Summary final : Metric {
  Summary() : Metric("s", "h") {}
  MetricType Type() const override { return MetricType::Gauge; }
};

TEST(Registry, NullAndUnsupportedKinds) {
  MetricsRegistry r("relay");
  // Registering null succeeds and adds nothing, whether the pointer is untyped or a typed Counter
  // pointer.
  EXPECT_TRUE(r.Register(nullptr));
  const Counter* none = nullptr;
  EXPECT_TRUE(r.Register(none));
  EXPECT_EQ(render(r), "");

  Summary s;
  auto st = r.Register(&s);
  ASSERT_FALSE(st);
  // The message holds the full class name with its namespaces, so moving or renaming Summary
  // changes the expected text.
  EXPECT_EQ(st.error().Message(),
            "unsupported metric type kestal::metrics::(anonymous namespace)::Summary");
}

TEST(Registry, WriteErrorIsReturned) {
  MetricsRegistry r("relay");
  Counter c("c", "h");
  r.MustRegister(&c);
  int calls = 0;
  auto st = r.WritePrometheus([&](std::string_view) -> Status {
    ++calls;
    // The writer's error comes back unchanged and the write is not tried again.
    return Fail("broken pipe");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "broken pipe");
  EXPECT_EQ(calls, 1);
  c.Inc();
  EXPECT_EQ(c.Get(), 1u);
}

TEST(Registry, FormatHeaders) {
  // The header helpers return lines without a trailing newline.
  EXPECT_EQ(FormatHelp("x", "Some help."), "# HELP x Some help.");
  EXPECT_EQ(FormatType("x", MetricType::Histogram), "# TYPE x histogram");
  EXPECT_EQ(FormatType("x", MetricType::Counter), "# TYPE x counter");
  EXPECT_EQ(FormatType("x", MetricType::Gauge), "# TYPE x gauge");
}

TEST(Registry, FlatSnapshots) {
  MetricsRegistry r("relay");
  Counter c("c", "h");
  c.Add(7);
  Gauge g("g", "h");
  g.Set(2.5);
  Histogram h("h", "h", {1});
  h.Observe(0.5);
  h.Observe(3);
  CounterVec cv("cv", "h", {"k"});
  cv.WithLabelValues({"a"}).Add(2);
  GaugeVec gv("gv", "h", {"k"});
  gv.WithLabelValues({"b"}).Set(-1);
  HistogramVec hv("hv", "h", {"k"}, {});
  hv.WithLabelValues({"c"}).Observe(4);
  // Registered in reverse, yet the snapshots come back as counter, gauge, histogram and then the
  // vectors in the same kind order.
  r.MustRegister(&hv, &gv, &cv, &h, &g, &c);

  auto snaps = r.GetAllMetrics();
  ASSERT_EQ(snaps.size(), 6u);
  // For histograms, value is the sum and count the number of observations: 0.5 + 3 gives 3.5 with
  // count 2. Counters and gauges leave count at 0, and plain metrics have no labels.
  const struct {
    const char* name;
    MetricType type;
    double value;
    uint64_t count;
    Labels labels;
  } want[] = {
      {"c", MetricType::Counter, 7, 0, {}},
      {"g", MetricType::Gauge, 2.5, 0, {}},
      {"h", MetricType::Histogram, 3.5, 2, {}},
      {"cv", MetricType::Counter, 2, 0, {{"k", "a"}}},
      {"gv", MetricType::Gauge, -1, 0, {{"k", "b"}}},
      {"hv", MetricType::Histogram, 4, 1, {{"k", "c"}}},
  };
  for (size_t i = 0; i < snaps.size(); ++i) {
    EXPECT_EQ(snaps[i].Name, want[i].name);
    EXPECT_EQ(snaps[i].Type, want[i].type) << want[i].name;
    EXPECT_EQ(snaps[i].Value, want[i].value) << want[i].name;
    EXPECT_EQ(snaps[i].Count, want[i].count) << want[i].name;
    EXPECT_EQ(snaps[i].Labels, want[i].labels) << want[i].name;
  }
  EXPECT_EQ(MetricTypeText(MetricType::Counter), "counter");
}

// Rendering, registration and updates from several threads at once; bounded and small so it
// also runs under the thread sanitizer.
TEST(Registry, ConcurrentRenderRegisterAndUpdate) {
  MetricsRegistry r("relay");
  CounterVec cv("cv", "h", {"k"});
  Histogram h("h", "h", {1});
  r.MustRegister(&cv, &h);
  // The registry keeps the addresses, so the gauges live on the heap, where growth of the vector
  // does not move them.
  std::vector<std::unique_ptr<Gauge>> gauges;
  for (int i = 0; i < 50; ++i) {
    gauges.push_back(std::make_unique<Gauge>("g" + std::to_string(i), "h"));
  }
  {
    // The inner scope joins the three threads at its closing brace, so the totals after it are
    // read when no thread is running.
    std::jthread registrar([&] {
      for (auto& g : gauges) {
        EXPECT_TRUE(r.RegisterGauge(g.get()));
      }
    });
    std::jthread updater([&] {
      for (int i = 0; i < 500; ++i) {
        // i % 20 yields 20 distinct label values: the first 20 passes create series while
        // rendering may be under way, and later passes update them.
        cv.WithLabelValues({std::to_string(i % 20)}).Inc();
        h.Observe(i % 3);
      }
    });
    std::jthread renderer([&] {
      for (int i = 0; i < 20; ++i) {
        std::string text = r.RenderPrometheus();
        // back() needs a non-empty string. cv and h were registered before the threads started, so
        // there are headers to print from the first pass on.
        EXPECT_EQ(text.back(), '\n');
        (void)r.GetAllMetrics();
      }
    });
  }
  EXPECT_EQ(cv.SeriesCount(), 20u);
  // 20 series of cv, one histogram and 50 gauges make 71 snapshots.
  EXPECT_EQ(r.GetAllMetrics().size(), 20u + 1 + 50);
}

} // namespace
} // namespace kestal::metrics
