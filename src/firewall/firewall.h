#pragma once

#include "common/duration.h"
#include "common/error.h"
#include "firewall/fail2ban_generator.h"
#include "firewall/nftables_executor.h"
#include "firewall/xdp_loader.h"
#include "log/logger.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace kestal::firewall {

// ErrHostProtectionUnavailable marks a host that cannot run nftables (tool missing, no
// privilege, kernel without nftables).
inline const Error ErrHostProtectionUnavailable{"host firewall protection unavailable"};

// Config holds the host-protection settings.
struct Config {
  std::string TableName = "kestal";
  std::string Family = "inet";
  Duration SyncInterval = std::chrono::seconds(10);   // logged only
  Duration CommandTimeout = std::chrono::seconds(10); // logged only
  bool EnableXDP = false;
  std::string XDPProgramPath;
  std::vector<std::string> ProtectedSets;
  bool DryRunOnly = false;
  bool EnableFail2ban = true;
  uint16_t QUICPort = 0; // the relay's QUIC (UDP) port, also closed to banned sources; 0: none
};

// DefaultConfig is the relay's settings: table "kestal" of family "inet", fail2ban on, XDP off.
Config DefaultConfig();

// Manager runs the host-protection steps once, on the start-up thread.
class Manager {
public:
  using Fail2banFactory = std::function<std::unique_ptr<Fail2banGenerator>(EventLogger*)>;

  static constexpr size_t maxErrorHistory = 10;

  Manager(EventLogger* logger, Config settings);

  // Initialize installs the base table (its failure is returned), then deploys fail2ban and,
  // when enabled, loads XDP (their failures are logged and recorded, not returned).
  Status Initialize(std::stop_token stop);

  // recordError appends to the error history, keeping the last maxErrorHistory texts.
  void recordError(std::string text);
  std::vector<std::string> ErrorHistory() const;

  const Config& Settings() const { return settings_; }
  NftablesExecutor& Nftables() { return *nftables_; }
  XDPLoader& XDP() { return xdp_; }

  // Test seams: the command runner of the nftables executor and the fail2ban factory.
  void SetNftablesRunner(std::unique_ptr<CommandRunner> runner);
  void SetFail2banFactory(Fail2banFactory factory) { fail2banFactory_ = std::move(factory); }

private:
  EventLogger* logger_;
  Config settings_;
  std::unique_ptr<NftablesExecutor> nftables_;
  XDPLoader xdp_;
  Fail2banFactory fail2banFactory_;
  mutable std::shared_mutex errorsMu_;
  std::vector<std::string> errors_; // guarded by errorsMu_, oldest first
};

// NewManager: `settings` null means DefaultConfig().
std::unique_ptr<Manager> NewManager(EventLogger* logger, const Config* settings = nullptr);

// BootstrapHostProtection installs host protection when `mode`, trimmed and lower-cased, is
// "nftables"; any other mode does nothing. Banned sources are also kept from the UDP port of
// `quicListenAddr` ("host:port"; empty, port 0 or no port: no such rule). Commands it runs are
// killed when stop is requested on `stop`. A host that cannot run nftables gives an error
// wrapping ErrHostProtectionUnavailable.
Status BootstrapHostProtection(std::stop_token stop, EventLogger* logger, std::string_view mode,
                               std::string_view quicListenAddr);

// QUICPortOf returns the port of a "host:port" listen address, or 0 when it has none in
// 1..65535.
uint16_t QUICPortOf(std::string_view listenAddr);

} // namespace kestal::firewall
