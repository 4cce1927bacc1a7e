#pragma once

#include "common/duration.h"
#include "common/error.h"
#include "config/flags.h"
#include "config/mtu.h"
#include "config/parse.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kestal::config {

// Config is the configuration record shared by every program of the product. Load fills it
// once; it is copied by value and never changed afterwards. Lists of addresses, ranges and
// domains stay comma-separated texts (split with ParseList where used), except
// RemoteSSHAllowedUsers, which Load splits.
struct Config {
  std::string ListenAddr;
  std::string STUNListen;
  std::string CoordinatorURL;
  std::string EnrollmentToken;
  std::string APIToken;
  std::string APITokens;
  std::string AuthKey;
  std::string SessionId;
  bool ExitNodeIntent = false;
  std::string AgentRuntimeMode;
  std::string AgentCompatibilityReportPath;
  std::string NodeName;
  std::string NodeKind;
  int32_t MTU = 0;
  std::string QUICListenAddr;
  std::string QUICPublicAddr;
  std::string AgentSTUNServers;
  std::string QUICPeerAddr;
  std::string QUICPeerID;
  std::string TunName;
  std::string Interface;
  std::string PeerMAC;
  int32_t QueueID = 0;
  bool ZeroCopy = false;
  std::string XDPACLInterface;
  std::string StorePath;
  std::string DBURL;
  std::string IdentityPath;
  std::string MeshCACert;
  std::string MeshCAKey;
  std::string CAKEK;
  bool RequireCAKEK = false;
  std::string MeshCert;
  std::string MeshKey;
  std::string TLSCert;
  std::string TLSKey;
  bool AllowInsecureHTTP = false;
  bool MetricsPublic = false;
  std::string MetricsAllowedIPs;
  Duration BootstrapTokenTTL{0};
  Duration NodeTokenRotationInterval{0}; // no option sets it
  std::string ACMEDomains;
  std::string ACMEEmail;
  std::string ACMECacheDir;
  std::string ACMEHTTPAddr;
  std::string ManagementHTTPSListen;
  std::string ManagementHTTPRedirectListen;
  std::string ManagementPublicHost;
  std::string RelayAddrs;
  std::string MagicDNSAddr;
  std::string MagicDNSDomain;
  int32_t MagicDNSTTL = 0;
  int32_t MagicDNSRefresh = 0;
  bool MagicDNSIPv6 = false;
  std::string MagicDNSUpstreams;
  std::string MagicDNSDoHAddr;
  std::string FirewallMode;
  bool AutoUpdateEnabled = false;
  bool TrustMeshCA = false;
  std::string TrustMeshCAUsers;
  Duration FirewallPoll{0};
  std::string FirewallChain;
  std::string FirewallState;
  int32_t RateLimitRPM = 0;
  int32_t RateLimitBurst = 0;
  bool RateLimitOn = false;
  int32_t RateLimitAuthRPM = 0;
  int32_t RateLimitAuthBurst = 0;
  std::string WAFASNDBPath;
  std::string WAFCountryDBPath;
  bool RemoteSSHEnabled = false;
  std::vector<std::string> RemoteSSHAllowedUsers;
  bool RemoteSSHRequireSupervisorApproval = false;
  int32_t RelayRateLimit = 0;
  int32_t RelayRateBurst = 0;
  int32_t RelayMaxConns = 0;
  int32_t QUICWorkers = 0; // 0: one per CPU the process may run on
  std::string RelayStatePath;
  std::string RelayRegToken;
  std::string RelayRegion;

  bool operator==(const Config&) const = default;

  // Validate is the member form of config::Validate(*this, service).
  Status Validate(std::string_view service) const;
};

// EnvLookup returns a variable's value, or nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// ProcessEnv reads the process environment.
std::optional<std::string> ProcessEnv(const std::string& name);

struct LoadOptions {
  EnvLookup lookupEnv;                   // empty: ProcessEnv
  std::ostream* usageOut = nullptr;      // usage after a flag error; null: std::cerr
  std::ostream* helpOut = nullptr;       // usage asked for with -h/-help; null: std::cout
  std::function<std::string()> hostname; // empty: the machine's host name
};

// Load fills a Config for `service` from flags (args without the program name), variables
// named "KESTAL_" + upper-cased service + suffix, and built-in defaults, in that order of
// precedence. On a flag error the usage text is written to opts.usageOut, on -h/-help to
// opts.helpOut, and the error is "parse flags: ..." (wrapping ErrHelp for a help request,
// ErrVersion for -version). The relay's usage lists its own flags first, each with its
// variable, then the flags of the product's other programs.
Result<Config> Load(std::string_view service, std::string_view defaultListenAddr,
                    const std::vector<std::string>& args, const LoadOptions& opts = {});

// KnownVariables lists, sorted, every "KESTAL_<SERVICE>_*" variable that Load reads for
// `service`.
std::vector<std::string> KnownVariables(std::string_view service);

// Validate runs every rule for `service` and returns one error listing each failed rule:
// "configuration validation failed:\n  - <line>\n  - <line>...".
Status Validate(const Config& cfg, std::string_view service);

// NormalizeNodeKind maps a node kind to "platform", "core" or "peer" (the fallback).
std::string NormalizeNodeKind(std::string_view kind);

// The agent's mesh DNS domain default.
inline constexpr std::string_view DefaultMagicDNSDomain = "kestal.internal";

// Default file locations under the per-user configuration directory
// ($XDG_CONFIG_HOME when set and absolute, else $HOME/.config) joined with "kestal"; bare
// relative names when that directory is unknown.
std::string defaultIdentityPath(const EnvLookup& env = {});
std::string defaultStorePath(const EnvLookup& env = {});
std::string defaultACMECachePath(const EnvLookup& env = {});

} // namespace kestal::config
