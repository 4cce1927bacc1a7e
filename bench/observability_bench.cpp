// One flush of the relay's whole registry (service metric set, relay family and the storage's
// own metrics, with a few hundred series) into PostgreSQL over loopback, beside a plain
// multi-row INSERT of the same rows in one transaction. Both run against a throwaway cluster
// started by the benchmark itself; without PostgreSQL installed they are skipped.

#include "fixtures/pg_cluster.h"
#include "metrics/metrics.h"
#include "metrics/relay_metrics.h"
#include "observability/postgres_storage.h"

#include <benchmark/benchmark.h>
#include <memory>
#include <pqxx/connection>
#include <pqxx/prepared_statement>
#include <pqxx/transaction>
#include <string>
#include <vector>

namespace kestal::obs {
namespace {

// Everything both benchmarks share. The constructor stops at the first step that fails, leaving
// its message in error and the later pointers null. Members are destroyed in reverse order, so the
// storage goes before the registry it was given and the cluster goes after both.
struct BenchDatabase {
  std::unique_ptr<kestal::testing::PostgresCluster> cluster;
  std::string dsn;
  std::unique_ptr<metrics::MetricsRegistry> registry;
  std::unique_ptr<metrics::Metrics> service;
  std::unique_ptr<PostgresStorage> storage; // declared last: stopped first
  std::string error;

  BenchDatabase() {
    auto c = kestal::testing::PostgresCluster::Start();
    if (!c) {
      error = c.error().Message();
      return;
    }
    cluster = std::move(*c);
    auto db = cluster->CreateDatabase("bench");
    if (!db) {
      error = db.error().Message();
      return;
    }
    dsn = cluster->DSN(*db);
    registry = metrics::NewMetricsRegistry("relay");
    service = metrics::NewWithRegistry("relay", registry.get());
    if (auto st = metrics::RegisterMetrics(registry.get()); !st) {
      error = st.error().Message();
      return;
    }
    // The series exist before the storage is created and started, so the first measured flush
    // already has the full set to write.
    populate();
    auto s = NewPostgresStorage(dsn, *registry, std::chrono::hours(1), 365, nullptr);
    if (!s) {
      error = s.error().Message();
      return;
    }
    storage = std::move(*s);
    if (auto st = storage->Start(); !st) {
      error = st.error().Message();
      // A storage that did not start is dropped, so database() finds both an error text and a null
      // pointer.
      storage.reset();
    }
  }

  // populate gives the labelled families the series a busy relay would show.
  void populate() {
    metrics::Metrics& m = *service;
    for (const char* method : {"GET", "HEAD", "POST"}) {
      for (const char* path : {"/healthz", "/readyz", "/info", "/metrics"}) {
        for (const char* status : {"200", "204", "401", "403", "404", "500"}) {
          m.HTTPRequestsTotal.WithLabelValues({method, path, status}).Add(17);
          m.HTTPRequestDuration.WithLabelValues({method, path, status}).Observe(0.003);
        }
      }
    }
    for (const char* reason : {"bad_token", "ip_denied", "expired", "missing"}) {
      m.AuthFailuresTotal.WithLabelValues({reason}).Inc();
      m.QuicConnectionsRejectedTotal.WithLabelValues({reason}).Inc();
      m.QuicDatagramsDroppedTotal.WithLabelValues({reason}).Inc();
    }
    for (const char* component : {"relay", "heartbeat", "cert"}) {
      for (const char* status : {"success", "failure"}) {
        m.HeartbeatLatency.WithLabelValues({component, status}).Observe(0.05);
        m.CertificateRenewalDuration.WithLabelValues({component, status}).Observe(0.2);
        m.QuicRateLimitDecisionsTotal.WithLabelValues({component, status}).Inc();
      }
      m.QuicRateLimitTrackerSize.WithLabelValues({component}).Set(3);
      m.CertificateExpiryDays.WithLabelValues({component}).Set(60);
    }
    metrics::RecordQUICHandshake(true);
    metrics::RecordQUICHandshake(false);
  }

  // Empties the table over a connection of its own. The result is an empty string on success and
  // the error text otherwise, since libpqxx reports failures by throwing.
  std::string Truncate() {
    try {
      pqxx::connection c(dsn);
      pqxx::work tx(c);
      tx.exec("TRUNCATE metrics");
      tx.commit();
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
};

// Returns the shared database with an empty table, or null after marking the run as skipped; a
// caller that gets null has to return at once.
BenchDatabase* database(benchmark::State& state) {
  if (!kestal::testing::PostgresCluster::ServerBinDir()) {
    state.SkipWithError("PostgreSQL server programs not installed");
    return nullptr;
  }
  // Built on the first call that gets past the check for installed programs, then kept for the
  // rest of the process. A failed set-up is therefore not retried: later calls find the same error
  // and skip as well.
  static BenchDatabase db;
  if (!db.error.empty() || !db.storage) {
    state.SkipWithError(("PostgreSQL setup failed: " + db.error).c_str());
    return nullptr;
  }
  // The framework can call a benchmark function several times, so the table is cleared on each
  // call to keep rows of earlier runs from piling up.
  if (auto err = db.Truncate(); !err.empty()) {
    state.SkipWithError(("truncate failed: " + err).c_str());
    return nullptr;
  }
  return &db;
}

void BM_StorageFlush(benchmark::State& state) {
  BenchDatabase* db = database(state);
  if (db == nullptr) {
    return;
  }
  size_t rows = 0;
  for (auto _ : state) {
    // Taken inside the timed loop, so its cost is part of the result; the baseline also takes its
    // snapshots inside the loop.
    rows = db->registry->GetAllMetrics().size();
    if (auto st = db->storage->Flush(); !st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
  }
  state.counters["rows_per_flush"] = static_cast<double>(rows);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
}
// Wall time is used because most of the waiting is for the server, whose CPU time belongs to
// another process.
BENCHMARK(BM_StorageFlush)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Baseline: the same snapshots, encoded the same way, as one multi-row INSERT per 500 rows in a
// single transaction on a kept connection.
void BM_PlainMultiRowInsert(benchmark::State& state) {
  BenchDatabase* db = database(state);
  if (db == nullptr) {
    return;
  }
  pqxx::connection conn(db->dsn);
  size_t rows = 0;
  for (auto _ : state) {
    const auto snaps = db->registry->GetAllMetrics();
    rows = snaps.size();
    pqxx::work tx(conn);
    // The last chunk takes what is left: with chunks of 500, 1200 rows go out as 500, 500 and 200.
    // At six parameters a row, a full chunk binds 3000, well below PostgreSQL's limit of 65535 for
    // one statement.
    for (size_t first = 0; first < snaps.size(); first += kInsertChunkSize) {
      const size_t n = std::min(kInsertChunkSize, snaps.size() - first);
      std::string sql =
          "INSERT INTO metrics (name, labels, value, count, metric_type, service) VALUES ";
      std::vector<std::string> params;
      params.reserve(n * 6);
      for (size_t i = 0; i < n; ++i) {
        const auto& s = snaps[first + i];
        // Placeholders count from 1 and run on across rows: the row with i = 1 has p = 6 and uses
        // $7 to $12.
        const size_t p = i * 6;
        sql += (i == 0 ? "" : ",");
        sql += "($" + std::to_string(p + 1) + ",$" + std::to_string(p + 2) + ",$" +
               std::to_string(p + 3) + ",$" + std::to_string(p + 4) + ",$" + std::to_string(p + 5) +
               ",$" + std::to_string(p + 6) + ")";
        // These six values have to be pushed in the order of the column list, because the
        // placeholders tie them to columns by position alone.
        params.push_back(s.Name);
        // Labels that cannot be encoded are stored as an empty JSON object, so one bad row does
        // not stop the batch.
        params.push_back(EncodeLabels(s.Labels).value_or("{}"));
        params.push_back(FormatFloat8(s.Value));
        // The count is meaningful for histograms; other types store 0.
        params.push_back(std::to_string(s.Type == metrics::MetricType::Histogram ? s.Count : 0));
        params.emplace_back(metrics::MetricTypeText(s.Type));
        params.push_back("relay");
      }
      tx.exec_params(sql, pqxx::prepare::make_dynamic_params(params));
    }
    // One commit covers all chunks. Leaving the scope without it would roll the rows back.
    tx.commit();
  }
  state.counters["rows_per_flush"] = static_cast<double>(rows);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
}
BENCHMARK(BM_PlainMultiRowInsert)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

} // namespace
} // namespace kestal::obs
