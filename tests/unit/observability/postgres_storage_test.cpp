#include "fixtures/process.h"
#include "metrics/vector.h"
#include "observability/postgres_storage.h"
#include "pg_env.h"

#include <chrono>
#include <ctime>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>

namespace kestal::obs {

// StorageTestAccess reaches the chunk writer directly, for snapshots a registry cannot hold.
struct StorageTestAccess {
  static Status InsertBatch(PostgresStorage& s, const std::vector<metrics::MetricSnapshot>& v) {
    return s.insertBatch(v.data(), v.size(), {});
  }
  static ConnectionPool& Pool(PostgresStorage& s) { return *s.db_; }
};

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) {
    out.push_back(l);
  }
  return out;
}

StorageOptions fastOptions() {
  StorageOptions o;
  o.RetryWaits = {10ms, 20ms};
  o.CancelGrace = 200ms;
  return o;
}

std::chrono::system_clock::time_point localTime(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class StorageTest : public testing::PgTest {
protected:
  std::unique_ptr<PostgresStorage> MakeStorage(metrics::MetricsRegistry& reg,
                                               StorageOptions opts = fastOptions(),
                                               Duration flushInterval = std::chrono::hours(1),
                                               int retentionDays = 365,
                                               EventLogger* logger = nullptr) {
    auto s = NewPostgresStorage(dsn_, reg, flushInterval, retentionDays,
                                logger != nullptr ? logger : &log_, std::move(opts));
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }

  std::vector<std::string> Partitions() {
    return lines(Query("SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
                       "WHERE i.inhparent = 'metrics'::regclass ORDER BY 1"));
  }

  std::vector<std::string> Warnings() {
    std::vector<std::string> out;
    for (const auto& e : log_.All()) {
      if (e.level != "info") {
        out.push_back(e.level + " " + e.msg + " " + e.Text("error"));
      }
    }
    return out;
  }

  static std::string MonthName(int plus) {
    return PartitionFor(LocalYearMonth(std::chrono::system_clock::now()).Plus(plus)).Name;
  }
};

TEST_F(StorageTest, StartCreatesSchemaAndIsIdempotent) {
  for (int round = 0; round < 2; ++round) {
    auto reg = metrics::NewMetricsRegistry("relay");
    auto s = MakeStorage(*reg);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Start()) << "round " << round;
    ASSERT_TRUE(s->Stop());
  }
  EXPECT_THAT(Warnings(), ::testing::IsEmpty());
  EXPECT_EQ(log_.Count("partition_status"), 0u);
  EXPECT_EQ(Query("SELECT partstrat FROM pg_partitioned_table WHERE partrelid = "
                  "'metrics'::regclass"),
            "r");
  EXPECT_EQ(Query("SELECT indexname FROM pg_indexes WHERE tablename = 'metrics' ORDER BY 1"),
            "idx_metrics_labels\nidx_metrics_name_timestamp\nidx_metrics_relay_timestamp\n"
            "idx_metrics_service\nidx_metrics_service_timestamp");
  EXPECT_EQ(Query("SELECT indexdef FROM pg_indexes WHERE indexname = 'idx_metrics_labels'"),
            "CREATE INDEX idx_metrics_labels ON ONLY public.metrics USING gin (labels)");
  EXPECT_EQ(Partitions(),
            (std::vector<std::string>{MonthName(0), MonthName(1), MonthName(2), MonthName(3)}));

  const auto started = log_.Named("postgres_storage_started");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].Text("flush_interval"), "1h0m0s");
  EXPECT_EQ(started[0].Text("retention_days"), "365");
  EXPECT_EQ(log_.Count("observability_stopped"), 2u);
}

// Several relays may share one database: each row names the relay that wrote it.
TEST_F(StorageTest, RowsCarryTheRelayID) {
  auto reg = metrics::NewMetricsRegistry("relay");
  metrics::Counter c("app_requests_total", "requests");
  reg->MustRegister(&c);
  auto s = MakeStorage(*reg);
  ASSERT_TRUE(s);
  s->SetRelayID("relay-7");
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(s->Flush());
  s->SetRelayID("relay-8"); // a relay that registered after start
  ASSERT_TRUE(s->Flush());
  ASSERT_TRUE(s->Stop());
  EXPECT_EQ(Query("SELECT relay_id, count(*) FROM metrics WHERE name = 'app_requests_total' "
                  "GROUP BY 1 ORDER BY 1"),
            "relay-7|1\nrelay-8|2"); // the final flush too
  EXPECT_EQ(Query("SELECT indexdef FROM pg_indexes WHERE indexname = "
                  "'idx_metrics_relay_timestamp'"),
            "CREATE INDEX idx_metrics_relay_timestamp ON ONLY public.metrics USING btree "
            "(relay_id, \"timestamp\" DESC)");
}

// A database written by a relay from before the relay_id column: Start adds the column (old
// rows read "") and its index, keeps every row, partition and column as they were, and new
// rows carry the id. Counter maxima are reported for this relay's rows only.
TEST_F(StorageTest, StartMigratesADatabaseWithoutRelayID) {
  const std::string month = MonthName(0);
  Query("CREATE TABLE metrics (id BIGSERIAL, timestamp TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
        "name VARCHAR(100) NOT NULL, labels JSONB NOT NULL DEFAULT '{}', value DOUBLE PRECISION "
        "NOT NULL, count BIGINT DEFAULT 0, metric_type VARCHAR(20) NOT NULL, service VARCHAR(50) "
        "NOT NULL) PARTITION BY RANGE (timestamp)");
  Query("CREATE INDEX idx_metrics_service ON metrics (service)");
  Query(CreatePartitionStatement(PartitionFor(LocalYearMonth(std::chrono::system_clock::now()))));
  Query("INSERT INTO metrics (name, value, metric_type, service) VALUES "
        "('a_total', 4, 'counter', 'relay'), ('temp', 1.5, 'gauge', 'relay')");
  const std::string columnsBefore =
      Query("SELECT string_agg(column_name || ' ' || data_type, ',' ORDER BY ordinal_position) "
            "FROM information_schema.columns WHERE table_name = 'metrics'");

  kestal::testing::EventRecorder log;
  auto reg = metrics::NewMetricsRegistry("relay");
  metrics::Counter c("app_requests_total", "requests");
  reg->MustRegister(&c);
  auto s = MakeStorage(*reg, fastOptions(), std::chrono::hours(1), 365, &log);
  ASSERT_TRUE(s);
  s->SetRelayID("relay-7");
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(s->Flush());
  ASSERT_TRUE(s->Stop());

  EXPECT_EQ(Query("SELECT string_agg(column_name || ' ' || data_type, ',' ORDER BY "
                  "ordinal_position) FROM information_schema.columns WHERE table_name = "
                  "'metrics'"),
            columnsBefore + ",relay_id character varying");
  EXPECT_EQ(Query("SELECT name, value, relay_id FROM metrics WHERE name IN ('a_total', 'temp') "
                  "ORDER BY id"),
            "a_total|4|\ntemp|1.5|");
  EXPECT_EQ(Query("SELECT DISTINCT relay_id FROM metrics WHERE name = 'app_requests_total'"),
            "relay-7");
  EXPECT_EQ(Query("SELECT count(*) FROM pg_indexes WHERE indexname = "
                  "'idx_metrics_relay_timestamp'"),
            "1");
  EXPECT_THAT(Partitions(), ::testing::Contains(month));
  // The old rows are another relay's as far as this one is concerned.
  EXPECT_EQ(log.Count("counter_restored"), 0u);
}

TEST_F(StorageTest, DecemberStartCreatesNextYearsPartitions) {
  auto opts = fastOptions();
  opts.Now = [] { return localTime(2030, 12, 15); };
  auto reg = metrics::NewMetricsRegistry("relay");
  auto s = MakeStorage(*reg, opts);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Start());
  EXPECT_EQ(Query("SELECT c.relname || ' ' || pg_get_expr(c.relpartbound, c.oid) FROM "
                  "pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid WHERE i.inhparent = "
                  "'metrics'::regclass ORDER BY 1"),
            "metrics_2030_12 FOR VALUES FROM ('2030-12-01 00:00:00+00') TO ('2031-01-01 "
            "00:00:00+00')\n"
            "metrics_2031_01 FOR VALUES FROM ('2031-01-01 00:00:00+00') TO ('2031-02-01 "
            "00:00:00+00')\n"
            "metrics_2031_02 FOR VALUES FROM ('2031-02-01 00:00:00+00') TO ('2031-03-01 "
            "00:00:00+00')\n"
            "metrics_2031_03 FOR VALUES FROM ('2031-03-01 00:00:00+00') TO ('2031-04-01 "
            "00:00:00+00')");
  // Rows stamped with today's date have no partition here; the final flush reports it.
  ASSERT_TRUE(s->Stop());
  EXPECT_EQ(log_.Count("final_flush_failed"), 1u);
}

TEST_F(StorageTest, FlushWritesOneRowPerSeries) {
  auto reg = metrics::NewMetricsRegistry("relay");
  metrics::Counter c("app_requests_total", "requests");
  metrics::Gauge g("app_temperature", "temperature");
  metrics::Histogram h("app_latency_seconds", "latency", {0.1, 1});
  metrics::CounterVec cv("app_hits_total", "hits", {"path", "code"});
  reg->MustRegister(&c, &g, &h, &cv);
  c.Add(5);
  g.Set(-2.5);
  h.Observe(0.25);
  h.Observe(0.5);
  cv.WithLabelValues({"/a<b>&c", "200"}).Add(3);
  cv.WithLabelValues({"/", "404"}).Inc();

  auto s = MakeStorage(*reg);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(s->Flush());
  EXPECT_EQ(Query("SELECT name, labels::text, value, count, metric_type, service FROM metrics "
                  "WHERE name LIKE 'app_%' ORDER BY id"),
            "app_requests_total|{}|5|0|counter|relay\n"
            "app_temperature|{}|-2.5|0|gauge|relay\n"
            "app_latency_seconds|{}|0.75|2|histogram|relay\n"
            "app_hits_total|{\"code\": \"200\", \"path\": \"/a<b>&c\"}|3|0|counter|relay\n"
            "app_hits_total|{\"code\": \"404\", \"path\": \"/\"}|1|0|counter|relay");
  // Every series is written, the storage's own included, in one transaction.
  EXPECT_EQ(Query("SELECT count(*), count(DISTINCT timestamp) FROM metrics"),
            std::to_string(reg->GetAllMetrics().size()) + "|1");
  EXPECT_EQ(Query("SELECT count(*) FROM metrics WHERE name LIKE 'observability_%'"), "4");

  // Values are cumulative: the next flush writes every series again.
  c.Inc();
  ASSERT_TRUE(s->Flush());
  EXPECT_EQ(Query("SELECT value FROM metrics WHERE name = 'app_requests_total' ORDER BY id"),
            "5\n6");
  EXPECT_EQ(Query("SELECT count(DISTINCT timestamp) FROM metrics"), "2");
  ASSERT_TRUE(s->Stop());

  // Flush duration is observed on every flush (two explicit, one final); the batch size once per
  // non-empty flush.
  for (const auto& snap : reg->GetAllMetrics()) {
    if (snap.Name == "observability_flush_duration_seconds") {
      EXPECT_EQ(snap.Count, 3u);
    }
    if (snap.Name == "observability_batch_size") {
      EXPECT_EQ(snap.Count, 3u);
    }
    if (snap.Name == "observability_query_duration_seconds") {
      EXPECT_EQ(snap.Count, 0u);
    }
  }
}

TEST_F(StorageTest, LargeFlushIsWrittenInChunksOf500) {
  auto reg = metrics::NewMetricsRegistry("relay");
  metrics::GaugeVec gv("app_series", "one series per id", {"id"});
  reg->MustRegister(&gv);
  auto s = MakeStorage(*reg);
  ASSERT_TRUE(s);
  const size_t own = reg->GetAllMetrics().size();
  for (size_t i = 0; i + own < 1203; ++i) {
    gv.WithLabelValues({std::to_string(100000 + i)}).Set(static_cast<double>(i));
  }
  const auto snaps = reg->GetAllMetrics();
  ASSERT_EQ(snaps.size(), 1203u);
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(s->Flush());

  // Rows of one transaction share xmin; chunks follow snapshot order.
  EXPECT_EQ(Query("SELECT count(*) FROM metrics GROUP BY xmin::text ORDER BY min(id)"),
            "500\n500\n203");
  const auto stored = lines(Query("SELECT name || labels::text FROM metrics ORDER BY id"));
  ASSERT_EQ(stored.size(), snaps.size());
  for (size_t i : {size_t{0}, size_t{499}, size_t{500}, size_t{999}, size_t{1000}, size_t{1202}}) {
    std::string want = snaps[i].Name;
    want += snaps[i].Labels.empty() ? "{}" : "{\"id\": \"" + snaps[i].Labels.at("id") + "\"}";
    EXPECT_EQ(stored[i], want) << "snapshot " << i;
  }
  EXPECT_EQ(log_.Count("batch_insert_failed"), 0u);
  // All chunks ran on one session: preparing and closing the statement leaves it reusable.
  EXPECT_EQ(StorageTestAccess::Pool(*s).OpenCount(), 1);
  EXPECT_EQ(StorageTestAccess::Pool(*s).IdleCount(), 1);
  EXPECT_EQ(Query("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                  "pid <> pg_backend_pid()"),
            "1");
  ASSERT_TRUE(s->Stop());
}

TEST_F(StorageTest, ChunkFailingThreeTimesIsReportedWithWaits) {
  auto reg = metrics::NewMetricsRegistry("relay");
  auto opts = fastOptions();
  opts.RetryWaits = {60ms, 120ms};
  auto s = MakeStorage(*reg, opts);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Start());
  Query("DROP TABLE " + MonthName(0));

  const auto t0 = std::chrono::steady_clock::now();
  auto st = s->Flush();
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(),
              StartsWith("failed to insert batch 0 after 3 attempts: failed to insert metric "));
  EXPECT_THAT(st.error().Message(), HasSubstr("no partition of relation \"metrics\""));
  EXPECT_GE(elapsed, 180ms); // both waits happened

  const auto failed = log_.Named("batch_insert_failed");
  ASSERT_EQ(failed.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(failed[i].level, "warn");
    EXPECT_EQ(failed[i].Text("attempt"), std::to_string(i + 1));
    EXPECT_EQ(failed[i].Text("batch"), "0");
    EXPECT_THAT(failed[i].Text("error"), HasSubstr("no partition"));
  }
  for (const auto& snap : reg->GetAllMetrics()) {
    if (snap.Name == "observability_insert_errors_total") {
      EXPECT_EQ(snap.Value, 3);
    }
  }
  // The final flush fails the same way, is logged, and Stop still closes cleanly.
  ASSERT_TRUE(s->Stop());
  ASSERT_EQ(log_.Count("final_flush_failed"), 1u);
  EXPECT_EQ(log_.Named("final_flush_failed")[0].level, "error");
  EXPECT_EQ(log_.Count("observability_stopped"), 1u);
}

TEST_F(StorageTest, FailedChunkKeepsEarlierChunksAndSkipsLaterOnes) {
  auto reg = metrics::NewMetricsRegistry("relay");
  metrics::GaugeVec gv("app_series", "one series per id", {"id"});
  reg->MustRegister(&gv);
  auto s = MakeStorage(*reg);
  ASSERT_TRUE(s);
  for (int i = 0; i < 1400; ++i) {
    gv.WithLabelValues({std::to_string(10000 + i)}).Set(i);
  }
  const auto snaps = reg->GetAllMetrics();
  ASSERT_GT(snaps.size(), 1000u);
  // Snapshot 700 lies in chunk 1; a trigger refuses exactly that row.
  const std::string victim = snaps[700].Labels.at("id");
  ASSERT_TRUE(s->Start());
  Query("CREATE FUNCTION reject_victim() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF NEW.labels->>'id' = '" +
        victim + "' THEN RAISE EXCEPTION 'victim row refused'; END IF; RETURN NEW; END $$");
  Query("CREATE TRIGGER reject_victim BEFORE INSERT ON " + MonthName(0) +
        " FOR EACH ROW EXECUTE FUNCTION reject_victim()");

  auto st = s->Flush();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(),
              StartsWith("failed to insert batch 1 after 3 attempts: failed to insert metric "
                         "app_series: "));
  EXPECT_THAT(st.error().Message(), HasSubstr("victim row refused"));
  // Chunk 0 stays written, chunk 1 was rolled back, chunk 2 was never tried.
  EXPECT_EQ(Query("SELECT count(*) FROM metrics"), "500");
  const auto failed = log_.Named("batch_insert_failed");
  ASSERT_EQ(failed.size(), 3u);
  for (const auto& e : failed) {
    EXPECT_EQ(e.Text("batch"), "1");
  }
  Query("DROP TRIGGER reject_victim ON " + MonthName(0));
  ASSERT_TRUE(s->Stop());
}

TEST_F(StorageTest, InvalidNamesAndUnstorableLabelsAreSkipped) {
  auto reg = metrics::NewMetricsRegistry("relay");
  auto s = MakeStorage(*reg);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Start());
  using metrics::MetricType;
  const std::vector<metrics::MetricSnapshot> snaps{
      {"bad-name", MetricType::Counter, 1, 0, {}},
      {"ok_before", MetricType::Gauge, 1.5, 0, {}},
      {"nul_label", MetricType::Counter, 2, 0, {{"k", std::string("a\0b", 3)}}},
      {"ok_after", MetricType::Histogram, 9, 4, {{"le_free", "x"}}},
      {"'; DROP TABLE metrics; --", MetricType::Counter, 1, 0, {}},
  };
  ASSERT_TRUE(StorageTestAccess::InsertBatch(*s, snaps));
  EXPECT_EQ(Query("SELECT name, labels::text, value, count FROM metrics ORDER BY id"),
            "ok_before|{}|1.5|0\nok_after|{\"le_free\": \"x\"}|9|4");
  const auto invalid = log_.Named("invalid_metric_name");
  ASSERT_EQ(invalid.size(), 2u);
  EXPECT_EQ(invalid[0].Text("name"), "bad-name");
  EXPECT_EQ(invalid[0].level, "warn");
  const auto marshal = log_.Named("label_marshal_failed");
  ASSERT_EQ(marshal.size(), 1u);
  EXPECT_EQ(marshal[0].Text("metric"), "nul_label");
  EXPECT_THAT(marshal[0].Text("error"), HasSubstr("NUL"));
  ASSERT_TRUE(s->Stop());
}

TEST_F(StorageTest, StartAndStopTwice) {
  auto reg = metrics::NewMetricsRegistry("relay");
  metrics::Counter c("app_events_total", "events");
  reg->MustRegister(&c);
  auto s = MakeStorage(*reg);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Start());
  auto again = s->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "storage already running");
  EXPECT_TRUE(s->IsRunning());

  c.Add(7);
  ASSERT_TRUE(s->Stop());
  EXPECT_FALSE(s->IsRunning());
  ASSERT_TRUE(s->Stop());
  // The final flush wrote the value reached at shutdown, once.
  EXPECT_EQ(Query("SELECT value FROM metrics WHERE name = 'app_events_total'"), "7");
  EXPECT_EQ(log_.Count("observability_stopped"), 1u);
  EXPECT_TRUE(log_.Named("observability_stopped")[0].fields.empty());
}

TEST_F(StorageTest, FlushTaskFlushesAndMaintainsOnSchedule) {
  auto reg = metrics::NewMetricsRegistry("relay");
  auto opts = fastOptions();
  opts.MaintenanceInterval = 150ms;
  auto s = MakeStorage(*reg, opts, 40ms, 30);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Start());
  // An expired row in a partition of its own, and a missing future partition: the
  // maintenance tick must delete the first and recreate the second.
  Query("CREATE TABLE metrics_2001_01 PARTITION OF metrics FOR VALUES FROM ('2001-01-01') TO "
        "('2001-02-01')");
  Query("INSERT INTO metrics (timestamp, name, value, metric_type, service) VALUES "
        "('2001-01-15', 'expired', 1, 'gauge', 'relay')");
  Query("DROP TABLE " + MonthName(3));

  const bool done = kestal::testing::WaitUntil(
      [&] {
        return Query("SELECT count(DISTINCT timestamp) >= 3 FROM metrics WHERE name <> "
                     "'expired'") == "t" &&
               Query("SELECT count(*) FROM metrics WHERE name = 'expired'") == "0" &&
               Query("SELECT count(*) FROM pg_class WHERE relname = '" + MonthName(3) + "'") == "1";
      },
      15s);
  EXPECT_TRUE(done) << "flushes, retention and partition upkeep did not all happen";
  ASSERT_TRUE(s->Stop());
  EXPECT_EQ(log_.Count("flush_error"), 0u);
  EXPECT_EQ(log_.Count("retention_policy_error"), 0u);
}

TEST_F(StorageTest, RestoreReportsRecentCounterMaxima) {
  {
    auto reg = metrics::NewMetricsRegistry("relay");
    auto s = MakeStorage(*reg);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Start());
    ASSERT_TRUE(s->Stop());
  }
  // Two hours back may fall in the previous month.
  Query(CreatePartitionStatement(
      PartitionFor(LocalYearMonth(std::chrono::system_clock::now()).Plus(-1))));
  Query("INSERT INTO metrics (timestamp, name, value, metric_type, service) VALUES "
        "(NOW(), 'a_total', 3, 'counter', 'relay'),"
        "(NOW() - INTERVAL '10 minutes', 'a_total', 7.9, 'counter', 'relay'),"
        "(NOW() - INTERVAL '2 hours', 'old_total', 50, 'counter', 'relay'),"
        "(NOW(), 'other_total', 9, 'counter', 'agent'),"
        "(NOW(), 'temp', 9, 'gauge', 'relay'),"
        "(NOW(), 'zero_total', 0.5, 'counter', 'relay')");
  kestal::testing::EventRecorder log;
  auto reg = metrics::NewMetricsRegistry("relay");
  auto s = MakeStorage(*reg, fastOptions(), std::chrono::hours(1), 365, &log);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Start());
  const auto restored = log.Named("counter_restored");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].Text("name"), "a_total");
  EXPECT_EQ(restored[0].Text("value"), "7");
  const auto summary = log.Named("counters_restored");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].Text("count"), "1");
  // Only reported: the in-memory counters start from zero.
  ASSERT_TRUE(s->Stop());
}

TEST_F(StorageTest, PartitionCreationFailuresDoNotStopStart) {
  {
    auto reg = metrics::NewMetricsRegistry("relay");
    auto s = MakeStorage(*reg);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Start());
    ASSERT_TRUE(s->Stop());
  }
  // Other partitions covering part of this month and of next month block both creations.
  const auto now = LocalYearMonth(std::chrono::system_clock::now());
  Query("DROP TABLE " + MonthName(0) + ", " + MonthName(1));
  const auto blockThis = PartitionFor(now);
  const auto blockNext = PartitionFor(now.Plus(1));
  Query("CREATE TABLE block_this PARTITION OF metrics FOR VALUES FROM ('" + blockThis.From +
        "') TO ('" + blockThis.From + "'::date + 1)");
  Query("CREATE TABLE block_next PARTITION OF metrics FOR VALUES FROM ('" + blockNext.From +
        "') TO ('" + blockNext.From + "'::date + 1)");
  kestal::testing::EventRecorder log;
  auto reg = metrics::NewMetricsRegistry("relay");
  auto s = MakeStorage(*reg, fastOptions(), std::chrono::hours(1), 365, &log);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Start());
  const auto status = log.Named("partition_status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].level, "info");
  EXPECT_EQ(status[0].Text("partition"), MonthName(0));
  EXPECT_EQ(status[0].Text("status"), "exists_or_created");
  const auto failed = log.Named("partition_creation_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, "warn");
  EXPECT_EQ(failed[0].Text("partition"), MonthName(1));
  EXPECT_THAT(failed[0].Text("error"), HasSubstr("overlap"));
  EXPECT_EQ(Query("SELECT count(*) FROM pg_class WHERE relname = '" + MonthName(2) + "'"), "1");
  ASSERT_TRUE(s->Stop());
}

} // namespace
} // namespace kestal::obs
