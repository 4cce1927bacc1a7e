#pragma once

#include "common/duration.h"
#include "common/error.h"
#include "log/logger.h"
#include "metrics/registry.h"
#include "observability/postgres_storage.h"

#include <chrono>
#include <memory>
#include <string>

namespace kestal::obs {

// Config holds the settings passed to New.
struct Config {
  std::string Service;
  // PostgreSQL connection string; empty means no storage. It may carry a password and is
  // never logged.
  std::string PostgresDSN;
  Duration FlushInterval{};
  int RetentionDays = 0;
  // Stored with every row (relay_id); empty when not known yet (PostgresStorage::SetRelayID
  // sets it later).
  std::string RelayID;
};

// DefaultConfig: the given service, no storage, flushes every 10 s, 365 days of retention.
Config DefaultConfig(std::string service);

// Observability owns the process's metric registry and, when configured, the PostgreSQL
// storage that persists it.
class Observability {
public:
  Observability(std::unique_ptr<metrics::MetricsRegistry> registry,
                std::unique_ptr<PostgresStorage> storage, EventLogger* logger, std::string service);
  Observability(const Observability&) = delete;
  Observability& operator=(const Observability&) = delete;

  // Registry is always present; metric sets register into it.
  metrics::MetricsRegistry& Registry() const { return *registry_; }
  // Storage is null when no connection string was configured.
  PostgresStorage* Storage() const { return storage_.get(); }
  EventLogger* Logger() const { return logger_; }
  const std::string& Service() const { return service_; }
  std::chrono::system_clock::time_point StartTime() const { return startTime_; }

  // Shutdown stops the storage (final flush, database closed) when there is one; called once
  // by the stop sequence. Metrics stay readable afterwards.
  Status Shutdown();

private:
  // Declared first so it is destroyed last: the storage's own metrics are registered in it and
  // the storage reads it until it is destroyed.
  std::unique_ptr<metrics::MetricsRegistry> registry_;
  std::unique_ptr<PostgresStorage> storage_;
  EventLogger* logger_;
  std::string service_;
  std::chrono::system_clock::time_point startTime_;
};

// New creates the registry and, with a connection string, creates and starts the storage.
// Errors: "failed to initialize PostgreSQL storage: ..." and "failed to start storage: ...".
// opts only shortens the storage's schedule in tests.
Result<std::unique_ptr<Observability>> New(const Config& cfg, EventLogger* logger,
                                           StorageOptions opts = {});

} // namespace kestal::obs
