#include "config/address.h"
#include "config/config.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kestal::config {
namespace {

using namespace std::chrono_literals;

// The record Load produces for the relay with no flags and no variables.
Config relayConfig() {
  Config c;
  c.ListenAddr = "0.0.0.0:8082";
  c.NodeKind = "peer";
  c.MTU = 1433;
  c.QUICListenAddr = "0.0.0.0:4243";
  c.BootstrapTokenTTL = 24h;
  c.ACMEHTTPAddr = "0.0.0.0:80";
  c.FirewallMode = "off";
  c.FirewallPoll = 10s;
  c.RelayRateLimit = 1000;
  c.RelayRateBurst = 200;
  c.RelayMaxConns = 10000;
  c.RelayStatePath = "/var/lib/kestal/relay.state";
  return c;
}

// The lines of a validation error, without the title; empty when validation passed.
std::vector<std::string> failures(const Config& c, std::string_view service) {
  auto st = Validate(c, service);
  if (st) {
    return {};
  }
  const std::string& msg = st.error().Message();
  const std::string title = "configuration validation failed:";
  EXPECT_TRUE(msg.starts_with(title + "\n  - ")) << msg;
  std::vector<std::string> lines;
  size_t pos = title.size();
  while (pos < msg.size()) {
    EXPECT_EQ(msg.substr(pos, 5), "\n  - ");
    size_t next = msg.find("\n  - ", pos + 5);
    lines.push_back(
        msg.substr(pos + 5, next == std::string::npos ? std::string::npos : next - pos - 5));
    pos = next == std::string::npos ? msg.size() : next;
  }
  return lines;
}

TEST(Validate, RelayDefaultsPass) {
  EXPECT_TRUE(Validate(relayConfig(), "relay").has_value());
  EXPECT_TRUE(relayConfig().Validate("relay").has_value());
}

struct RuleCase {
  std::string name;
  std::string service;
  std::function<void(Config&)> change;
  std::vector<std::string> want; // empty: passes
};

TEST(Validate, Rules) {
  const std::string peerIDLine =
      "QUICPeerAddr is set but QUICPeerID is empty \u2014 static peer mode requires the "
      "expected peer node ID (Finding 3 deep audit). Set QUICPeerID or migrate to dynamic peer "
      "discovery.";
  const std::string dohLine = " (must be loopback host:port, e.g. 127.0.0.1:8853)";
  const RuleCase cases[] = {
      {"empty listen",
       "relay",
       [](Config& c) { c.ListenAddr = ""; },
       {"listen address is required"}},
      {"listen without host",
       "relay",
       [](Config& c) { c.ListenAddr = ":8082"; },
       {"invalid listen address: :8082"}},
      {"listen ipv6", "relay", [](Config& c) { c.ListenAddr = "[::]:8082"; }, {}},
      {"listen host only",
       "relay",
       [](Config& c) { c.ListenAddr = "localhost"; },
       {"invalid listen address: localhost"}},
      {"listen empty port",
       "relay",
       [](Config& c) { c.ListenAddr = "localhost:"; },
       {"invalid listen address: localhost:"}},
      {"listen shown untrimmed",
       "relay",
       [](Config& c) { c.ListenAddr = " x:8a "; },
       {"invalid listen address:  x:8a "}},
      {"coordinator url ftp",
       "relay",
       [](Config& c) { c.CoordinatorURL = "ftp://coord"; },
       {"invalid coordinator URL format: ftp://coord (must be http:// or https:// with valid "
        "host)"}},
      {"coordinator url port 0",
       "relay",
       [](Config& c) { c.CoordinatorURL = "https://coord.example:0"; },
       {"invalid coordinator URL format: https://coord.example:0 (must be http:// or https:// "
        "with valid host)"}},
      {"coordinator url ok",
       "relay",
       [](Config& c) { c.CoordinatorURL = "HTTPS://coord.example/api"; },
       {}},
      {"coordinator url unchecked for coordinator",
       "coordinator",
       [](Config& c) { c.CoordinatorURL = "ftp://x"; },
       {}},
      {"agent needs coordinator url",
       "agent",
       [](Config& c) {
         c.QUICListenAddr = "";
         c.IdentityPath = "/id.json";
       },
       {"agent requires coordinator URL (set via --coordinator-url or "
        "KESTAL_AGENT_COORDINATOR_URL)"}},
      {"mtu low",
       "relay",
       [](Config& c) { c.MTU = 575; },
       {"MTU must be between 576 and 9000, got 575"}},
      {"mtu high",
       "relay",
       [](Config& c) { c.MTU = 9001; },
       {"MTU must be between 576 and 9000, got 9001"}},
      {"mtu bounds", "relay", [](Config& c) { c.MTU = 576; }, {}},
      {"mtu upper bound", "relay", [](Config& c) { c.MTU = 9000; }, {}},
      {"quic listen",
       "relay",
       [](Config& c) { c.QUICListenAddr = "4243"; },
       {"invalid QUIC listen address: 4243"}},
      {"quic listen empty", "relay", [](Config& c) { c.QUICListenAddr = ""; }, {}},
      {"quic public",
       "relay",
       [](Config& c) { c.QUICPublicAddr = "relay.example"; },
       {"invalid QUIC public address: relay.example"}},
      {"tls cert only",
       "relay",
       [](Config& c) { c.TLSCert = "/c.pem"; },
       {"both tls-cert and tls-key must be provided together"}},
      {"tls key only",
       "relay",
       [](Config& c) { c.TLSKey = "/k.pem"; },
       {"both tls-cert and tls-key must be provided together"}},
      {"tls pair",
       "relay",
       [](Config& c) {
         c.TLSCert = "/c.pem";
         c.TLSKey = "/k.pem";
       },
       {}},
      {"mesh ca pair ignored by relay", "relay", [](Config& c) { c.MeshCACert = "/ca.pem"; }, {}},
      {"mesh ca key missing",
       "coordinator",
       [](Config& c) { c.MeshCACert = "/ca.pem"; },
       {"mesh-ca-key is required when mesh-ca-cert is provided"}},
      {"mesh ca cert missing",
       "coordinator",
       [](Config& c) { c.MeshCAKey = "/ca.key"; },
       {"mesh-ca-cert is required when mesh-ca-key is provided"}},
      {"firewall mode case",
       "relay",
       [](Config& c) { c.FirewallMode = "NFTABLES"; },
       {"invalid firewall mode: NFTABLES (must be off, iptables, or nftables)"}},
      {"firewall mode empty", "relay", [](Config& c) { c.FirewallMode = ""; }, {}},
      {"firewall mode nftables", "relay", [](Config& c) { c.FirewallMode = "nftables"; }, {}},
      {"relay limits",
       "relay",
       [](Config& c) {
         c.RelayRateLimit = 0;
         c.RelayRateBurst = -1;
         c.RelayMaxConns = 0;
       },
       {"relay rate limit must be positive", "relay rate burst must be positive",
        "relay max connections must be at least 1"}},
      {"quic workers negative", "relay", [](Config& c) { c.QUICWorkers = -1; },
       {"quic workers must be between 0 and 128"}},
      {"quic workers above the group limit", "relay", [](Config& c) { c.QUICWorkers = 129; },
       {"quic workers must be between 0 and 128"}},
      {"quic workers at the group limit", "relay", [](Config& c) { c.QUICWorkers = 128; }, {}},
      {"coordinator accepts zero limits",
       "coordinator",
       [](Config& c) {
         c.RelayRateLimit = 0;
         c.RelayRateBurst = 0;
         c.RelayMaxConns = 0;
       },
       {}},
      {"coordinator refuses negative limits",
       "coordinator",
       [](Config& c) {
         c.RelayRateLimit = -1;
         c.RelayRateBurst = -1;
         c.RelayMaxConns = -1;
       },
       {"rate limit cannot be negative", "rate burst cannot be negative",
        "max connections cannot be negative"}},
      {"ttl exactly 7 days", "relay", [](Config& c) { c.BootstrapTokenTTL = 168h; }, {}},
      {"ttl over 7 days",
       "relay",
       [](Config& c) { c.BootstrapTokenTTL = 168h + 1ns; },
       {"bootstrap token TTL should not exceed 7 days (168h)"}},
      {"ttl negative",
       "relay",
       [](Config& c) { c.BootstrapTokenTTL = -1s; },
       {"bootstrap token TTL cannot be negative"}},
      {"firewall poll negative",
       "relay",
       [](Config& c) { c.FirewallPoll = -1ns; },
       {"firewall poll interval cannot be negative"}},
      {"quic peer bad and no id",
       "relay",
       [](Config& c) { c.QUICPeerAddr = "peer"; },
       {"invalid QUIC peer address: peer", peerIDLine}},
      {"quic peer blank id",
       "relay",
       [](Config& c) {
         c.QUICPeerAddr = "10.0.0.2:4242";
         c.QUICPeerID = "  ";
       },
       {peerIDLine}},
      {"quic peer with id",
       "relay",
       [](Config& c) {
         c.QUICPeerAddr = "10.0.0.2:4242";
         c.QUICPeerID = "node-1";
       },
       {}},
      {"magic dns addr",
       "relay",
       [](Config& c) { c.MagicDNSAddr = ":53"; },
       {"invalid MagicDNS address: :53"}},
      {"doh not loopback",
       "relay",
       [](Config& c) { c.MagicDNSDoHAddr = "0.0.0.0:8853"; },
       {"invalid MagicDNS DoH address: 0.0.0.0:8853" + dohLine}},
      {"doh without port",
       "relay",
       [](Config& c) { c.MagicDNSDoHAddr = " 127.0.0.1 "; },
       {"invalid MagicDNS DoH address:  127.0.0.1 " + dohLine}},
      {"doh blank port",
       "relay",
       [](Config& c) { c.MagicDNSDoHAddr = "127.0.0.1:"; },
       {"invalid MagicDNS DoH address: 127.0.0.1:" + dohLine}},
      {"doh loopback forms", "relay", [](Config& c) { c.MagicDNSDoHAddr = " [::1]:8853 "; }, {}},
      {"doh blank", "relay", [](Config& c) { c.MagicDNSDoHAddr = "   "; }, {}},
      {"upstreams",
       "relay",
       [](Config& c) { c.MagicDNSUpstreams = "1.1.1.1:53, ,9.9.9.9, [2606:4700::1111]:53,x:y"; },
       {"invalid MagicDNS upstream: 9.9.9.9 (must be host:port)",
        "invalid MagicDNS upstream: x:y (must be host:port)"}},
      {"acme http addr",
       "relay",
       [](Config& c) { c.ACMEHTTPAddr = "0.0.0.0:http"; },
       {"invalid ACME HTTP address: 0.0.0.0:http"}},
      {"management addresses",
       "relay",
       [](Config& c) {
         c.ManagementHTTPSListen = "x";
         c.ManagementHTTPRedirectListen = "y";
       },
       {"invalid management HTTPS address: x", "invalid management HTTP address: y"}},
      {"negative rate limits",
       "relay",
       [](Config& c) {
         c.RateLimitRPM = -1;
         c.RateLimitBurst = -2;
         c.RateLimitAuthRPM = -3;
         c.RateLimitAuthBurst = -4;
       },
       {"rate limit RPM cannot be negative: -1", "rate limit burst cannot be negative: -2",
        "auth rate limit RPM cannot be negative: -3",
        "auth rate limit burst cannot be negative: -4"}},
      {"acme without email",
       "relay",
       [](Config& c) { c.ACMEDomains = "relay.example"; },
       {"ACME email is required when ACME domains are specified"}},
      {"dashboard rules",
       "dashboard",
       [](Config& c) {
         c.QUICListenAddr = "";
         c.CoordinatorURL = "http://coord:8080";
         c.ListenAddr = "0.0.0.0:3000";
         c.ManagementPublicHost = "dash.example";
         c.ACMEEmail = "ops@example.com";
       },
       {"dashboard must bind to a loopback address; publish it through kestal-ingress",
        "dashboard native management gateway has been removed; publish dashboard through "
        "kestal-ingress",
        "dashboard ACME is not supported; TLS must terminate at kestal-ingress"}},
      {"dashboard on loopback",
       "dashboard",
       [](Config& c) {
         c.CoordinatorURL = "http://coord:8080";
         c.ListenAddr = "localhost:3000";
       },
       {}},
      {"agent identity and runtime mode",
       "agent",
       [](Config& c) {
         c.CoordinatorURL = "https://coord";
         c.AgentRuntimeMode = "container";
       },
       {"agent requires either enrollment token or existing identity",
        "agent runtime mode must be host"}},
      {"agent runtime mode host",
       "agent",
       [](Config& c) {
         c.CoordinatorURL = "https://coord";
         c.EnrollmentToken = "tok";
         c.AgentRuntimeMode = " HOST ";
       },
       {}},
      {"agent rules not applied to relay",
       "relay",
       [](Config& c) { c.AgentRuntimeMode = "container"; },
       {}},
      {"unknown service gets only shared rules",
       "Relay",
       [](Config& c) { c.RelayRateLimit = 0; },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = relayConfig();
    c.change(cfg);
    EXPECT_EQ(failures(cfg, c.service), c.want);
  }
}

TEST(Validate, CollectsEveryFailureInRuleOrder) {
  Config c = relayConfig();
  c.ListenAddr = ":1";
  c.BootstrapTokenTTL = 200h;
  c.MTU = 100;
  c.FirewallMode = "ufw";
  auto st = Validate(c, "relay");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "configuration validation failed:\n"
            "  - invalid listen address: :1\n"
            "  - MTU must be between 576 and 9000, got 100\n"
            "  - invalid firewall mode: ufw (must be off, iptables, or nftables)\n"
            "  - bootstrap token TTL should not exceed 7 days (168h)");
  EXPECT_EQ(st.error().Unwrap(), nullptr);
}

TEST(AddressPredicates, IsValidAddr) {
  const std::pair<std::string, bool> cases[] = {
      {"0.0.0.0:4243", true}, {"[::]:4243", true}, {"host:1", true},   {"a:b:99999", true},
      {":4243", false},       {"host", false},     {"host:", false},   {"", false},
      {"host:12a", false},    {"host:-1", false},  {"host: 1", false},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(isValidAddr(in), want) << in;
  }
}

TEST(AddressPredicates, IsValidURL) {
  const std::pair<std::string, bool> cases[] = {
      {"https://coord.example", true},
      {"http://coord.example:8080/v1?x=1#frag", true},
      {"HTTP://Coord", true},
      {"https://[::1]:443", true},
      {"https://[::1]", true},
      {"https://user:pw@coord:65535", true},
      {"https://coord:", true},
      {"http://:8080", true}, // the host part, port included, is not blank
      {"", false},
      {"coord.example", false},
      {"ftp://coord", false},
      {"https://", false},
      {"https:///path", false},
      {"https:coord", false},
      {"https://coord:0", false},
      {"https://coord:65536", false},
      {"https://coord:99999999999999999999", false},
      {"https://coord:http", false},
      {"https://co ord", false},
      {"https://coord/%zz", false},
      {"https://[::1", false},
      {"https://coord\n", false},
      {"://coord", false},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(isValidURL(in), want) << in;
  }
}

TEST(AddressPredicates, SplitHostPortAndUpstreams) {
  auto hp = SplitHostPort("[fe80::1]:53");
  ASSERT_TRUE(hp.has_value());
  EXPECT_EQ(hp->first, "fe80::1");
  EXPECT_EQ(hp->second, "53");
  for (const char* bad : {"1.1.1.1", "::1:53", "[::1]", "[::1]53", "[::1]:5:3", "a[b]:1", "]:1"}) {
    EXPECT_FALSE(SplitHostPort(bad).has_value()) << bad;
  }
  const std::pair<std::string, bool> upstreams[] = {
      {"1.1.1.1:53", true},
      {" dns.example:853 ", true},
      {"[2606:4700::1111]:53", true},
      {"1.1.1.1", false},
      {":53", false},
      {"1.1.1.1:", false},
      {"1.1.1.1:dns", false},
  };
  for (const auto& [in, want] : upstreams) {
    EXPECT_EQ(isValidDNSUpstream(in), want) << in;
  }
}

TEST(AddressPredicates, Loopback) {
  const std::pair<std::string, bool> hosts[] = {
      {"localhost", true},
      {" LocalHost ", true},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"[::1]", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"0.0.0.0", false},
      {"10.0.0.1", false},
      {"::", false},
      {"::127.0.0.1", false},
      {"127.0.0.01", false},
      {"localhost.example", false},
      {"", false},
  };
  for (const auto& [in, want] : hosts) {
    EXPECT_EQ(isLoopbackDNSHost(in), want) << in;
  }
  const std::pair<std::string, bool> addrs[] = {
      {"127.0.0.1:3000", true}, {"[::1]:3000", true}, {"localhost:3000", true},
      {"::1:3000", true}, // not a clean host:port, so split at the last colon
      {"0.0.0.0:3000", false},  {"localhost", false}, {":3000", false},
  };
  for (const auto& [in, want] : addrs) {
    EXPECT_EQ(isLoopbackAddr(in), want) << in;
  }
}

} // namespace
} // namespace kestal::config
