#pragma once

#include "common/duration.h"
#include "common/error.h"
#include "log/logger.h"
#include "metrics/metric.h"
#include "metrics/registry.h"
#include "observability/partitions.h"
#include "observability/pg_pool.h"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace kestal::obs {

// StorageOptions holds the storage's fixed schedule and limits; tests shorten them.
struct StorageOptions {
  Duration MaintenanceInterval = std::chrono::hours(24);
  // Waits after the first and the second failed attempt of a chunk.
  std::array<Duration, 2> RetryWaits{std::chrono::seconds(1), std::chrono::seconds(2)};
  Duration PingTimeout = std::chrono::seconds(5);
  Duration RestoreTimeout = std::chrono::seconds(10);
  Duration InsertTimeout = std::chrono::seconds(30);
  // After a cancelled statement, how long to wait for it to return before dropping the socket.
  Duration CancelGrace = std::chrono::seconds(1);
  PoolLimits Pool;
  // Source of the local calendar month that decides which partitions exist; the system clock
  // when empty.
  std::function<std::chrono::system_clock::time_point()> Now;
};

// Rows are written in transactions of at most this many snapshots.
inline constexpr size_t kInsertChunkSize = 500;
inline constexpr int kInsertAttempts = 3;

// EncodeLabels renders a label set as the compact JSON object stored in the labels column: keys
// in ascending byte order, the relay's string escaping, {} for no labels. A NUL character fails:
// PostgreSQL's jsonb cannot hold it.
Result<std::string> EncodeLabels(const metrics::Labels& labels);

// FormatFloat8 renders a double as PostgreSQL's float8 input: shortest round-trip decimal, or
// NaN, Infinity, -Infinity.
std::string FormatFloat8(double v);

struct StorageTestAccess;

// PostgresStorage writes a snapshot of every series of a registry into the partitioned
// `metrics` table every flush interval, keeps three months of partitions ahead and deletes
// rows older than the retention period. Start, Stop and Flush may be called from any thread;
// the flush task is the only caller of Flush while running.
class PostgresStorage {
public:
  PostgresStorage(std::unique_ptr<ConnectionPool> db, metrics::MetricsRegistry& registry,
                  Duration flushInterval, int retentionDays, EventLogger* logger,
                  StorageOptions opts);
  ~PostgresStorage();
  PostgresStorage(const PostgresStorage&) = delete;
  PostgresStorage& operator=(const PostgresStorage&) = delete;

  // Start ensures the schema and partitions, reports recent counter maxima and launches the
  // flush task. Fails with "storage already running" when running.
  Status Start();
  // Stop ends the flush task, writes a final flush and closes the database; does nothing when
  // not running.
  Status Stop();
  // Flush writes the registry's current snapshots.
  Status Flush();

  bool IsRunning() const;

  // SetRelayID names the relay in the relay_id column of the rows written from now on (and
  // the counter maxima reported at Start); "" until set. Any thread.
  void SetRelayID(std::string id);
  std::string RelayID() const;

private:
  friend struct StorageTestAccess;

  Status initializeSchema();
  void ensureFuturePartitions(std::stop_token stop = {});
  Status applyRetentionPolicy(std::stop_token stop = {});
  Status restoreCounterState();
  Status flush(std::stop_token stop);
  Status batchInsert(const std::vector<metrics::MetricSnapshot>& snapshots, std::stop_token stop);
  Status insertBatch(const metrics::MetricSnapshot* first, size_t n, std::stop_token stop);
  void flushLoop(std::stop_token stop);

  // exec runs one statement outside a transaction.
  Status exec(const std::string& sql, Clock::time_point deadline, std::stop_token stop);
  YearMonth currentMonth() const;
  void logInfo(std::string_view msg, const Fields& f = {}) const;
  void logWarn(std::string_view msg, const Fields& f = {}) const;
  void logError(std::string_view msg, const Fields& f = {}) const;

  std::unique_ptr<ConnectionPool> db_;
  const Duration flushInterval_;
  metrics::MetricsRegistry& registry_;
  EventLogger* logger_;
  const StorageOptions opts_;

  std::unique_ptr<metrics::Histogram> flushDuration_;
  std::unique_ptr<metrics::Histogram> queryDuration_;
  std::unique_ptr<metrics::Counter> insertErrors_;
  std::unique_ptr<metrics::Histogram> batchSize_;

  mutable std::mutex mu_;
  int retentionDays_;      // guarded by mu_
  std::string relayID_;    // guarded by mu_
  bool isRunning_ = false; // guarded by mu_; true between a successful Start and Stop
  // The flush task; joining it is how Stop waits for the task to end.
  std::jthread flushTask_;
};

// NewPostgresStorage opens the pool for dsn (at most 10 sessions, 5 idle, each reused for at
// most 5 minutes), pings the database within 5 s and registers the storage's own metrics into
// registry (a registration failure throws: it is a programming error).
Result<std::unique_ptr<PostgresStorage>> NewPostgresStorage(const std::string& dsn,
                                                            metrics::MetricsRegistry& registry,
                                                            Duration flushInterval,
                                                            int retentionDays, EventLogger* logger,
                                                            StorageOptions opts = {});

} // namespace kestal::obs
