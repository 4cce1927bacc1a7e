#include "app/relay_main.h"

#include "app/heartbeat_hub.h"
#include "app/lifetime.h"
#include "app/sd_notify.h"
#include "app/startup_checks.h"
#include "buildinfo.h"
#include "common/strings.h"
#include "config/config.h"
#include "control/cert_lifecycle.h"
#include "control/heartbeat.h"
#include "firewall/firewall.h"
#include "log/logger.h"
#include "metrics/metrics.h"
#include "metrics/relay_metrics.h"
#include "mgmt/acme_server.h"
#include "mgmt/metrics_access.h"
#include "mgmt/metrics_http.h"
#include "mgmt/middleware.h"
#include "mgmt/router.h"
#include "mgmt/server.h"
#include "observability/observability.h"
#include "relay/health_ticker.h"
#include "relay/hub.h"
#include "relay/listener.h"

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kestal::app {

relay::HubConfig HubLimits(const config::Config& cfg) {
  auto orDefault = [](int32_t v, int64_t def) { return v > 0 ? static_cast<int64_t>(v) : def; };
  relay::HubConfig hc;
  hc.MaxConnections = orDefault(cfg.RelayMaxConns, 10000);
  hc.RateLimit = orDefault(cfg.RelayRateLimit, 1000);
  hc.RateBurst = orDefault(cfg.RelayRateBurst, 200);
  return hc;
}

std::string VersionText(std::string_view program) {
  return std::string(program) + " " + buildinfo::kVersion + " (commit " + buildinfo::kCommit +
         ", built " + buildinfo::kDate + ")";
}

void RegisterRelayFamily(Logger& logger, const metrics::RelayMetrics& family,
                         metrics::MetricsRegistry* registry) {
  if (auto ok = family.RegisterMetrics(registry); !ok) {
    logger.Fatal("relay_metrics_register_error", {{"error", ok.error()}});
  }
}

int RelayMain(int argc, char** argv) {
  // Logger first, so every later failure is reported as a JSON line.
  Logger logger("relay");
  RelayLogger relayLog(&logger);

  // Configuration: load, then validate.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto loaded = config::Load("relay", "0.0.0.0:8082", args);
  if (!loaded) {
    // Asking for the usage or the version is not a failure: the answer goes to standard output.
    if (loaded.error().Is(config::ErrHelp)) {
      return 0;
    }
    if (loaded.error().Is(config::ErrVersion)) {
      std::printf("%s\n", VersionText("kestal-relay").c_str());
      return 0;
    }
    logger.Fatal("config_error", {{"error", loaded.error()}});
  }
  const config::Config cfg = std::move(*loaded);
  if (auto ok = config::Validate(cfg, "relay"); !ok) {
    logger.Fatal("config_error", {{"error", ok.error()}});
  }

  // Lifetime: SIGINT/SIGTERM request stop. Created before any other thread starts so that
  // all of them inherit the blocked signal mask.
  Lifetime lifetime;
  std::stop_token stop = lifetime.Token();
  // A hang-up re-reads the management server's certificate files (the usual step after a
  // renewal); the mesh files are followed as they change anyway, and every other setting is
  // fixed for the life of the process. Never a stop: a habit or a log rotation's post-rotate
  // step must not drop the agents.
  std::mutex reloadMu;
  std::function<void()> reloadTLS; // guarded by reloadMu; set while RunTLS serves
  lifetime.OnHangup([&relayLog, &reloadMu, &reloadTLS] {
    std::lock_guard lock(reloadMu);
    relayLog.Info("sighup_received",
                  {{"reloaded", reloadTLS ? "management TLS certificate and key" : "nothing"},
                   {"followed", "mesh certificate, key and CA bundle are re-read whenever they "
                                "change"},
                   {"unchanged", "flags and variables: restart the relay to apply changes"}});
    if (reloadTLS) {
      reloadTLS();
    }
  });

  // Mistakes that would otherwise pass silently.
  WarnConfiguration(cfg, ProcessEnvironment(), relayLog);

  // Host protection.
  if (auto ok =
          firewall::BootstrapHostProtection(stop, &logger, cfg.FirewallMode, cfg.QUICListenAddr);
      !ok) {
    logger.Fatal("firewall_bootstrap_error", {{"error", ok.error()}});
  }

  // Observability: the one registry, and metric storage when a database is configured.
  obs::Config obsCfg = obs::DefaultConfig("relay");
  obsCfg.Service = "relay";
  obsCfg.PostgresDSN = cfg.DBURL;
  obsCfg.FlushInterval = std::chrono::seconds(10);
  obsCfg.RetentionDays = 365;
  // Rows carry the relay's id; a relay that registers below gets it set then.
  if (auto known = control::LoadState(cfg.RelayStatePath)) {
    obsCfg.RelayID = known->RelayID();
  }
  auto observability = obs::New(obsCfg, &logger);
  if (!observability) {
    logger.Fatal("observability_error", {{"error", observability.error()}});
  }

  // Service metric set and the relay's own family on the same registry.
  std::unique_ptr<metrics::Metrics> metricSet =
      metrics::NewWithRegistry("relay", &(*observability)->Registry());
  metrics::RelayMetrics& relayFamily = metrics::RelayFamily();
  RegisterRelayFamily(logger, relayFamily, metricSet->Registry);

  // Hub.
  std::unique_ptr<relay::Hub> hub = relay::NewHub(HubLimits(cfg), metricSet.get(), &relayLog);

  // Relay identity (load or register) and the heartbeat task.
  HubHeartbeatSource heartbeatSource(*hub, relayFamily);
  auto lifecycle =
      control::handleRelayLifecycle(stop, cfg, &heartbeatSource, metricSet.get(), &relayLog);
  if (!lifecycle) {
    logger.Fatal("lifecycle_error", {{"error", lifecycle.error()}});
  }
  std::shared_ptr<control::State> state = lifecycle->state;
  if (obs::PostgresStorage* storage = (*observability)->Storage()) {
    storage->SetRelayID(state->RelayID());
  }

  // Agent traffic: certificate check, QUIC listener, certificate renewal.
  std::jthread renewal;
  std::unique_ptr<relay::QuicRelay> quicRelay;
  if (!cfg.QUICListenAddr.empty()) {
    if (auto ok =
            control::relayCertStartupCheck(stop, cfg, state.get(), metricSet.get(), &relayLog);
        !ok) {
      relayLog.Warn(
          "relay_cert_startup_check_error",
          {{"error", ok.error()},
           {"hint", "renewal loop will retry; cert may be wrong-CN or near-expiry at startup"}});
    }
    auto started = relay::startQuicRelay(stop, cfg, *hub, metricSet.get(), &relayLog, &logger);
    if (!started) {
      logger.Fatal("quic_listen_error", {{"error", started.error()}});
    }
    quicRelay = std::move(*started);
    relayLog.Info("quic_listening", {{"addr", quicRelay->Addr()},
                                     {"workers", static_cast<int64_t>(quicRelay->Workers())},
                                     {"steered", quicRelay->Steered()}});
    renewal = std::jthread([stop, cfg, m = metricSet.get(), &relayLog](std::stop_token own) {
      std::stop_source both;
      std::stop_callback a(stop, [&] { both.request_stop(); });
      std::stop_callback b(own, [&] { both.request_stop(); });
      control::relayCertRenewalLoop(both.get_token(), cfg, m, &relayLog);
    });
  }

  // Ready, then the health ticker.
  hub->SetReady(true);
  relay::WorkerCPUSource workerCPU;
  relay::NetworkSource network;
  if (quicRelay) {
    workerCPU = [r = quicRelay.get()] { return r->WorkerCPUTimes(); };
    network = [r = quicRelay.get()] { return r->NetworkTotals(); };
  }
  std::jthread healthTicker = relay::StartHealthTicker(
      stop, *hub, &relayFamily, relay::kHealthTickInterval, workerCPU, network);

  // Management router, /metrics guard and the middleware chain.
  mgmt::ServeMux mux = mgmt::NewMux("relay");
  mgmt::MetricsAccessConfig access;
  access.apiToken = cfg.APIToken;
  access.metricsPublic = cfg.MetricsPublic;
  access.allowedIPs = ParseList(cfg.MetricsAllowedIPs);
  access.relaySecret = [state] { return state->RelaySecret(); };
  mux.Handle("/metrics", mgmt::NewMetricsAccess(mgmt::MetricsHandler(metricSet.get()), access));
  mgmt::Handler chain = mgmt::WrapHandlerWithRecovery(
      &logger, mgmt::WrapHandlerWithSecurityHeaders(
                   mgmt::WrapHandlerWithLogging(&logger, mgmt::WrapHandler(metricSet.get(), mux))));

  // The management server; the first matching rule wins. Readiness goes to the service
  // manager once the server listens, with the addresses every listener is bound to.
  const std::string quicAddr = quicRelay ? quicRelay->Addr() : "";
  std::string challengeAddr; // written before onListening runs (RunACME orders the two)
  mgmt::ServerOptions serverOpts;
  serverOpts.onReloadable = [&reloadMu, &reloadTLS](std::function<void()> reload) {
    std::lock_guard lock(reloadMu);
    reloadTLS = std::move(reload);
  };
  serverOpts.onListening = [&quicAddr, &challengeAddr](const std::string& addr) {
    NotifyReady(
        ListeningStatus({{"http", addr}, {"quic", quicAddr}, {"acme-http", challengeAddr}}));
  };
  Status served;
  if (std::vector<std::string> domains = ParseList(cfg.ACMEDomains); !domains.empty()) {
    mgmt::ACMEOptions acme;
    acme.onChallengeListening = [&challengeAddr](const std::string& addr) { challengeAddr = addr; };
    served =
        mgmt::RunACME(stop, "relay", cfg.ListenAddr, cfg.ACMEHTTPAddr, domains, cfg.ACMECacheDir,
                      cfg.ACMEEmail, chain, &logger, cfg.MeshCACert, serverOpts, acme);
  } else if (!cfg.TLSCert.empty() && !cfg.TLSKey.empty()) {
    served = mgmt::RunTLS(stop, "relay", cfg.ListenAddr, chain, &logger, cfg.TLSCert, cfg.TLSKey,
                          "", serverOpts);
  } else if (cfg.AllowInsecureHTTP) {
    served = mgmt::Run(stop, "relay", cfg.ListenAddr, chain, &logger, serverOpts);
  } else {
    logger.Fatal("tls_required", {{"error", "tls is required"}});
  }
  if (!served) {
    logger.Fatal("server_error", {{"error", served.error()}});
  }

  // Stop sequence: the agents' closes out (the lifetime's stop started them on another
  // thread), storage flush, release the signal handling, exit 0 without waiting for
  // connection tasks.
  if (quicRelay) {
    quicRelay->Stop();
  }
  if (auto ok = (*observability)->Shutdown(); !ok) {
    logger.Error("observability_shutdown_error", {{"error", ok.error()}});
  }
  lifetime.Release();
  std::_Exit(0);
}

} // namespace kestal::app
