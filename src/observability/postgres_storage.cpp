/*
 * Writes snapshots of the in-memory metrics registry to a monthly partitioned PostgreSQL table.
 * NewPostgresStorage checks that the database answers; Start then creates the schema and launches
 * one background task that alternates between flushing and maintenance. A flush takes one snapshot
 * list, splits it into chunks and inserts each chunk in its own transaction, with retries.
 * Database work borrows a pooled session and runs under a QueryGuard, so a deadline or a stop
 * request can cut it short. mu_ guards the running flag, relay id, retention days and task handle,
 * and is not held during database calls.
 */
#include "observability/postgres_storage.h"

#include "common/json_writer.h"
#include "common/wait.h"

#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <pqxx/except>
#include <pqxx/nontransaction>
#include <pqxx/result>
#include <pqxx/transaction>

namespace kestal::obs {

namespace {

// No primary key is declared on id: PostgreSQL requires a unique constraint on a partitioned table
// to include the partition column. The parent stores no rows itself, so an insert succeeds only if
// a partition covers its timestamp.
constexpr const char* kCreateTable = "CREATE TABLE IF NOT EXISTS metrics (\n"
                                     "    id BIGSERIAL,\n"
                                     "    timestamp TIMESTAMPTZ NOT NULL DEFAULT NOW(),\n"
                                     "    name VARCHAR(100) NOT NULL,\n"
                                     "    labels JSONB NOT NULL DEFAULT '{}',\n"
                                     "    value DOUBLE PRECISION NOT NULL,\n"
                                     "    count BIGINT DEFAULT 0,\n"
                                     "    metric_type VARCHAR(20) NOT NULL,\n"
                                     "    service VARCHAR(50) NOT NULL\n"
                                     ") PARTITION BY RANGE (timestamp)";

// Pairs a schema statement with the text that initializeSchema puts in front of the database error
// when that statement fails.
struct IndexStatement {
  const char* sql;
  const char* failure;
};

// Each statement is idempotent through IF NOT EXISTS, so the list runs again at every Start. An
// index created on the partitioned parent also applies to its partitions, including ones added
// later.
constexpr IndexStatement kIndexes[] = {
    {"CREATE INDEX IF NOT EXISTS idx_metrics_name_timestamp ON metrics (name, timestamp DESC)",
     "failed to create name_timestamp index"},
    {"CREATE INDEX IF NOT EXISTS idx_metrics_labels ON metrics USING GIN (labels)",
     "failed to create labels index"},
    {"CREATE INDEX IF NOT EXISTS idx_metrics_service ON metrics (service)",
     "failed to create service index"},
    {"CREATE INDEX IF NOT EXISTS idx_metrics_service_timestamp ON metrics (service, timestamp "
     "DESC)",
     "failed to create service_timestamp index"},
};

// The writing relay's id, so that relays sharing a database can be told apart. Added after the
// table is created so that a database made before the column existed gains it in the same
// step (a constant default: PostgreSQL adds it without rewriting the stored rows, which read
// ""). Partitions inherit the column and the index.
constexpr IndexStatement kRelayIDSchema[] = {
    {"ALTER TABLE metrics ADD COLUMN IF NOT EXISTS relay_id VARCHAR(100) NOT NULL DEFAULT ''",
     "failed to add relay_id column"},
    {"CREATE INDEX IF NOT EXISTS idx_metrics_relay_timestamp ON metrics (relay_id, timestamp "
     "DESC)",
     "failed to create relay_timestamp index"},
};

// Flushes append cumulative values, so one counter has many rows and MAX picks its highest: rows
// of 10, 25 and 40 give 40. Only rows of this service and relay id from the last hour count.
constexpr const char* kRestoreQuery =
    "SELECT name, MAX(value) FROM metrics WHERE metric_type = 'counter' AND service = $1 "
    "AND relay_id = $2 AND timestamp > NOW() - INTERVAL '1 hour' GROUP BY name";

// The placeholders must stay in the order of the exec_prepared arguments in insertBatch. The
// timestamp is left to its default, NOW(), which PostgreSQL fixes at transaction start, so all
// rows of one chunk share the same timestamp.
constexpr const char* kInsertStatement =
    "INSERT INTO metrics (name, labels, value, count, metric_type, service, relay_id) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7)";

// A prepared statement name belongs to one session. insertBatch prepares it and drops it again for
// each chunk, so a pooled session does not meet a leftover definition.
constexpr const char* kInsertName = "kestal_insert_metric";

const std::vector<double> kBatchSizeBuckets{10, 50, 100, 200, 500};

// toCount converts a stored maximum to a counter value: the fraction is dropped, values outside
// the unsigned range are clamped rather than converted with undefined behaviour.
uint64_t toCount(double v) {
  // Written as a negated comparison so that NaN, for which every comparison is false, also yields
  // 0 along with zero and negative values.
  if (!(v > 0)) {
    return 0;
  }
  // The literal is 2^64, one above the largest uint64_t and exactly representable as a double.
  // Converting the maximum itself to double would round up to this same value.
  if (v >= 18446744073709551616.0) {
    return std::numeric_limits<uint64_t>::max();
  }
  // The value is now above 0 and below 2^64, so the cast is defined and truncates: 41.9 becomes 41
  // and 0.5 becomes 0.
  return static_cast<uint64_t>(v);
}

} // namespace

// Builds the JSON object text for the labels column. No labels give {}, and values are written as
// JSON strings even when they look numeric, so code=200 becomes {"code":"200"}. One bad label
// fails the whole set, and insertBatch then skips that metric only.
Result<std::string> EncodeLabels(const metrics::Labels& labels) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (k.find('\0') != std::string::npos || v.find('\0') != std::string::npos) {
      return Fail("label " + std::string(k.find('\0') != std::string::npos ? "name" : "value") +
                  " contains a NUL character, which jsonb cannot store");
    }
    if (!first) {
      out.push_back(',');
    }
    first = false;
    AppendJSONString(out, k);
    out.push_back(':');
    AppendJSONString(out, v);
  }
  out.push_back('}');
  return out;
}

// Produces text that PostgreSQL accepts as a double precision value. NaN and the infinities use
// the server's own spellings; other values get the shortest digits that read back to the same
// double, so 0.1 stays 0.1.
std::string FormatFloat8(double v) {
  if (std::isnan(v)) {
    return "NaN";
  }
  if (std::isinf(v)) {
    return v > 0 ? "Infinity" : "-Infinity";
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

PostgresStorage::PostgresStorage(std::unique_ptr<ConnectionPool> db,
                                 metrics::MetricsRegistry& registry, Duration flushInterval,
                                 int retentionDays, EventLogger* logger, StorageOptions opts)
    : db_(std::move(db)), flushInterval_(flushInterval), registry_(registry), logger_(logger),
      opts_(std::move(opts)),
      flushDuration_(metrics::NewHistogram("observability_flush_duration_seconds",
                                           "Time to flush metrics to PostgreSQL",
                                           metrics::DefaultBuckets())),
      queryDuration_(metrics::NewHistogram("observability_query_duration_seconds",
                                           "Database query latency", metrics::DefaultBuckets())),
      insertErrors_(
          metrics::NewCounter("observability_insert_errors_total", "Failed metric insertions")),
      batchSize_(metrics::NewHistogram("observability_batch_size", "Metrics per flush batch",
                                       kBatchSizeBuckets)),
      retentionDays_(retentionDays) {
  // The storage's own metrics join the same registry that flush reads its snapshots from.
  registry_.MustRegister(flushDuration_.get(), queryDuration_.get(), insertErrors_.get(),
                         batchSize_.get());
}

PostgresStorage::~PostgresStorage() {
  // Without Stop the task is ended without a final flush; the registry is not touched after.
  std::jthread task;
  {
    // The handle is moved out and the lock released before joining. The task takes mu_ itself, in
    // RelayID and applyRetentionPolicy, so joining with the lock held could deadlock.
    std::lock_guard lock(mu_);
    task = std::move(flushTask_);
  }
  task.request_stop();
  if (task.joinable()) {
    task.join();
  }
  if (db_) {
    (void)db_->Close();
  }
}

Result<std::unique_ptr<PostgresStorage>> NewPostgresStorage(const std::string& dsn,
                                                            metrics::MetricsRegistry& registry,
                                                            Duration flushInterval,
                                                            int retentionDays, EventLogger* logger,
                                                            StorageOptions opts) {
  // The interval must be positive because flushLoop divides by it when it skips missed ticks.
  if (flushInterval <= Duration::zero()) {
    return Fail("invalid flush interval " + FormatDuration(flushInterval) + ": must be positive");
  }
  auto db = ConnectionPool::Open(dsn, opts.Pool);
  if (!db) {
    return FailWrap("failed to open database", db.error());
  }
  {
    // One deadline covers both getting the session and running the query, so the ping as a whole
    // is bounded by PingTimeout. The enclosing block ends the guard first and then the lease,
    // which puts the session back in the pool before the storage takes over the pool.
    const auto deadline = DeadlineAfter(opts.PingTimeout);
    auto conn = (*db)->Acquire(deadline);
    if (!conn) {
      return FailWrap("failed to ping database", conn.error());
    }
    QueryGuard guard(**conn, deadline, {}, opts.CancelGrace);
    try {
      pqxx::nontransaction tx(**conn);
      tx.exec("SELECT 1");
    } catch (const std::exception& e) {
      (*conn)->MarkBroken();
      return FailWrap("failed to ping database", ErrorFromException(e, &guard));
    }
  }
  return std::make_unique<PostgresStorage>(std::move(*db), registry, flushInterval, retentionDays,
                                           logger, std::move(opts));
}

// The three log helpers accept a null logger, so callers need no check of their own.
void PostgresStorage::logInfo(std::string_view msg, const Fields& f) const {
  if (logger_ != nullptr) {
    logger_->Info(msg, f);
  }
}
void PostgresStorage::logWarn(std::string_view msg, const Fields& f) const {
  if (logger_ != nullptr) {
    logger_->Warn(msg, f);
  }
}
void PostgresStorage::logError(std::string_view msg, const Fields& f) const {
  if (logger_ != nullptr) {
    logger_->Error(msg, f);
  }
}

void PostgresStorage::SetRelayID(std::string id) {
  std::lock_guard lock(mu_);
  relayID_ = std::move(id);
}

std::string PostgresStorage::RelayID() const {
  std::lock_guard lock(mu_);
  return relayID_;
}

bool PostgresStorage::IsRunning() const {
  std::lock_guard lock(mu_);
  return isRunning_;
}

// opts_.Now, when set, replaces the system clock for choosing partitions. It has no effect on the
// timestamps of rows or on the retention cutoff, which both use the server's NOW().
YearMonth PostgresStorage::currentMonth() const {
  return LocalYearMonth(opts_.Now ? opts_.Now() : std::chrono::system_clock::now());
}

// Runs one statement outside an explicit transaction, so it takes effect on its own. The guard is
// declared after the lease and therefore ends first, while the connection it refers to is still
// held. An ordinary SQL error leaves the session reusable; a lost connection marks it broken.
Status PostgresStorage::exec(const std::string& sql, Clock::time_point deadline,
                             std::stop_token stop) {
  auto conn = db_->Acquire(deadline, stop);
  if (!conn) {
    return Fail(conn.error());
  }
  QueryGuard guard(**conn, deadline, stop, opts_.CancelGrace);
  try {
    pqxx::nontransaction tx(**conn);
    tx.exec(sql);
    return {};
  } catch (const pqxx::broken_connection& e) {
    (*conn)->MarkBroken();
    return Fail(ErrorFromException(e, &guard));
  } catch (const std::exception& e) {
    return Fail(ErrorFromException(e, &guard));
  }
}

// The running flag is tested twice because mu_ is released during the slow schema work. If two
// callers pass the first test, the second one lets only one of them launch a task. A schema
// failure aborts the start, while a failed counter query is only logged.
Status PostgresStorage::Start() {
  {
    std::lock_guard lock(mu_);
    if (isRunning_) {
      return Fail("storage already running");
    }
  }
  if (auto st = initializeSchema(); !st) {
    return FailWrap("failed to initialize schema", st.error());
  }
  if (auto st = restoreCounterState(); !st) {
    logWarn("counter_restore_failed", {{"error", st.error()}});
  }
  int retention = 0;
  {
    std::lock_guard lock(mu_);
    if (isRunning_) {
      return Fail("storage already running");
    }
    // The flag and the task handle change under the same lock, so Stop cannot see the storage
    // running without its task.
    isRunning_ = true;
    retention = retentionDays_;
    flushTask_ = std::jthread([this](std::stop_token st) { flushLoop(st); });
  }
  logInfo("postgres_storage_started",
          {{"flush_interval", FormatDuration(flushInterval_)}, {"retention_days", retention}});
  return {};
}

// The order matters: the table must exist before its indexes and partitions, and the relay_id
// column before the index on it. Errors in those table, column and index steps are returned,
// whereas partition and retention errors are only logged.
Status PostgresStorage::initializeSchema() {
  if (auto st = exec(kCreateTable, NoDeadline, {}); !st) {
    return FailWrap("failed to create metrics table", st.error());
  }
  for (const auto& idx : kIndexes) {
    if (auto st = exec(idx.sql, NoDeadline, {}); !st) {
      return FailWrap(idx.failure, st.error());
    }
  }
  for (const auto& step : kRelayIDSchema) {
    if (auto st = exec(step.sql, NoDeadline, {}); !st) {
      return FailWrap(step.failure, st.error());
    }
  }
  const MonthPartition current = PartitionFor(currentMonth());
  // The generated name must pass the same check as metric names before a statement is built from
  // it.
  if (!metrics::ValidateMetricName(current.Name)) {
    return Fail("invalid partition name generated: " + current.Name);
  }
  if (auto st = exec(CreatePartitionStatement(current), NoDeadline, {}); !st) {
    // An overlapping or differently created partition still lets rows in; carry on.
    logInfo("partition_status", {{"partition", current.Name}, {"status", "exists_or_created"}});
  }
  ensureFuturePartitions();
  if (auto st = applyRetentionPolicy(); !st) {
    logWarn("retention_policy_error", {{"error", st.error()}});
  }
  return {};
}

// Creates the partitions for the three months after the current one: in January those are
// February, March and April. Periodic maintenance repeats this, so a partition is in place before
// the month turns and rows need it. A failure for one month is logged and the others are still
// tried.
void PostgresStorage::ensureFuturePartitions(std::stop_token stop) {
  const YearMonth current = currentMonth();
  for (int i = 1; i <= 3; ++i) {
    const MonthPartition p = PartitionFor(current.Plus(i));
    if (!metrics::ValidateMetricName(p.Name)) {
      logWarn("invalid_partition_name", {{"partition", p.Name}});
      continue;
    }
    if (auto st = exec(CreatePartitionStatement(p), NoDeadline, stop); !st) {
      logWarn("partition_creation_failed", {{"partition", p.Name}, {"error", st.error()}});
    }
  }
}

Status PostgresStorage::applyRetentionPolicy(std::stop_token stop) {
  int days = 0;
  {
    std::lock_guard lock(mu_);
    days = retentionDays_;
  }
  // Rows are deleted one by one rather than by dropping whole partitions, so the cutoff can fall
  // in the middle of a month. With days at 30, the condition ends in INTERVAL '30 days'.
  return exec(fmt::format("DELETE FROM metrics WHERE timestamp < NOW() - INTERVAL '{} days'", days),
              NoDeadline, stop);
}

Status PostgresStorage::restoreCounterState() {
  const auto deadline = DeadlineAfter(opts_.RestoreTimeout);
  auto conn = db_->Acquire(deadline);
  if (!conn) {
    return FailWrap("failed to query counter state", conn.error());
  }
  QueryGuard guard(**conn, deadline, {}, opts_.CancelGrace);
  // Declared outside the try block because the rows are read after the transaction has ended; a
  // libpqxx result keeps its own data.
  pqxx::result rows;
  try {
    pqxx::nontransaction tx(**conn);
    rows = tx.exec_params(kRestoreQuery, registry_.Service(), RelayID());
  } catch (const std::exception& e) {
    if (dynamic_cast<const pqxx::broken_connection*>(&e) != nullptr) {
      (*conn)->MarkBroken();
    }
    return FailWrap("failed to query counter state", ErrorFromException(e, &guard));
  }
  int restored = 0;
  for (const auto& row : rows) {
    std::string name;
    double max = 0;
    // A row that cannot be converted is logged and skipped, and the remaining rows are still read.
    try {
      name = row[0].as<std::string>();
      max = row[1].as<double>();
    } catch (const std::exception& e) {
      logWarn("counter_scan_failed", {{"error", DescribeDBError(e)}});
      continue;
    }
    const uint64_t value = toCount(max);
    if (value > 0) {
      logInfo("counter_restored", {{"name", name}, {"value", value}});
      ++restored;
    }
  }
  if (restored > 0) {
    logInfo("counters_restored", {{"count", restored}});
  }
  // The whole result is read before iteration, so no error can end the row loop early.
  return {};
}

void PostgresStorage::flushLoop(std::stop_token stop) {
  using SteadyDur = Clock::duration;
  const auto flushEvery = std::chrono::duration_cast<SteadyDur>(flushInterval_);
  // The lower limit of one millisecond keeps a zero or negative setting from causing a division by
  // zero in advance.
  const auto maintainEvery = std::chrono::duration_cast<SteadyDur>(
      std::max(opts_.MaintenanceInterval, Duration(std::chrono::milliseconds(1))));
  auto nextFlush = Clock::now() + flushEvery;
  auto nextMaintenance = Clock::now() + maintainEvery;
  // Ticks missed while a slow flush ran are skipped, as a ticker drops them.
  auto advance = [](Clock::time_point& next, SteadyDur every) {
    const auto now = Clock::now();
    next += every;
    if (next <= now) {
      next += every * ((now - next) / every + 1);
    }
  };
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu);
      // Nothing notifies cv and the predicate stays false, so the wait ends only when the nearer
      // tick is due or stop is requested.
      cv.wait_until(lock, stop, std::min(nextFlush, nextMaintenance), [] { return false; });
    }
    if (stop.stop_requested()) {
      break;
    }
    const auto now = Clock::now();
    if (now >= nextMaintenance) {
      advance(nextMaintenance, maintainEvery);
      if (auto st = applyRetentionPolicy(stop); !st) {
        logError("retention_policy_error", {{"error", st.error()}});
      }
      ensureFuturePartitions(stop);
      // When both ticks are due, maintenance goes first. The flush tick is still in the past, so
      // the next wait returns at once and the flush follows.
      continue;
    }
    if (now >= nextFlush) {
      advance(nextFlush, flushEvery);
      if (auto st = flush(stop); !st) {
        logError("flush_error", {{"error", st.error()}});
      }
    }
  }
}

// Passes an empty stop token, so this flush cannot be interrupted by a stop request. Stop relies
// on that for its final write, which is then bounded by the insert timeout and retries.
Status PostgresStorage::Flush() {
  return flush({});
}

Status PostgresStorage::flush(std::stop_token stop) {
  const auto start = Clock::now();
  // Recording in a destructor measures every way out of flush, including the early return for an
  // empty registry and failed inserts.
  struct ObserveOnExit {
    metrics::Histogram& h;
    Clock::time_point start;
    ~ObserveOnExit() { h.Observe(std::chrono::duration<double>(Clock::now() - start).count()); }
  } observe{*flushDuration_, start};

  const std::vector<metrics::MetricSnapshot> snapshots = registry_.GetAllMetrics();
  if (snapshots.empty()) {
    return {};
  }
  return batchInsert(snapshots, stop);
}

Status PostgresStorage::batchInsert(const std::vector<metrics::MetricSnapshot>& snapshots,
                                    std::stop_token stop) {
  // Records the size of the whole flush once, not the size of each chunk or retry.
  batchSize_->Observe(static_cast<double>(snapshots.size()));
  // Each chunk commits separately. With a chunk size of 100, 250 snapshots would start chunks at
  // 0, 100 and 200, the last holding 50. When one chunk finally fails, the earlier ones stay
  // stored and the later ones are not tried.
  for (size_t k = 0, first = 0; first < snapshots.size(); ++k, first += kInsertChunkSize) {
    const size_t n = std::min(kInsertChunkSize, snapshots.size() - first);
    std::optional<Error> last;
    int attempt = 1;
    for (; attempt <= kInsertAttempts; ++attempt) {
      auto st = insertBatch(&snapshots[first], n, stop);
      if (st) {
        last.reset();
        break;
      }
      last = st.error();
      // Counts failed attempts, not metrics: a chunk that fails twice and then succeeds adds 2.
      insertErrors_->Inc();
      logWarn("batch_insert_failed", {{"attempt", attempt}, {"batch", k}, {"error", st.error()}});
      // The wait after attempt 1 is RetryWaits[0], and no wait follows the last attempt, so the
      // table needs at least kInsertAttempts - 1 entries.
      if (attempt < kInsertAttempts &&
          !SleepFor(stop, opts_.RetryWaits[static_cast<size_t>(attempt - 1)])) {
        // Shutting down: the final flush writes the same cumulative values again.
        break;
      }
    }
    if (last) {
      // When all attempts are used up, the loop leaves attempt one past the limit; min corrects
      // that. After an early break, attempt is already the number made.
      const int made = std::min(attempt, kInsertAttempts);
      return Fail(
          Error::Wrap(fmt::format("failed to insert batch {} after {} attempts", k, made), *last));
    }
  }
  return {};
}

// Inserts n consecutive snapshots starting at first, all or nothing. One deadline spans getting
// the session, preparing, inserting and committing. Metrics with an invalid name or unencodable
// labels are skipped without failing the chunk.
Status PostgresStorage::insertBatch(const metrics::MetricSnapshot* first, size_t n,
                                    std::stop_token stop) {
  const auto deadline = DeadlineAfter(opts_.InsertTimeout);
  auto conn = db_->Acquire(deadline, stop);
  if (!conn) {
    return FailWrap("failed to begin transaction", conn.error());
  }
  QueryGuard guard(**conn, deadline, stop, opts_.CancelGrace);
  PgConnection& c = **conn;
  Status result;
  bool prepared = false;
  {
    // The transaction has its own scope so that it ends before unprepare runs: PostgreSQL rejects
    // further commands in a failed transaction until it is rolled back.
    std::optional<pqxx::work> tx;
    try {
      tx.emplace(c);
    } catch (const std::exception& e) {
      c.MarkBroken();
      return FailWrap("failed to begin transaction", ErrorFromException(e, &guard));
    }
    try {
      c.prepare(kInsertName, kInsertStatement);
      // Set between the two calls because prepare registers the name on the connection and
      // prepare_now sends it to the server. If the second call fails, the registration must still
      // be removed below.
      prepared = true;
      c.prepare_now(kInsertName);
    } catch (const std::exception& e) {
      result = FailWrap("failed to prepare statement", ErrorFromException(e, &guard));
    }
    const std::string& service = registry_.Service();
    // Read once, so every row of the chunk carries the same id even if SetRelayID runs meanwhile.
    const std::string relayID = RelayID();
    // The loop stops at the first database error, since PostgreSQL refuses further inserts in that
    // transaction.
    for (size_t i = 0; result && i < n; ++i) {
      const metrics::MetricSnapshot& s = first[i];
      if (!metrics::ValidateMetricName(s.Name)) {
        logWarn("invalid_metric_name", {{"name", s.Name}});
        continue;
      }
      auto labels = EncodeLabels(s.Labels);
      if (!labels) {
        logWarn("label_marshal_failed", {{"metric", s.Name}, {"error", labels.error()}});
        continue;
      }
      // Only histograms have a meaningful observation count; other types store 0.
      const uint64_t count = s.Type == metrics::MetricType::Histogram ? s.Count : 0;
      try {
        tx->exec_prepared(kInsertName, s.Name, *labels, FormatFloat8(s.Value),
                          std::to_string(count), std::string(metrics::MetricTypeText(s.Type)),
                          service, relayID);
      } catch (const std::exception& e) {
        result =
            Fail(Error::Wrap("failed to insert metric " + s.Name, ErrorFromException(e, &guard)));
      }
    }
    // Commits even when every metric was skipped; the empty transaction then counts as success.
    if (result) {
      try {
        tx->commit();
      } catch (const std::exception& e) {
        result = FailWrap("failed to commit transaction", ErrorFromException(e, &guard));
      }
    }
    // Leaving the scope rolls back an uncommitted transaction.
    try {
      tx.reset();
    } catch (...) {
      c.MarkBroken();
    }
  }
  if (prepared) {
    try {
      c.unprepare(kInsertName);
    } catch (...) {
      // The session still holds the statement; do not hand it out again.
      c.MarkBroken();
    }
  }
  // After a cancel or a socket abort the state of the session is uncertain, so the pool should not
  // reuse it.
  if (!result && guard.Interrupted()) {
    c.MarkBroken();
  }
  return result;
}

// Does nothing and succeeds when the storage is not running, so a second call is harmless. The
// order is fixed: the task is joined first so that its flush cannot overlap the final one, and the
// pool is closed last because the final flush needs a session. A failed final flush is logged and
// does not prevent closing.
Status PostgresStorage::Stop() {
  std::jthread task;
  {
    std::lock_guard lock(mu_);
    if (!isRunning_) {
      return {};
    }
    isRunning_ = false;
    // As in the destructor, the handle leaves the lock before the join, because the task may be
    // waiting for mu_.
    task = std::move(flushTask_);
  }
  task.request_stop();
  if (task.joinable()) {
    task.join();
  }
  if (auto st = Flush(); !st) {
    logError("final_flush_failed", {{"error", st.error()}});
  }
  if (auto st = db_->Close(); !st) {
    return FailWrap("failed to close database", st.error());
  }
  logInfo("observability_stopped");
  return {};
}

} // namespace kestal::obs
