/*
 * Sets up the metrics of a process and, if a connection string is configured, their storage in
 * PostgreSQL. New creates the registry, builds the storage on top of it, starts the storage and
 * hands both to an Observability object, which owns them from then on. Shutdown stops the storage
 * but keeps both objects.
 */
#include "observability/observability.h"

namespace kestal::obs {

Config DefaultConfig(std::string service) {
  // The values follow the field order of Config, so reordering its fields changes their meaning
  // here.
  return Config{std::move(service), "", std::chrono::seconds(10), 365, ""};
}

Observability::Observability(std::unique_ptr<metrics::MetricsRegistry> registry,
                             std::unique_ptr<PostgresStorage> storage, EventLogger* logger,
                             std::string service)
    : registry_(std::move(registry)), storage_(std::move(storage)), logger_(logger),
      service_(std::move(service)), startTime_(std::chrono::system_clock::now()) {}

Status Observability::Shutdown() {
  if (storage_) {
    return storage_->Stop();
  }
  return {};
}

Result<std::unique_ptr<Observability>> New(const Config& cfg, EventLogger* logger,
                                           StorageOptions opts) {
  auto registry = metrics::NewMetricsRegistry(cfg.Service);
  // Declared after the registry, so an early error return destroys the storage first, while the
  // registry it was given still exists.
  std::unique_ptr<PostgresStorage> storage;
  if (!cfg.PostgresDSN.empty()) {
    auto created = NewPostgresStorage(cfg.PostgresDSN, *registry, cfg.FlushInterval,
                                      cfg.RetentionDays, logger, std::move(opts));
    if (!created) {
      return FailWrap("failed to initialize PostgreSQL storage", created.error());
    }
    storage = std::move(*created);
    // Set before Start, so the identifier is in place when the storage begins to work.
    storage->SetRelayID(cfg.RelayID);
    if (auto st = storage->Start(); !st) {
      return FailWrap("failed to start storage", st.error());
    }
  }
  auto o =
      std::make_unique<Observability>(std::move(registry), std::move(storage), logger, cfg.Service);
  if (logger != nullptr) {
    // The connection string is reduced to whether one was given.
    logger->Info("observability_initialized",
                 {{"service", cfg.Service},
                  {"postgresql", !cfg.PostgresDSN.empty()},
                  {"flush_interval", FormatDuration(cfg.FlushInterval)},
                  {"retention_days", cfg.RetentionDays}});
  }
  return o;
}

} // namespace kestal::obs
