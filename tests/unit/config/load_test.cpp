/*
 * Checks how flags, environment variables and built-in defaults are merged into one Config, and
 * which error text appears when they cannot be. The Load tests go through a Loader, which turns a
 * map of variables into the lookup callback of Load, passes the arguments on and collects usage
 * and help text in two string streams. The precedence pinned here is flag over variable over
 * default, except that a malformed typed variable ends loading even when a flag for that option is
 * given. Tables pair a flag name and variable suffix with a pointer to the Config member they must
 * reach. Tests near the end also call the node-kind, default-path and packet-size helpers
 * directly.
 */
#include "config/config.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kestal::config {
namespace {

using namespace std::chrono_literals;
using Vars = std::map<std::string, std::string>;

// Loads with a fake environment, host name and usage stream so nothing leaks in from the
// machine running the tests.
struct Loader {
  // Tests replace or clear this map between calls on one Loader, and the next call sees the change
  // because the lookup reads the map live. HOME has to be put here as well: without it or
  // XDG_CONFIG_HOME the path defaults have no user config directory to build on.
  Vars vars;
  // Selects the variable prefix as well as the defaults: "relay" makes Load read names starting
  // with KESTAL_RELAY_, and the same word appears in the usage title.
  std::string service = "relay";
  std::string defaultListen = "0.0.0.0:8082";
  // Neither stream is reset between calls, so output piles up over the life of a Loader. Tests
  // that check the text of several runs build a fresh Loader for each run.
  std::ostringstream usage;
  std::ostringstream help;

  // The arguments carry no program name: the first element is already parsed as a flag. Calling
  // with none exercises variables and defaults alone.
  Result<Config> operator()(const std::vector<std::string>& args = {}) {
    LoadOptions opts;
    // The callback holds a pointer to this Loader and the options hold pointers to its streams, so
    // the Loader must outlive the call. Returning nullopt keeps an unset variable distinct from
    // one set to an empty string, which leaves it to Load to treat the two alike.
    opts.lookupEnv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) {
        return std::nullopt;
      }
      return it->second;
    };
    opts.usageOut = &usage;
    opts.helpOut = &help;
    // A fixed name makes the agent's NodeName default predictable; the expected value in the
    // service table is this same string.
    opts.hostname = [] { return std::string("host-7"); };
    return Load(service, defaultListen, args, opts);
  }
};

// Expected relay result when HOME is /home/op and no other variable is set. IdentityPath and
// ACMECacheDir are built from that HOME, while the /var/lib/kestal paths do not depend on it.
// Fields not assigned here keep the values a fresh Config has, so a changed relay default has to
// be mirrored in this function.
Config relayDefaults() {
  Config c;
  c.ListenAddr = "0.0.0.0:8082";
  c.NodeKind = "peer";
  c.MTU = 1433;
  c.QUICListenAddr = "0.0.0.0:4243";
  c.IdentityPath = "/home/op/.config/kestal/kestal_agent_identity.json";
  c.BootstrapTokenTTL = 24h;
  c.ACMECacheDir = "/home/op/.config/kestal/acme";
  c.ACMEHTTPAddr = "0.0.0.0:80";
  c.MagicDNSTTL = 30;
  c.MagicDNSRefresh = 30;
  c.FirewallMode = "off";
  c.AutoUpdateEnabled = true;
  c.TrustMeshCA = true;
  c.FirewallPoll = 10s;
  c.FirewallChain = "KESTAL";
  c.FirewallState = "/var/lib/kestal/firewall";
  c.RateLimitOn = true;
  c.RemoteSSHRequireSupervisorApproval = true;
  c.RelayRateLimit = 1000;
  c.RelayRateBurst = 200;
  c.RelayMaxConns = 10000;
  c.RelayStatePath = "/var/lib/kestal/relay.state";
  return c;
}

TEST(Load, RelayDefaultsWithoutFlagsOrVariables) {
  Loader load;
  load.vars = {{"HOME", "/home/op"}};
  auto cfg = load();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(*cfg, relayDefaults()); // NodeName stays empty: the relay ignores the host name
  EXPECT_EQ(load.usage.str(), "");
}

// Every text option is wired to its own variable and flag, and the flag wins.
TEST(Load, TextOptionsReadVariableThenFlag) {
  // Flag and suffix are both spelled out because one cannot be derived from the other:
  // acme-http-addr reads _ACME_HTTP, relay-reg-token reads _RELAY_TOKEN and trust-mesh-ca-users
  // reads _TRUST_USERS.
  struct Case {
    const char* flag;
    const char* suffix;
    std::string Config::*field;
  };
  // Two options given as text are absent because their values are transformed on the way in. With
  // "from-env:1", node-kind would come out as "peer", and remote-ssh-allowed-users fills a list
  // instead of a string. Both are covered by the normalisation test below.
  const Case cases[] = {
      {"listen", "_LISTEN", &Config::ListenAddr},
      {"coordinator-url", "_COORDINATOR_URL", &Config::CoordinatorURL},
      {"api-token", "_API_TOKEN", &Config::APIToken},
      {"db-url", "_DB_URL", &Config::DBURL},
      {"mesh-ca-cert", "_MESH_CA_CERT", &Config::MeshCACert},
      {"mesh-cert", "_MESH_CERT", &Config::MeshCert},
      {"mesh-key", "_MESH_KEY", &Config::MeshKey},
      {"tls-cert", "_TLS_CERT", &Config::TLSCert},
      {"tls-key", "_TLS_KEY", &Config::TLSKey},
      {"metrics-allowed-ips", "_METRICS_ALLOWED_IPS", &Config::MetricsAllowedIPs},
      {"acme-domains", "_ACME_DOMAINS", &Config::ACMEDomains},
      {"acme-email", "_ACME_EMAIL", &Config::ACMEEmail},
      {"acme-cache", "_ACME_CACHE", &Config::ACMECacheDir},
      {"acme-http-addr", "_ACME_HTTP", &Config::ACMEHTTPAddr},
      {"quic-listen", "_QUIC_LISTEN", &Config::QUICListenAddr},
      {"quic-public-addr", "_QUIC_PUBLIC_ADDR", &Config::QUICPublicAddr},
      {"firewall-mode", "_FIREWALL_MODE", &Config::FirewallMode},
      {"xdp-acl-iface", "_XDP_ACL_IFACE", &Config::XDPACLInterface},
      {"relay-state", "_RELAY_STATE", &Config::RelayStatePath},
      {"relay-reg-token", "_RELAY_TOKEN", &Config::RelayRegToken},
      {"relay-region", "_RELAY_REGION", &Config::RelayRegion},
      {"token", "_TOKEN", &Config::EnrollmentToken},
      {"api-tokens", "_API_TOKENS", &Config::APITokens},
      {"auth-key", "_AUTH_KEY", &Config::AuthKey},
      {"session-id", "_SESSION_ID", &Config::SessionId},
      {"runtime-mode", "_RUNTIME_MODE", &Config::AgentRuntimeMode},
      {"compatibility-report", "_COMPATIBILITY_REPORT", &Config::AgentCompatibilityReportPath},
      {"name", "_NAME", &Config::NodeName},
      {"stun-listen", "_STUN_LISTEN", &Config::STUNListen},
      {"stun-servers", "_STUN_SERVERS", &Config::AgentSTUNServers},
      {"quic-peer", "_QUIC_PEER", &Config::QUICPeerAddr},
      {"quic-peer-id", "_QUIC_PEER_ID", &Config::QUICPeerID},
      {"tun", "_TUN", &Config::TunName},
      {"iface", "_IFACE", &Config::Interface},
      {"peer-mac", "_PEER_MAC", &Config::PeerMAC},
      {"store", "_STORE", &Config::StorePath},
      {"identity", "_IDENTITY", &Config::IdentityPath},
      {"mesh-ca-key", "_MESH_CA_KEY", &Config::MeshCAKey},
      {"ca-kek", "_CA_KEK", &Config::CAKEK},
      {"management-https-listen", "_MANAGEMENT_HTTPS_LISTEN", &Config::ManagementHTTPSListen},
      {"management-http-redirect-listen", "_MANAGEMENT_HTTP_REDIRECT_LISTEN",
       &Config::ManagementHTTPRedirectListen},
      {"management-public-host", "_MANAGEMENT_PUBLIC_HOST", &Config::ManagementPublicHost},
      {"relays", "_RELAYS", &Config::RelayAddrs},
      {"magic-dns-addr", "_MAGIC_DNS_ADDR", &Config::MagicDNSAddr},
      {"magic-dns-domain", "_MAGIC_DNS_DOMAIN", &Config::MagicDNSDomain},
      {"magic-dns-upstreams", "_MAGIC_DNS_UPSTREAMS", &Config::MagicDNSUpstreams},
      {"magic-dns-doh-addr", "_MAGIC_DNS_DOH_ADDR", &Config::MagicDNSDoHAddr},
      {"trust-mesh-ca-users", "_TRUST_USERS", &Config::TrustMeshCAUsers},
      {"firewall-chain", "_FIREWALL_CHAIN", &Config::FirewallChain},
      {"firewall-state-dir", "_FIREWALL_STATE_DIR", &Config::FirewallState},
      {"waf-asn-db", "_WAF_ASN_DB", &Config::WAFASNDBPath},
      {"waf-country-db", "_WAF_COUNTRY_DB", &Config::WAFCountryDBPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    Loader load;
    // Only the option under test is set, so the value can reach the field through this one
    // variable. The same arbitrary text serves addresses, modes, paths and tokens, which also
    // shows that Load passes it on without checking its form.
    load.vars = {{std::string("KESTAL_RELAY") + c.suffix, "from-env:1"}};
    auto fromEnv = load();
    ASSERT_TRUE(fromEnv.has_value()) << fromEnv.error().Message();
    // The member access in c.field binds tighter than the .* operator, so this reads the field
    // named by the table row from the loaded Config.
    EXPECT_EQ((*fromEnv).*c.field, "from-env:1");

    // The variable is still set during this second load, which is what proves that the flag wins
    // and not merely that it works.
    auto fromFlag = load({std::string("-") + c.flag + "=from-flag:2"});
    ASSERT_TRUE(fromFlag.has_value()) << fromFlag.error().Message();
    EXPECT_EQ((*fromFlag).*c.field, "from-flag:2");
  }
}

TEST(Load, IntegerAndBooleanOptionsReadVariableThenFlag) {
  // The variable and flag values differ, 500 against 50, so a result of 50 can only have come from
  // the flag while the variable is still present.
  const std::tuple<const char*, const char*, int32_t Config::*> ints[] = {
      {"mtu", "_MTU", &Config::MTU},
      {"rate-limit", "_RATE_LIMIT", &Config::RelayRateLimit},
      {"rate-burst", "_RATE_BURST", &Config::RelayRateBurst},
      {"max-connections", "_MAX_CONNECTIONS", &Config::RelayMaxConns},
      {"quic-workers", "_QUIC_WORKERS", &Config::QUICWorkers},
      {"queue", "_QUEUE", &Config::QueueID},
      {"magic-dns-ttl", "_MAGIC_DNS_TTL", &Config::MagicDNSTTL},
      {"magic-dns-refresh", "_MAGIC_DNS_REFRESH", &Config::MagicDNSRefresh},
      {"rate-limit-rpm", "_RATE_LIMIT_RPM", &Config::RateLimitRPM},
      {"rate-limit-burst", "_RATE_LIMIT_BURST", &Config::RateLimitBurst},
      {"rate-limit-auth-rpm", "_RATE_LIMIT_AUTH_RPM", &Config::RateLimitAuthRPM},
      {"rate-limit-auth-burst", "_RATE_LIMIT_AUTH_BURST", &Config::RateLimitAuthBurst},
  };
  for (const auto& [flag, suffix, field] : ints) {
    SCOPED_TRACE(flag);
    Loader load;
    load.vars = {{std::string("KESTAL_RELAY") + suffix, "500"}};
    EXPECT_EQ(load().value().*field, 500);
    EXPECT_EQ(load({std::string("-") + flag, "50"}).value().*field, 50);
    // The hexadecimal form is accepted in a flag: 0x32 is 3 * 16 + 2 = 50. Variables are stricter,
    // and the error table below expects 0x10 to be refused there. This line also covers the double
    // dash and the "=" form, where the one above uses a single dash and a separate argument.
    EXPECT_EQ(load({std::string("--") + flag + "=0x32"}).value().*field, 50);
  }
  // These options do not share one parser for their variables. Some accept the strconv.ParseBool
  // words, trust-mesh-ca and auto-update accept on/off words, and rate-limit-enabled only looks
  // for a few words that mean off. The text "0" means false to all three, so one loop can serve
  // the whole table.
  const std::tuple<const char*, const char*, bool Config::*> bools[] = {
      {"insecure-http", "_INSECURE_HTTP", &Config::AllowInsecureHTTP},
      {"metrics-public", "_METRICS_PUBLIC", &Config::MetricsPublic},
      {"exit-node", "_EXIT_NODE", &Config::ExitNodeIntent},
      {"zero-copy", "_ZERO_COPY", &Config::ZeroCopy},
      {"require-ca-kek", "_REQUIRE_CA_KEK", &Config::RequireCAKEK},
      {"magic-dns-ipv6", "_MAGIC_DNS_IPV6", &Config::MagicDNSIPv6},
      {"remote-ssh-enabled", "_REMOTE_SSH_ENABLED", &Config::RemoteSSHEnabled},
      {"remote-ssh-require-supervisor-approval", "_REMOTE_SSH_REQUIRE_SUPERVISOR_APPROVAL",
       &Config::RemoteSSHRequireSupervisorApproval},
      {"auto-update", "_AUTO_UPDATE", &Config::AutoUpdateEnabled},
      {"trust-mesh-ca", "_TRUST_MESH_CA", &Config::TrustMeshCA},
      {"rate-limit-enabled", "_RATE_LIMIT_ENABLED", &Config::RateLimitOn},
  };
  for (const auto& [flag, suffix, field] : bools) {
    SCOPED_TRACE(flag);
    Loader load;
    load.vars = {{std::string("KESTAL_RELAY") + suffix, "0"}};
    EXPECT_FALSE(load().value().*field);
    // A boolean flag without a value means true, and here it overrides the variable that still
    // says "0".
    EXPECT_TRUE(load({std::string("-") + flag}).value().*field);
    // With the variable gone, false has to come from the flag. That matters for options such as
    // auto-update whose default is true; if "0" were still set, the check would pass even with the
    // flag ignored.
    load.vars.clear();
    EXPECT_FALSE(load({std::string("-") + flag + "=false"}).value().*field);
  }
}

TEST(Load, DurationOptionsReadVariableThenFlag) {
  Loader load;
  // Units can be combined, so 1h30m is 60 + 30 = 90 minutes. A bare number is an error, as the
  // "10" case for the same firewall variable shows further down.
  load.vars = {{"KESTAL_RELAY_BOOTSTRAP_TOKEN_TTL", "1h30m"},
               {"KESTAL_RELAY_FIREWALL_POLL", "300ms"}};
  auto cfg = load();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->BootstrapTokenTTL, 90min);
  EXPECT_EQ(cfg->FirewallPoll, 300ms);
  // Both variables are still set, so 2h and 1s show the flags winning over 1h30m and 300ms. One
  // flag uses "=" and the other takes the next argument.
  cfg = load({"-bootstrap-token-ttl=2h", "-firewall-poll", "1s"});
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->BootstrapTokenTTL, 2h);
  EXPECT_EQ(cfg->FirewallPoll, 1s);
  // No flag or variable in this test touches this interval; it has to stay at zero even though
  // other durations were set.
  EXPECT_EQ(cfg->NodeTokenRotationInterval, Duration{0});
}

TEST(Load, EmptyVariableCountsAsAbsent) {
  Loader load;
  // One variable for each of four kinds of outcome: a default passed in by the caller, a number, a
  // text default and a duration. The number and the duration would be syntax errors if the empty
  // string reached their parsers, so the emptiness test has to come before parsing.
  load.vars = {{"KESTAL_RELAY_LISTEN", ""},
               {"KESTAL_RELAY_MTU", ""},
               {"KESTAL_RELAY_FIREWALL_MODE", ""},
               {"KESTAL_RELAY_BOOTSTRAP_TOKEN_TTL", ""}};
  auto cfg = load();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->ListenAddr, "0.0.0.0:8082");
  EXPECT_EQ(cfg->MTU, 1433);
  EXPECT_EQ(cfg->FirewallMode, "off");
  EXPECT_EQ(cfg->BootstrapTokenTTL, 24h);
}

TEST(Load, TextVariablesAreKeptAsWritten) {
  Loader load;
  // RELAY appears twice because the first is the service name and the second belongs to the
  // option's own suffix, _RELAY_REGION.
  load.vars = {{"KESTAL_RELAY_RELAY_REGION", " eu-west "},
               {"KESTAL_RELAY_TRUST_USERS", "  alice,bob \t"}};
  auto cfg = load();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->RelayRegion, " eu-west ");
  EXPECT_EQ(cfg->TrustMeshCAUsers, "alice,bob"); // this one is trimmed
}

// The typed variables are read in a fixed order and the first bad one ends loading. Each case
// sets its own bad value plus every later one, so the expected message also proves the order.
TEST(Load, TypedVariableErrorsInOrder) {
  // The row order is the order in which Load must read the variables, so moving a read means
  // moving the row and its message. _RATE_LIMIT_ENABLED has no row because no value makes it fail.
  // Some rows sit on an edge: "-2147483649" is one below the smallest 32-bit integer, and " 3" and
  // "TRUE " show that these number and boolean parsers do not trim.
  const std::pair<const char*, const char*> badVars[] = {
      {"_MTU", "abc"},
      {"_MAGIC_DNS_TTL", "3.5"},
      {"_MAGIC_DNS_REFRESH", "0x10"},
      {"_MAGIC_DNS_IPV6", "yes"},
      {"_FIREWALL_POLL", "10"},
      {"_RATE_LIMIT_RPM", "-"},
      {"_RATE_LIMIT_BURST", "1e3"},
      {"_TRUST_MESH_CA", " maybe "},
      {"_AUTO_UPDATE", "enabled"},
      {"_RATE_LIMIT_AUTH_RPM", "ten"},
      {"_RATE_LIMIT_AUTH_BURST", " 3"},
      {"_REMOTE_SSH_ENABLED", "on"},
      {"_REMOTE_SSH_REQUIRE_SUPERVISOR_APPROVAL", "Yes"},
      {"_RATE_LIMIT", "99999999999"},
      {"_RATE_BURST", "-2147483649"},
      {"_MAX_CONNECTIONS", "1_000"},
      {"_QUEUE", "q"},
      {"_ZERO_COPY", "2"},
      {"_INSECURE_HTTP", "off"},
      {"_METRICS_PUBLIC", "TRUE "},
      {"_EXIT_NODE", "tRUE"},
      {"_REQUIRE_CA_KEK", "y"},
      {"_BOOTSTRAP_TOKEN_TTL", "1d"},
  };
  // Messages match the rows above by index. The option label is worded separately from the
  // variable name, as in "auth rate limit rpm" for _RATE_LIMIT_AUTH_RPM. The on/off parser quotes
  // the trimmed text, so " maybe " is reported as "maybe", while the strconv-style errors quote
  // the value with its spaces.
  const std::string want[] = {
      R"(parse mtu: strconv.ParseInt: parsing "abc": invalid syntax)",
      R"(parse magic dns ttl: strconv.ParseInt: parsing "3.5": invalid syntax)",
      R"(parse magic dns refresh: strconv.ParseInt: parsing "0x10": invalid syntax)",
      R"(parse magic dns ipv6: strconv.ParseBool: parsing "yes": invalid syntax)",
      R"(parse firewall poll: time: missing unit in duration "10")",
      R"(parse rate limit rpm: strconv.ParseInt: parsing "-": invalid syntax)",
      R"(parse rate limit burst: strconv.ParseInt: parsing "1e3": invalid syntax)",
      R"(parse trust mesh ca: invalid value "maybe" (want on/off/true/false/1/0/yes/no))",
      R"(parse auto update: invalid value "enabled" (want on/off/true/false/1/0/yes/no))",
      R"(parse auth rate limit rpm: strconv.ParseInt: parsing "ten": invalid syntax)",
      R"(parse auth rate limit burst: strconv.ParseInt: parsing " 3": invalid syntax)",
      R"(parse remote ssh enabled: strconv.ParseBool: parsing "on": invalid syntax)",
      R"(parse remote ssh require supervisor approval: strconv.ParseBool: parsing "Yes": invalid syntax)",
      R"(parse rate limit: strconv.ParseInt: parsing "99999999999": value out of range)",
      R"(parse rate burst: strconv.ParseInt: parsing "-2147483649": value out of range)",
      R"(parse max connections: strconv.ParseInt: parsing "1_000": invalid syntax)",
      R"(parse queue: strconv.ParseInt: parsing "q": invalid syntax)",
      R"(parse zero-copy: strconv.ParseBool: parsing "2": invalid syntax)",
      R"(parse insecure http: strconv.ParseBool: parsing "off": invalid syntax)",
      R"(parse metrics public: strconv.ParseBool: parsing "TRUE ": invalid syntax)",
      R"(parse exit node intent: strconv.ParseBool: parsing "tRUE": invalid syntax)",
      R"(parse require ca kek: strconv.ParseBool: parsing "y": invalid syntax)",
      R"(parse bootstrap token ttl: time: unknown unit "d" in duration "1d")",
  };
  // Catches a row added to one array only. It cannot catch two rows swapped in one of them, which
  // shows up as a wrong message at run time.
  static_assert(std::size(badVars) == std::size(want));
  for (size_t i = 0; i < std::size(badVars); ++i) {
    SCOPED_TRACE(badVars[i].first);
    Loader load;
    // For i = 0 all rows are bad and the mtu error must win; for i = 1 mtu is left unset and the
    // magic dns ttl error must win over the rest. Taken together the rounds fix the complete
    // order. The map sorts its keys, so the sequence of insertions here has no influence on the
    // outcome.
    for (size_t j = i; j < std::size(badVars); ++j) {
      load.vars[std::string("KESTAL_RELAY") + badVars[j].first] = badVars[j].second;
    }
    // A flag for the same option does not rescue a bad variable.
    auto cfg = load({"-mtu=1400", "-firewall-poll=1s", "-rate-limit=5"});
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().Message(), want[i]);
    // A bad variable is reported through the returned error alone. Usage text is written for flag
    // mistakes, not for these.
    EXPECT_EQ(load.usage.str(), "");
  }
}

TEST(Load, NumberErrorsKeepTheirCause) {
  Loader load;
  load.vars = {{"KESTAL_RELAY_MTU", "abc"}};
  // The message gets a "parse mtu: " prefix on the way out, yet the cause must still be found
  // through Is, so callers need not compare text.
  EXPECT_TRUE(load().error().Is(ErrSyntax));
  // 4294967296 is 2 to the power 32, which would become 0 if it were cut down to 32 bits. It has
  // to be reported as out of range instead.
  load.vars = {{"KESTAL_RELAY_MAX_CONNECTIONS", "4294967296"}};
  EXPECT_TRUE(load().error().Is(ErrRange));
}

TEST(Load, SwitchWords) {
  // Surrounding spaces, tabs and newlines are dropped and case is ignored. The value of three
  // spaces is empty once trimmed and gives true, the same as the default of both options, instead
  // of an error.
  const std::pair<std::string, bool> ok[] = {
      {" Off ", false}, {"no", false},  {"FALSE", false}, {"0", false},  {"\tON\n", true},
      {"Yes", true},    {"true", true}, {"1", true},      {"   ", true},
  };
  for (const auto& [value, want] : ok) {
    // The brackets make leading and trailing blanks visible in a failure report.
    SCOPED_TRACE("[" + value + "]");
    Loader load;
    // Both options go through the same word list, so each value is tried on the two of them in one
    // load.
    load.vars = {{"KESTAL_RELAY_TRUST_MESH_CA", value}, {"KESTAL_RELAY_AUTO_UPDATE", value}};
    auto cfg = load();
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_EQ(cfg->TrustMeshCA, want);
    EXPECT_EQ(cfg->AutoUpdateEnabled, want);
  }
  Loader load;
  // The value is trimmed first and quoted afterwards: the newline is gone from the message, and
  // the inner quotes come out escaped.
  load.vars = {{"KESTAL_RELAY_AUTO_UPDATE", " say \"hi\"\n"}};
  EXPECT_EQ(load().error().Message(),
            R"(parse auto update: invalid value "say \"hi\"" (want on/off/true/false/1/0/yes/no))");
}

TEST(Load, OffWordsNeverFail) {
  // Only the exact texts "false", "0" and "no" turn the limit off. There is no trimming and no
  // case folding, so "FALSE" and " no" leave it on, and so does "off", which the switch options
  // above read as false. Moving this option to another boolean parser would change these results.
  const std::pair<std::string, bool> cases[] = {
      {"false", false}, {"0", false},  {"no", false},     {"FALSE", true}, {"False", true},
      {" no", true},    {"off", true}, {"garbage", true}, {" \t ", true},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE("[" + value + "]");
    Loader load;
    load.vars = {{"KESTAL_RELAY_RATE_LIMIT_ENABLED", value}};
    auto cfg = load();
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->RateLimitOn, want);
  }
}

TEST(Load, ServiceDependentDefaults) {
  // Expected defaults for one service. The strings are initialised by position, so a new field
  // must be added at the same place in the table rows.
  struct Case {
    std::string service;
    std::string quicListen, nodeName, nodeKind, identity, store, dnsAddr, dnsDomain, doh,
        compatReport;
    bool sshEnabled;
    std::vector<std::string> sshUsers;
  };
  const std::string cfgDir = "/home/op/.config/kestal/";
  // HOME is the same for all rows, so the differences come from the service name alone. The agent
  // is the only row with a node name, magic DNS addresses and SSH enabled for "*". The relay and
  // the agent listen for QUIC on different ports, 4243 and 4242, and the other three get no QUIC
  // address. The coordinator's identity path is fixed and does not follow HOME, although its store
  // path does.
  const Case cases[] = {
      {"relay",
       "0.0.0.0:4243",
       "",
       "peer",
       cfgDir + "kestal_agent_identity.json",
       "",
       "",
       "",
       "",
       "",
       false,
       {}},
      {"agent",
       "0.0.0.0:4242",
       "host-7",
       "peer",
       cfgDir + "kestal_agent_identity.json",
       "",
       "127.0.0.1:53",
       std::string(DefaultMagicDNSDomain),
       "127.0.0.1:8853",
       "/var/lib/kestal/agent/install_compatibility.json",
       true,
       {"*"}},
      {"ingress",
       "",
       "",
       "platform",
       cfgDir + "ingress_identity.json",
       "",
       "",
       "",
       "",
       "",
       false,
       {}},
      {"coordinator",
       "",
       "",
       "peer",
       "/var/lib/kestal/coordinator/remote_ssh_mesh_identity.json",
       cfgDir + "coordinator_store.json",
       "",
       "",
       "",
       "",
       false,
       {}},
      {"dashboard",
       "",
       "",
       "peer",
       cfgDir + "kestal_agent_identity.json",
       "",
       "",
       "",
       "",
       "",
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    Loader load;
    load.service = c.service;
    load.vars = {{"HOME", "/home/op"}};
    auto cfg = load();
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_EQ(cfg->QUICListenAddr, c.quicListen);
    EXPECT_EQ(cfg->NodeName, c.nodeName);
    EXPECT_EQ(cfg->NodeKind, c.nodeKind);
    EXPECT_EQ(cfg->IdentityPath, c.identity);
    EXPECT_EQ(cfg->StorePath, c.store);
    EXPECT_EQ(cfg->MagicDNSAddr, c.dnsAddr);
    EXPECT_EQ(cfg->MagicDNSDomain, c.dnsDomain);
    EXPECT_EQ(cfg->MagicDNSDoHAddr, c.doh);
    EXPECT_EQ(cfg->AgentCompatibilityReportPath, c.compatReport);
    EXPECT_EQ(cfg->RemoteSSHEnabled, c.sshEnabled);
    EXPECT_EQ(cfg->RemoteSSHAllowedUsers, c.sshUsers);
  }
}

TEST(Load, VariablesAreNamedAfterTheService) {
  Loader load;
  load.service = "agent";
  // The SSH user list is blank but not empty. It contains no usable name, so the agent default of
  // "*" stays in force instead of an empty list. The node kind shows that variables are normalised
  // too: "System" becomes "platform".
  load.vars = {{"KESTAL_AGENT_NAME", "n1"},
               {"KESTAL_AGENT_REMOTE_SSH_ALLOWED_USERS", "  "},
               {"KESTAL_AGENT_NODE_KIND", "System"},
               {"KESTAL_RELAY_MTU", "abc"}}; // another service's variable is not read
  auto cfg = load();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->NodeName, "n1");
  EXPECT_EQ(cfg->RemoteSSHAllowedUsers, std::vector<std::string>{"*"});
  EXPECT_EQ(cfg->NodeKind, "platform");
}

TEST(Load, ListsAndNodeKindAreNormalised) {
  Loader load;
  // The list splits at commas into " a", " ", "b ", "" and "". After trimming, the three blank
  // pieces are dropped and "a" and "b" remain in order. The node kind is trimmed and lowercased.
  auto cfg = load({"-remote-ssh-allowed-users= a, ,b ,,", "-node-kind", "  CORE "});
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->RemoteSSHAllowedUsers, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cfg->NodeKind, "core");
  EXPECT_EQ(cfg->MetricsAllowedIPs, "");
}

TEST(Load, EmptyListenAddressIsRefused) {
  Loader load;
  // An empty flag is a real value that replaces the default, unlike an empty variable, which is
  // ignored. That is why this load fails although a default address exists.
  EXPECT_EQ(load({"-listen="}).error().Message(), "listen address is empty");
  // Without a default and without a flag the address is empty as well. The check applies to the
  // final value, so giving the flag afterwards is enough to make loading succeed.
  load.defaultListen = "";
  EXPECT_EQ(load().error().Message(), "listen address is empty");
  EXPECT_TRUE(load({"-listen", "127.0.0.1:1"}).has_value());
}

TEST(Load, FlagErrorsWriteUsageAndWrap) {
  // One case for each way a flag can fail here: an unknown name, a bad number, a missing argument
  // and a bad boolean. The boolean error is worded differently from the numeric one and names the
  // flag without the word "flag".
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-foo"}, "flag provided but not defined: -foo"},
      {{"-mtu=x"}, R"(invalid value "x" for flag -mtu: parse error)"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"-metrics-public=maybe"},
       R"(invalid boolean value "maybe" for -metrics-public: parse error)"},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(want);
    Loader load;
    auto cfg = load(args);
    ASSERT_FALSE(cfg.has_value());
    // The returned error carries the "parse flags: " prefix, but the text on the usage stream
    // starts with the bare message. Both are compared so that the wrapping does not leak into what
    // the user reads.
    EXPECT_EQ(cfg.error().Message(), "parse flags: " + want);
    // The usage follows directly after the message, and its first entry is -acme-cache, so this
    // also pins which flag opens the relay's list.
    EXPECT_TRUE(load.usage.str().starts_with(
        want + "\nUsage of relay:\n  -acme-cache string  [KESTAL_RELAY_ACME_CACHE]\n"))
        << load.usage.str();
    EXPECT_EQ(load.help.str(), "");
  }
}

// A help request writes the usage to the help stream only; -version writes nothing.
TEST(Load, HelpAndVersionAreReportedAsTheirErrors) {
  for (const char* arg : {"-help", "-h", "--help"}) {
    Loader load;
    auto cfg = load({arg});
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().Message(), "parse flags: flag: help requested");
    // Help ends loading as an error with its own identity, so a caller can recognise it with Is
    // and treat it differently from a mistake in the flags.
    EXPECT_TRUE(cfg.error().Is(ErrHelp));
    EXPECT_TRUE(load.help.str().starts_with("Usage of relay:\n"));
    EXPECT_EQ(load.usage.str(), "");
  }
  for (const char* arg : {"-version", "--version"}) {
    Loader load;
    // The valid flag in front shows that -version is recognised after other flags have been
    // parsed, not just as the first argument.
    auto cfg = load({"-mtu=1400", arg});
    ASSERT_FALSE(cfg.has_value());
    EXPECT_TRUE(cfg.error().Is(ErrVersion));
    EXPECT_EQ(load.help.str() + load.usage.str(), "");
  }
}

// The relay's usage: its own flags first, each with a description and its variable; the
// flags of the other programs after their heading; every variable named is one Load reads.
TEST(Load, RelayUsageListsOwnFlagsFirstWithVariables) {
  Loader load;
  ASSERT_FALSE(load({"-h"}).has_value());
  const std::string usage = load.help.str();
  const size_t others = usage.find("\nFlags of the other programs of the product");
  ASSERT_NE(others, std::string::npos) << usage;
  // The text before the heading. A flag found in this part counts as the relay's own, and the
  // searches below rely on the heading being present, which is why its absence is a fatal
  // assertion.
  const std::string own = usage.substr(0, others);
  for (const char* flag : {"listen", "quic-listen", "coordinator-url", "mesh-cert", "db-url",
                           "firewall-mode", "max-connections", "quic-workers", "relay-reg-token"}) {
    // The line break and indent tie the match to the start of an entry, and the trailing space
    // ends the name. Without that space "-listen" would also match a longer flag that begins with
    // the same letters.
    EXPECT_NE(own.find(std::string("\n  -") + flag + " "), std::string::npos) << flag;
  }
  EXPECT_EQ(own.find("\n  -magic-dns-ttl "), std::string::npos);
  EXPECT_NE(usage.find("\n  -magic-dns-ttl ", others), std::string::npos);
  EXPECT_NE(usage.find("\n  -version\n"), std::string::npos);

  const std::vector<std::string> known = KnownVariables("relay");
  // The doubled RELAY is intended: the service prefix KESTAL_RELAY is followed by the suffix
  // _RELAY_TOKEN.
  EXPECT_NE(std::ranges::find(known, "KESTAL_RELAY_RELAY_TOKEN"), known.end());
  EXPECT_NE(std::ranges::find(known, "KESTAL_RELAY_ACME_HTTP"), known.end());
  std::set<std::string> named;
  std::istringstream in(usage);
  std::string line;
  std::string help;
  bool inOwn = true;
  while (std::getline(in, line)) {
    if (line.starts_with("Flags of the other programs of the product")) {
      inOwn = false;
    }
    // Keeps only entry lines. Description lines start with four spaces and a tab, so they fail the
    // first test, and the closing help and version entries have no variable to look up.
    if (!line.starts_with("  -") || line.starts_with("  -h,") || line == "  -version") {
      continue;
    }
    // The search starts at index 3, past the indent and the dash.
    const size_t open = line.find("  [", 3);
    ASSERT_NE(open, std::string::npos) << "no variable: " << line;
    // Cuts out the name between the brackets. For "  -mtu int  [KESTAL_RELAY_MTU]" the match is at
    // 10 and the line has 30 characters, so the name starts at 13 and is 30 - 10 - 4 = 16 long.
    // The 4 stands for the two spaces and both brackets.
    const std::string var = line.substr(open + 3, line.size() - open - 4);
    EXPECT_NE(std::ranges::find(known, var), known.end()) << var;
    named.insert(var);
    if (inOwn) {
      // Reads the description line that belongs to this entry, which also moves the outer loop
      // past it. The indent takes 5 characters, so a size above 8 demands at least 4 characters of
      // text. Flags of the other programs are exempt: -firewall-poll, for one, has no description.
      ASSERT_TRUE(std::getline(in, help));
      EXPECT_GT(help.size(), 8u) << "no description: " << line;
    }
  }
  // The names collected were checked against the known list one by one, so an equal count means
  // that no known variable is left out of the usage, provided the list holds no duplicates.
  EXPECT_EQ(named.size(), known.size());
}

TEST(Load, ParsingStopsAtFirstNonFlag) {
  Loader load;
  // "extra" is the first argument that is not a flag, and parsing ends there without an error. The
  // later -mtu does not replace 1400, and the unknown -bogus is not reported because it is never
  // looked at.
  auto cfg = load({"-mtu=1400", "extra", "-mtu=9999", "-bogus"});
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->MTU, 1400);
}

// Collects the flag names from a usage text by taking the word after the dash on entry lines.
// Being a set, the result ignores order and the heading between the two groups of flags.
std::set<std::string> flagNamesIn(const std::string& usage) {
  std::set<std::string> names;
  std::istringstream in(usage);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("  -")) {
      // In "  -mtu int" the next blank is at index 6, so 6 - 3 = 3 characters are taken. A line
      // such as "  -version" has no later blank; the position is then npos, the count is very
      // large, and substr stops at the end of the line. The help entry yields "h," with its comma.
      names.insert(line.substr(3, line.find_first_of(" \t", 3) - 3));
    }
  }
  return names;
}

TEST(Load, UsageListsEveryFlagWithEffectiveDefaults) {
  Loader load;
  // Defaults shown in the usage are the values after the variables have been applied, so these
  // settings must appear in the help text. The last three hold sensitive values that share one
  // substring, which lets a single search at the end cover them.
  load.vars = {{"HOME", "/home/op"},
               {"KESTAL_RELAY_MAX_CONNECTIONS", "500"},
               {"KESTAL_RELAY_QUIC_LISTEN", "10.0.0.1:4243"},
               {"KESTAL_RELAY_TRUST_MESH_CA", "off"},
               {"KESTAL_RELAY_FIREWALL_POLL", "90s"},
               {"KESTAL_RELAY_API_TOKEN", "s3cret-token"},
               {"KESTAL_RELAY_RELAY_TOKEN", "s3cret-reg"},
               {"KESTAL_RELAY_DB_URL", "postgres://u:s3cret-pw@db/m"}};
  ASSERT_FALSE(load({"-h"}).has_value());
  const std::string usage = load.help.str();

  // The full list of flags from all programs, not just the relay's. Comparing sets finds a missing
  // flag as well as an extra one, so adding or removing a flag means changing this list.
  const std::set<std::string> want = {"listen",
                                      "coordinator-url",
                                      "api-token",
                                      "db-url",
                                      "mesh-ca-cert",
                                      "mesh-cert",
                                      "mesh-key",
                                      "tls-cert",
                                      "tls-key",
                                      "insecure-http",
                                      "metrics-public",
                                      "metrics-allowed-ips",
                                      "acme-domains",
                                      "acme-email",
                                      "acme-cache",
                                      "acme-http-addr",
                                      "quic-listen",
                                      "quic-public-addr",
                                      "firewall-mode",
                                      "xdp-acl-iface",
                                      "rate-limit",
                                      "rate-burst",
                                      "max-connections",
                                      "quic-workers",
                                      "relay-state",
                                      "relay-reg-token",
                                      "relay-region",
                                      "mtu",
                                      "token",
                                      "api-tokens",
                                      "auth-key",
                                      "session-id",
                                      "exit-node",
                                      "runtime-mode",
                                      "compatibility-report",
                                      "name",
                                      "node-kind",
                                      "stun-listen",
                                      "stun-servers",
                                      "quic-peer",
                                      "quic-peer-id",
                                      "tun",
                                      "iface",
                                      "peer-mac",
                                      "queue",
                                      "zero-copy",
                                      "store",
                                      "identity",
                                      "mesh-ca-key",
                                      "ca-kek",
                                      "require-ca-kek",
                                      "management-https-listen",
                                      "management-http-redirect-listen",
                                      "management-public-host",
                                      "bootstrap-token-ttl",
                                      "relays",
                                      "magic-dns-addr",
                                      "magic-dns-domain",
                                      "magic-dns-ttl",
                                      "magic-dns-refresh",
                                      "magic-dns-ipv6",
                                      "magic-dns-upstreams",
                                      "magic-dns-doh-addr",
                                      "auto-update",
                                      "trust-mesh-ca",
                                      "trust-mesh-ca-users",
                                      "firewall-poll",
                                      "firewall-chain",
                                      "firewall-state-dir",
                                      "rate-limit-rpm",
                                      "rate-limit-burst",
                                      "rate-limit-enabled",
                                      "rate-limit-auth-rpm",
                                      "rate-limit-auth-burst",
                                      "waf-asn-db",
                                      "waf-country-db",
                                      "remote-ssh-enabled",
                                      "remote-ssh-allowed-users",
                                      "remote-ssh-require-supervisor-approval"};
  std::set<std::string> listed = flagNamesIn(usage);
  // Erasing returns the number of elements removed, so the sum is 2 only if both entries were
  // listed. They must be gone before the comparison below, as the expected list leaves them out.
  EXPECT_EQ(listed.erase("h,") + listed.erase("version"), 2u); // the closing entries
  EXPECT_EQ(listed, want);

  // Whole entries, so the type word, variable, description and default are checked together.
  // Durations are printed in normal form: 90s from the variable becomes 1m30s and 24h becomes
  // 24h0m0s. Text defaults are quoted, an empty one such as the region shows no default, and a
  // token that is set is only reported as hidden. Adjacent literals without a comma belong to one
  // entry.
  for (const char* entry : {
           "  -max-connections int  [KESTAL_RELAY_MAX_CONNECTIONS]\n    \tagent connection limit "
           "(0 or less: 10000) (default 500)\n",
           "  -quic-listen string  [KESTAL_RELAY_QUIC_LISTEN]\n    \tUDP address for agents "
           "(empty: no agent traffic) (default \"10.0.0.1:4243\")\n",
           "  -firewall-poll duration  [KESTAL_RELAY_FIREWALL_POLL]\n    \t (default 1m30s)\n",
           "  -bootstrap-token-ttl duration  [KESTAL_RELAY_BOOTSTRAP_TOKEN_TTL]\n    \t (default "
           "24h0m0s)\n",
           "  -acme-cache string  [KESTAL_RELAY_ACME_CACHE]\n    \tACME account and certificate "
           "cache directory (default \"/home/op/.config/kestal/acme\")\n",
           "  -relay-state string  [KESTAL_RELAY_RELAY_STATE]\n    \trelay identity file: id and "
           "secret (mode 0600) (default \"/var/lib/kestal/relay.state\")\n",
           "  -relay-region string  [KESTAL_RELAY_RELAY_REGION]\n    \tregion announced at "
           "registration\n",
           "  -relay-reg-token string  [KESTAL_RELAY_RELAY_TOKEN]\n",
           "  -acme-http-addr string  [KESTAL_RELAY_ACME_HTTP]\n",
           "  -auto-update  [KESTAL_RELAY_AUTO_UPDATE]\n    \tallow dpkg-based self-update when "
           "the "
           "operator opts this peer in (default true; containers set KESTAL_AGENT_AUTO_UPDATE=off) "
           "(default true)\n",
           "  -metrics-allowed-ips string  [KESTAL_RELAY_METRICS_ALLOWED_IPS]\n    "
           "\tcomma-separated "
           "IPs/CIDRs allowed to read /metrics (no token set)\n",
           "  -api-token string  [KESTAL_RELAY_API_TOKEN]\n    \tbearer token for /metrics "
           "(default: the relay secret) (default set, value hidden)\n",
       }) {
    EXPECT_NE(usage.find(entry), std::string::npos) << entry;
  }
  // trust-mesh-ca came out false from the variable, so no default is shown.
  EXPECT_NE(usage.find("  -trust-mesh-ca  [KESTAL_RELAY_TRUST_MESH_CA]\n    \tinstall the mesh CA "
                       "into OS + browser trust "
                       "stores (default true; KESTAL_AGENT_TRUST_MESH_CA=off to disable)\n"),
            std::string::npos);
  // Covers the tokens and also the password embedded in the database URL, wherever in the usage
  // they might be printed.
  EXPECT_EQ(usage.find("s3cret"), std::string::npos);
}

TEST(NormalizeNodeKind, Table) {
  // Input is trimmed and lowercased, then "system" is mapped to "platform". Anything other than
  // platform or core falls back to "peer", including the empty string. Blanks inside a word are
  // not removed, so "sys tem" is unknown and becomes "peer".
  const std::pair<std::string, std::string> cases[] = {
      {" System ", "platform"}, {"platform", "platform"}, {"PLATFORM", "platform"},
      {"CORE", "core"},         {"relay", "peer"},        {"", "peer"},
      {"peer", "peer"},         {"sys tem", "peer"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(NormalizeNodeKind(in), want) << "[" << in << "]";
  }
}

TEST(DefaultPaths, FollowTheUserConfigDirectory) {
  struct Case {
    Vars vars;
    std::string identity, store, acme;
  };
  // An absolute XDG_CONFIG_HOME wins; a relative one is ignored in favour of .config under HOME. A
  // trailing slash, or HOME being the root, must not produce a double slash. With neither variable
  // usable the results are plain file names in the current directory, where the store and the
  // cache get a kestal_ prefix in place of the missing kestal directory.
  const Case cases[] = {
      {{{"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/home/op"}},
       "/xdg/kestal/kestal_agent_identity.json",
       "/xdg/kestal/coordinator_store.json",
       "/xdg/kestal/acme"},
      {{{"XDG_CONFIG_HOME", "rel/dir"}, {"HOME", "/home/op/"}},
       "/home/op/.config/kestal/kestal_agent_identity.json",
       "/home/op/.config/kestal/coordinator_store.json",
       "/home/op/.config/kestal/acme"},
      {{{"HOME", "/"}},
       "/.config/kestal/kestal_agent_identity.json",
       "/.config/kestal/coordinator_store.json",
       "/.config/kestal/acme"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", ""}},
       "kestal_agent_identity.json",
       "kestal_coordinator_store.json",
       "kestal_acme"},
      {{}, "kestal_agent_identity.json", "kestal_coordinator_store.json", "kestal_acme"},
  };
  for (const auto& c : cases) {
    // The lookup refers to the current row, so it may be used only within this iteration.
    EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
      auto it = c.vars.find(name);
      // Wrapping the found value in an optional gives both branches a common type, because nullopt
      // converts to an optional but not to a string.
      return it == c.vars.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(defaultIdentityPath(env), c.identity);
    EXPECT_EQ(defaultStorePath(env), c.store);
    EXPECT_EQ(defaultACMECachePath(env), c.acme);
  }
}

TEST(DefaultPaths, IngressIdentityWithoutConfigDirectory) {
  // HOME is left unset on purpose. The ingress identity then falls back to its bare file name,
  // without the kestal_ prefix that the cache directory receives.
  Loader load;
  load.service = "ingress";
  auto cfg = load();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->IdentityPath, "ingress_identity.json");
  EXPECT_EQ(cfg->ACMECacheDir, "kestal_acme");
}

TEST(QUICInitialPacketSize, ClampsTheMTU) {
  // Values below 1200 are raised to it and values above 1452 are lowered to it; in between, the
  // MTU is used as it is. The rows include both limits themselves, and 0 shows that an unset MTU
  // still gives a usable size.
  const std::pair<int32_t, size_t> cases[] = {
      {0, 1200}, {576, 1200}, {1200, 1200}, {1433, 1433}, {1452, 1452}, {1500, 1452}, {9000, 1452},
  };
  for (const auto& [mtu, want] : cases) {
    Config c;
    c.MTU = mtu;
    EXPECT_EQ(QUICInitialPacketSize(c), want) << mtu;
  }
  // The default lies inside the limits, so an unconfigured node gets a packet size equal to its
  // MTU. The relay defaults and the empty-variable test repeat this number and have to change with
  // it.
  EXPECT_EQ(DefaultConfiguredMTU, 1433);
}

} // namespace
} // namespace kestal::config
