#include "common/strings.h"
#include "config/address.h"
#include "config/config.h"

#include <fmt/format.h>
#include <string>
#include <vector>

namespace kestal::config {

Status Validate(const Config& cfg, std::string_view service) {
  using namespace std::chrono_literals;
  const bool coordinator = service == "coordinator";
  const bool agent = service == "agent";
  const bool dashboard = service == "dashboard";
  const bool relay = service == "relay";
  std::vector<std::string> errs;

  if (cfg.ListenAddr.empty()) {
    errs.emplace_back("listen address is required");
  } else if (!isValidAddr(cfg.ListenAddr)) {
    errs.push_back("invalid listen address: " + cfg.ListenAddr);
  }
  if ((agent || service == "ingress" || dashboard) && cfg.CoordinatorURL.empty()) {
    errs.push_back(fmt::format(
        "{} requires coordinator URL (set via --coordinator-url or KESTAL_{}_COORDINATOR_URL)",
        service, ToUpper(service)));
  }
  if (!coordinator && !cfg.CoordinatorURL.empty() && !isValidURL(cfg.CoordinatorURL)) {
    errs.push_back(fmt::format(
        "invalid coordinator URL format: {} (must be http:// or https:// with valid host)",
        cfg.CoordinatorURL));
  }
  if (cfg.MTU < minConfiguredMTU || cfg.MTU > maxConfiguredMTU) {
    errs.push_back(fmt::format("MTU must be between {} and {}, got {}", minConfiguredMTU,
                               maxConfiguredMTU, cfg.MTU));
  }
  if (!cfg.QUICListenAddr.empty() && !isValidAddr(cfg.QUICListenAddr)) {
    errs.push_back("invalid QUIC listen address: " + cfg.QUICListenAddr);
  }
  if (!cfg.QUICPublicAddr.empty() && !isValidAddr(cfg.QUICPublicAddr)) {
    errs.push_back("invalid QUIC public address: " + cfg.QUICPublicAddr);
  }
  if (cfg.TLSCert.empty() != cfg.TLSKey.empty()) {
    errs.emplace_back("both tls-cert and tls-key must be provided together");
  }
  if (coordinator && !cfg.MeshCACert.empty() && cfg.MeshCAKey.empty()) {
    errs.emplace_back("mesh-ca-key is required when mesh-ca-cert is provided");
  }
  if (coordinator && !cfg.MeshCAKey.empty() && cfg.MeshCACert.empty()) {
    errs.emplace_back("mesh-ca-cert is required when mesh-ca-key is provided");
  }
  if (!cfg.FirewallMode.empty() && cfg.FirewallMode != "off" && cfg.FirewallMode != "iptables" &&
      cfg.FirewallMode != "nftables") {
    errs.push_back("invalid firewall mode: " + cfg.FirewallMode +
                   " (must be off, iptables, or nftables)");
  }
  if (relay) {
    if (cfg.RelayRateLimit < 1) {
      errs.emplace_back("relay rate limit must be positive");
    }
    if (cfg.RelayRateBurst < 1) {
      errs.emplace_back("relay rate burst must be positive");
    }
    if (cfg.RelayMaxConns < 1) {
      errs.emplace_back("relay max connections must be at least 1");
    }
    if (cfg.QUICWorkers < 0 || cfg.QUICWorkers > 128) {
      errs.emplace_back("quic workers must be between 0 and 128");
    }
  }
  if (coordinator) {
    if (cfg.RelayRateLimit < 0) {
      errs.emplace_back("rate limit cannot be negative");
    }
    if (cfg.RelayRateBurst < 0) {
      errs.emplace_back("rate burst cannot be negative");
    }
    if (cfg.RelayMaxConns < 0) {
      errs.emplace_back("max connections cannot be negative");
    }
  }
  if (cfg.BootstrapTokenTTL < 0ns) {
    errs.emplace_back("bootstrap token TTL cannot be negative");
  }
  if (cfg.FirewallPoll < 0ns) {
    errs.emplace_back("firewall poll interval cannot be negative");
  }
  if (!cfg.QUICPeerAddr.empty()) {
    if (!isValidAddr(cfg.QUICPeerAddr)) {
      errs.push_back("invalid QUIC peer address: " + cfg.QUICPeerAddr);
    }
    if (TrimSpace(cfg.QUICPeerID).empty()) {
      errs.emplace_back(
          "QUICPeerAddr is set but QUICPeerID is empty \u2014 static peer mode requires the "
          "expected peer node ID (Finding 3 deep audit). Set QUICPeerID or migrate to dynamic "
          "peer discovery.");
    }
  }
  if (!cfg.MagicDNSAddr.empty() && !isValidAddr(cfg.MagicDNSAddr)) {
    errs.push_back("invalid MagicDNS address: " + cfg.MagicDNSAddr);
  }
  if (std::string_view doh = TrimSpace(cfg.MagicDNSDoHAddr); !doh.empty()) {
    auto hp = SplitHostPort(doh);
    if (!hp || TrimSpace(hp->second).empty() || !isLoopbackDNSHost(hp->first)) {
      errs.push_back("invalid MagicDNS DoH address: " + cfg.MagicDNSDoHAddr +
                     " (must be loopback host:port, e.g. 127.0.0.1:8853)");
    }
  }
  if (!TrimSpace(cfg.MagicDNSUpstreams).empty()) {
    std::string_view rest = cfg.MagicDNSUpstreams;
    while (true) {
      const size_t comma = rest.find(',');
      std::string_view piece = TrimSpace(rest.substr(0, comma));
      if (!piece.empty() && !isValidDNSUpstream(piece)) {
        errs.push_back(fmt::format("invalid MagicDNS upstream: {} (must be host:port)", piece));
      }
      if (comma == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(comma + 1);
    }
  }
  if (!cfg.ACMEHTTPAddr.empty() && !isValidAddr(cfg.ACMEHTTPAddr)) {
    errs.push_back("invalid ACME HTTP address: " + cfg.ACMEHTTPAddr);
  }
  if (!cfg.ManagementHTTPSListen.empty() && !isValidAddr(cfg.ManagementHTTPSListen)) {
    errs.push_back("invalid management HTTPS address: " + cfg.ManagementHTTPSListen);
  }
  if (!cfg.ManagementHTTPRedirectListen.empty() && !isValidAddr(cfg.ManagementHTTPRedirectListen)) {
    errs.push_back("invalid management HTTP address: " + cfg.ManagementHTTPRedirectListen);
  }
  if (cfg.RateLimitRPM < 0) {
    errs.push_back(fmt::format("rate limit RPM cannot be negative: {}", cfg.RateLimitRPM));
  }
  if (cfg.RateLimitBurst < 0) {
    errs.push_back(fmt::format("rate limit burst cannot be negative: {}", cfg.RateLimitBurst));
  }
  if (cfg.RateLimitAuthRPM < 0) {
    errs.push_back(fmt::format("auth rate limit RPM cannot be negative: {}", cfg.RateLimitAuthRPM));
  }
  if (cfg.RateLimitAuthBurst < 0) {
    errs.push_back(
        fmt::format("auth rate limit burst cannot be negative: {}", cfg.RateLimitAuthBurst));
  }
  if (!cfg.ACMEDomains.empty() && cfg.ACMEEmail.empty()) {
    errs.emplace_back("ACME email is required when ACME domains are specified");
  }
  if (dashboard) {
    if (!isLoopbackAddr(cfg.ListenAddr)) {
      errs.emplace_back(
          "dashboard must bind to a loopback address; publish it through kestal-ingress");
    }
    if (!cfg.ManagementHTTPSListen.empty() || !cfg.ManagementHTTPRedirectListen.empty() ||
        !cfg.ManagementPublicHost.empty()) {
      errs.emplace_back(
          "dashboard native management gateway has been removed; publish dashboard through "
          "kestal-ingress");
    }
    if (!cfg.ACMEDomains.empty() || !cfg.ACMEEmail.empty()) {
      errs.emplace_back("dashboard ACME is not supported; TLS must terminate at kestal-ingress");
    }
  }
  if (cfg.BootstrapTokenTTL > 168h) {
    errs.emplace_back("bootstrap token TTL should not exceed 7 days (168h)");
  }
  if (agent) {
    if (cfg.EnrollmentToken.empty() && cfg.IdentityPath.empty()) {
      errs.emplace_back("agent requires either enrollment token or existing identity");
    }
    if (!cfg.AgentRuntimeMode.empty() && ToLower(TrimSpace(cfg.AgentRuntimeMode)) != "host") {
      errs.emplace_back("agent runtime mode must be host");
    }
  }

  if (errs.empty()) {
    return {};
  }
  std::string msg = "configuration validation failed:";
  for (const auto& line : errs) {
    msg.append("\n  - ").append(line);
  }
  return Fail(std::move(msg));
}

} // namespace kestal::config
