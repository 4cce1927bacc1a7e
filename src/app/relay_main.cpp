#include "app/relay_main.h"

#include "app/lifetime.h"
#include "common/strings.h"
#include "config/config.h"
#include "firewall/firewall.h"
#include "log/logger.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace kestal::app {

int RelayMain(int argc, char** argv) {
  // 1. Logger first, so every later failure is reported as a JSON line.
  Logger logger("relay");
  RelayLogger relayLog(&logger);

  // 2-3. Configuration.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto cfg = config::Load("relay", "0.0.0.0:8082", args);
  if (!cfg) {
    logger.Fatal("config_error", {{"error", cfg.error()}});
  }
  if (auto ok = config::Validate(*cfg, "relay"); !ok) {
    logger.Fatal("config_error", {{"error", ok.error()}});
  }

  // 4. Lifetime: SIGINT/SIGTERM request stop. Created before any other thread starts so that
  // all of them inherit the blocked signal mask.
  Lifetime lifetime;
  std::stop_token stop = lifetime.Token();

  // 5. Host protection.
  if (auto ok = firewall::BootstrapHostProtection(stop, &logger, cfg->FirewallMode); !ok) {
    logger.Fatal("firewall_bootstrap_error", {{"error", ok.error()}});
  }

  // 16. The management server's mode; the first matching rule wins.
  const bool useACME = !ParseList(cfg->ACMEDomains).empty();
  const bool useTLS = !cfg->TLSCert.empty() && !cfg->TLSKey.empty();
  if (!useACME && !useTLS && !cfg->AllowInsecureHTTP) {
    logger.Fatal("tls_required", {{"error", "tls is required"}});
  }

  // Serve until the lifetime stop is requested.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });

  lifetime.Release();
  return 0;
}

} // namespace kestal::app
