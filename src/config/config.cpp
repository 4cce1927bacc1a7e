/*
 * Builds the settings record of one program by layering flags over environment variables over
 * built-in defaults. Load first turns the variables and the service-dependent defaults into flag
 * defaults, then defines the flags on a FlagSet that points into the Config, and parses the
 * arguments last, so a flag wins over a variable. It reads variables through one lookup function,
 * which lets KnownVariables run Load with a recording lookup to collect their names. The path
 * helpers work on text alone, without touching the file system, and supply the default file
 * locations. Load does not apply the per-service rules of Validate; that is a separate call.
 */
#include "config/config.h"

#include "common/strings.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <unistd.h>

namespace kestal::config {
namespace {

// cleanPath is the lexical clean-up of a slash-separated path: repeated slashes, "." elements
// and resolvable ".." elements are removed; an empty result is ".".
std::string cleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path.front() == '/';
  // The elements are views into path, so no text is copied until the result is assembled below.
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // The bound is <= so that the last element is handled like the others: when no slash is left,
  // slash becomes path.size() and pos ends one past it, which stops the loop. A trailing slash
  // just gives one more empty element, which is skipped.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) {
      slash = path.size();
    }
    std::string_view elem = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (elem.empty() || elem == ".") {
      continue;
    }
    if (elem == "..") {
      // A ".." cancels the element before it, unless that is itself a kept "..". With nothing to
      // cancel, it is dropped in a rooted path, as "/" has no parent, and kept in a relative one:
      // "/a/../../b" gives "/b", while "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  // A rooted path keeps its leading slash even when no elements remain, so "/.." gives "/". Only a
  // relative path can end up empty here and become ".".
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out += '/';
    }
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

// Joins the non-empty elements with slashes and cleans the result. A later element with a leading
// slash does not restart the path: {"a", "/b"} becomes "a//b" and then "a/b". When there is
// nothing to join the result is empty, not the "." that cleanPath would return.
std::string joinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) {
      continue;
    }
    if (!joined.empty()) {
      joined += '/';
    }
    joined.append(e);
  }
  return joined.empty() ? std::string() : cleanPath(joined);
}

// Returns the cleaned directory part of a path. The cut keeps the last slash so that "/x" yields
// "/" and not an empty text; a name without a slash yields ".".
std::string dirPath(std::string_view path) {
  size_t slash = path.rfind('/');
  return cleanPath(slash == std::string_view::npos ? std::string_view()
                                                   : path.substr(0, slash + 1));
}

// userConfigDir returns $XDG_CONFIG_HOME when it is set and absolute, else $HOME/.config, or
// the empty text when neither is available.
std::string userConfigDir(const EnvLookup& env) {
  // An empty std::function would throw when called, so it is replaced by ProcessEnv. The
  // conditional yields a temporary, which the const reference keeps alive until the function
  // returns.
  const EnvLookup& lookup = env ? env : EnvLookup(ProcessEnv);
  // A relative XDG_CONFIG_HOME is ignored and the search goes on with HOME, whose value is only
  // required to be non-empty.
  if (auto xdg = lookup("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return *xdg;
  }
  if (auto home = lookup("HOME"); home && !home->empty()) {
    return *home + "/.config";
  }
  return "";
}

// Places name in the "kestal" directory under the user's configuration directory. With no such
// directory the fallback is returned unchanged; the callers pass a bare file name, which then
// resolves against the working directory.
std::string configFile(const EnvLookup& env, std::string_view name, std::string_view fallback) {
  std::string dir = userConfigDir(env);
  if (dir.empty()) {
    return std::string(fallback);
  }
  return joinPath({dir, "kestal", name});
}

std::string machineHostname() {
  // The buffer is zeroed and its last byte is never offered to gethostname, so the text stays
  // terminated even when a long name is cut off. A failed call gives an empty name instead of an
  // error.
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) {
    return "";
  }
  return buf;
}

// switchWord reads the on/off style variables: blank is absent (true).
Result<bool> switchWord(std::string_view raw, std::string_view what) {
  std::string_view v = TrimSpace(raw);
  if (v.empty()) {
    return true;
  }
  // Matching is done on trimmed, lower-cased text, so " OFF " reads as false. Any word outside the
  // two lists is an error and not a silent default.
  std::string lower = ToLower(v);
  if (lower == "off" || lower == "no" || lower == "false" || lower == "0") {
    return false;
  }
  if (lower == "on" || lower == "yes" || lower == "true" || lower == "1") {
    return true;
  }
  return Fail("parse " + std::string(what) + ": invalid value " + Quote(v) +
              " (want on/off/true/false/1/0/yes/no)");
}

// offWord reads the rate-limiter switch: only the exact words false, 0 and no turn it off.
bool offWord(std::string_view raw) {
  // Blank text means the limiter is on. The comparison below uses the raw text, so "no" turns it
  // off while "NO" or "disabled" leaves it on; no input is reported as an error.
  if (TrimSpace(raw).empty()) {
    return true;
  }
  return !(raw == "false" || raw == "0" || raw == "no");
}

// Shared by the three management-* flags, which are still defined and so still accepted on the
// command line.
constexpr std::string_view kSharedHelpGateway =
    "deprecated: dashboard native management gateway was removed; use kestal-ingress";

// Flags whose default is computed before definition, so the helper cannot name the variable.
constexpr std::pair<std::string_view, std::string_view> kDirectVariables[] = {
    {"listen", "_LISTEN"},
    {"insecure-http", "_INSECURE_HTTP"},
    {"metrics-public", "_METRICS_PUBLIC"},
    {"acme-cache", "_ACME_CACHE"},
    {"quic-listen", "_QUIC_LISTEN"},
    {"rate-limit", "_RATE_LIMIT"},
    {"rate-burst", "_RATE_BURST"},
    {"max-connections", "_MAX_CONNECTIONS"},
    {"quic-workers", "_QUIC_WORKERS"},
    {"mtu", "_MTU"},
    {"exit-node", "_EXIT_NODE"},
    {"compatibility-report", "_COMPATIBILITY_REPORT"},
    {"name", "_NAME"},
    {"node-kind", "_NODE_KIND"},
    {"queue", "_QUEUE"},
    {"zero-copy", "_ZERO_COPY"},
    {"store", "_STORE"},
    {"identity", "_IDENTITY"},
    {"require-ca-kek", "_REQUIRE_CA_KEK"},
    {"bootstrap-token-ttl", "_BOOTSTRAP_TOKEN_TTL"},
    {"magic-dns-addr", "_MAGIC_DNS_ADDR"},
    {"magic-dns-domain", "_MAGIC_DNS_DOMAIN"},
    {"magic-dns-ttl", "_MAGIC_DNS_TTL"},
    {"magic-dns-refresh", "_MAGIC_DNS_REFRESH"},
    {"magic-dns-ipv6", "_MAGIC_DNS_IPV6"},
    {"magic-dns-doh-addr", "_MAGIC_DNS_DOH_ADDR"},
    {"auto-update", "_AUTO_UPDATE"},
    {"trust-mesh-ca", "_TRUST_MESH_CA"},
    {"trust-mesh-ca-users", "_TRUST_USERS"},
    {"firewall-poll", "_FIREWALL_POLL"},
    {"rate-limit-rpm", "_RATE_LIMIT_RPM"},
    {"rate-limit-burst", "_RATE_LIMIT_BURST"},
    {"rate-limit-enabled", "_RATE_LIMIT_ENABLED"},
    {"rate-limit-auth-rpm", "_RATE_LIMIT_AUTH_RPM"},
    {"rate-limit-auth-burst", "_RATE_LIMIT_AUTH_BURST"},
    {"remote-ssh-enabled", "_REMOTE_SSH_ENABLED"},
    {"remote-ssh-allowed-users", "_REMOTE_SSH_ALLOWED_USERS"},
    {"remote-ssh-require-supervisor-approval", "_REMOTE_SSH_REQUIRE_SUPERVISOR_APPROVAL"},
};

// The relay's own flags, listed first in its usage text, one line each.
constexpr std::pair<std::string_view, std::string_view> kRelayFlagHelp[] = {
    {"listen", "management HTTP(S) address (/healthz, /readyz, /info, /metrics)"},
    {"insecure-http", "allow plain HTTP for the management interface"},
    {"tls-cert", "management HTTPS certificate file (with -tls-key)"},
    {"tls-key", "management HTTPS key file (with -tls-cert)"},
    {"acme-domains", "comma-separated host names: management HTTPS with automatic certificates"},
    {"acme-email", "ACME account contact address"},
    {"acme-cache", "ACME account and certificate cache directory"},
    {"acme-http-addr", "ACME HTTP-01 challenge listener"},
    {"metrics-public", "serve /metrics without token or address check"},
    {"metrics-allowed-ips", "comma-separated IPs/CIDRs allowed to read /metrics (no token set)"},
    {"api-token", "bearer token for /metrics (default: the relay secret)"},
    {"quic-listen", "UDP address for agents (empty: no agent traffic)"},
    {"quic-public-addr", "QUIC address announced to the coordinator (behind NAT or a balancer)"},
    {"quic-workers", "data-plane threads, 1 to 128, each with its own socket on the QUIC "
                     "address (0: one per CPU the process may run on)"},
    {"mesh-ca-cert",
     "mesh CA bundle: agent certificates and the coordinator certificate are checked "
     "against it"},
    {"mesh-cert", "relay certificate presented to agents and to the coordinator"},
    {"mesh-key", "key of -mesh-cert (mode 0600)"},
    {"coordinator-url", "coordinator base URL (https://...)"},
    {"relay-reg-token", "one-time registration token (needed only until -relay-state exists)"},
    {"relay-region", "region announced at registration"},
    {"relay-state", "relay identity file: id and secret (mode 0600)"},
    {"max-connections", "agent connection limit (0 or less: 10000)"},
    {"rate-limit", "checked (at least 1) but not applied; admission has a fixed per-address "
                   "limit"},
    {"rate-burst", "checked (at least 1) but not applied"},
    {"mtu", "path MTU; the QUIC initial packet size is clamped to 1200-1452"},
    {"db-url", "PostgreSQL connection string for metric storage (a secret: use the variable)"},
    {"firewall-mode", "host protection: off or nftables (iptables installs nothing)"},
};

} // namespace

// Finds the names by running Load with a lookup that records each request and reports the variable
// as unset. There is no separate list to maintain, but a variable that Load read only when another
// one was set would not show up here.
std::vector<std::string> KnownVariables(std::string_view service) {
  std::vector<std::string> seen;
  LoadOptions opts;
  opts.lookupEnv = [&seen](const std::string& name) -> std::optional<std::string> {
    seen.push_back(name);
    return std::nullopt;
  };
  // A fixed host name keeps the agent case from asking the machine, and the sink below keeps usage
  // or help text off the real streams.
  opts.hostname = [] { return std::string(); };
  std::ostringstream sink;
  opts.usageOut = &sink;
  opts.helpOut = &sink;
  (void)Load(service, "0.0.0.0:0", {}, opts);
  // This prefix ends in an underscore, unlike the one in Load, where the suffixes bring it. The
  // filter drops names such as HOME and XDG_CONFIG_HOME, which the default path helpers look up.
  const std::string prefix = "KESTAL_" + ToUpper(service) + "_";
  std::erase_if(seen, [&](const std::string& n) { return !n.starts_with(prefix); });
  // std::unique removes only adjacent duplicates, so the sort has to come first.
  std::ranges::sort(seen);
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  return seen;
}

// A variable that is set but empty comes back as an empty string, not nullopt. The text is copied
// because the storage behind getenv may change when the environment is modified.
std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) {
    return std::nullopt;
  }
  return std::string(v);
}

// Case and surrounding blanks are ignored, so " System " gives "platform". Empty or unknown text
// becomes "peer" without an error, and a result fed back in gives the same result.
std::string NormalizeNodeKind(std::string_view kind) {
  std::string k = ToLower(TrimSpace(kind));
  if (k == "system" || k == "platform") {
    return "platform";
  }
  if (k == "core") {
    return "core";
  }
  return "peer";
}

// Load also uses the directory of this path for the ingress identity file, so changing the
// location here moves that default too.
std::string defaultIdentityPath(const EnvLookup& env) {
  return configFile(env, "kestal_agent_identity.json", "kestal_agent_identity.json");
}

// The file name depends on the place: "coordinator_store.json" inside the kestal directory,
// "kestal_coordinator_store.json" when only a bare relative name is possible.
std::string defaultStorePath(const EnvLookup& env) {
  return configFile(env, "coordinator_store.json", "kestal_coordinator_store.json");
}

std::string defaultACMECachePath(const EnvLookup& env) {
  return configFile(env, "acme", "kestal_acme");
}

Status Config::Validate(std::string_view service) const {
  // The namespace qualifier is needed: inside the member, a plain Validate finds the member
  // itself, which takes one argument, and the call would not compile.
  return config::Validate(*this, service);
}

// Works in a fixed order: string defaults, typed variables, flag definitions, usage details,
// parsing, final adjustments. For example, with KESTAL_RELAY_MTU=1400 and "-mtu 1300", 1400 is
// read into t.mtu and becomes the flag's default, and parsing then stores 1300.
Result<Config> Load(std::string_view service, std::string_view defaultListenAddr,
                    const std::vector<std::string>& args, const LoadOptions& opts) {
  const EnvLookup lookup = opts.lookupEnv ? opts.lookupEnv : EnvLookup(ProcessEnv);
  // There is no trailing underscore here because every suffix starts with one: "relay" and "_MTU"
  // make KESTAL_RELAY_MTU.
  const std::string prefix = "KESTAL_" + ToUpper(service);
  // Unset and empty variables are both absent.
  auto env = [&](std::string_view suffix) -> std::string {
    auto v = lookup(prefix + std::string(suffix));
    return v ? *v : std::string();
  };
  auto envOr = [&](std::string_view suffix, std::string_view def) -> std::string {
    // An empty variable cannot blank out a non-empty default; that takes an explicitly empty flag.
    std::string v = env(suffix);
    return v.empty() ? std::string(def) : v;
  };
  const bool agent = service == "agent";

  // Service-dependent defaults.
  const std::string listenDef = envOr("_LISTEN", defaultListenAddr);
  std::string nodeNameDef = env("_NAME");
  // The host name is asked for only when the agent has no name from its variable. Other services
  // start with an empty name.
  if (agent && nodeNameDef.empty()) {
    nodeNameDef = opts.hostname ? opts.hostname() : machineHostname();
  }
  const std::string nodeKindDef = envOr("_NODE_KIND", service == "ingress" ? "platform" : "peer");
  std::string identityDef = env("_IDENTITY");
  if (identityDef.empty()) {
    if (service == "coordinator") {
      identityDef = "/var/lib/kestal/coordinator/remote_ssh_mesh_identity.json";
    } else if (service == "ingress") {
      // Puts the ingress file beside the default agent identity. With HOME=/home/u and no
      // XDG_CONFIG_HOME this is /home/u/.config/kestal/ingress_identity.json; with neither
      // variable, dirPath gives "." and the result is the bare file name.
      identityDef = joinPath({dirPath(defaultIdentityPath(lookup)), "ingress_identity.json"});
    } else {
      identityDef = defaultIdentityPath(lookup);
    }
  }
  // Only the coordinator gets a store path by default. The string from defaultStorePath is a
  // temporary that lives until the end of this statement, and envOr returns a copy, so no view
  // into it remains.
  const std::string storeDef =
      envOr("_STORE", service == "coordinator" ? defaultStorePath(lookup) : "");
  const std::string acmeCacheDef = envOr("_ACME_CACHE", defaultACMECachePath(lookup));
  // Only the agent and the relay listen for QUIC by default, on different ports, so both can run
  // on one host. Other services get an empty address.
  const std::string quicListenDef = envOr("_QUIC_LISTEN", agent                ? "0.0.0.0:4242"
                                                          : service == "relay" ? "0.0.0.0:4243"
                                                                               : "");
  const std::string dohDef = envOr("_MAGIC_DNS_DOH_ADDR", agent ? "127.0.0.1:8853" : "");
  const std::string dnsDomainDef =
      envOr("_MAGIC_DNS_DOMAIN", agent ? DefaultMagicDNSDomain : std::string_view());
  const std::string dnsAddrDef = envOr("_MAGIC_DNS_ADDR", agent ? "127.0.0.1:53" : "");

  // Typed variables, in a fixed order; the first bad one ends loading even when a flag would
  // have replaced it.
  struct Typed {
    // Holds the parsed variables until they serve as flag defaults. The object starts zeroed, so a
    // field without a step in the table below would quietly give its flag a default of 0 or false.
    int32_t mtu, dnsTTL, dnsRefresh, rpm, burst, authRPM, authBurst, relayRate, relayBurst,
        maxConns, queue, quicWorkers;
    bool dnsIPv6, rateLimitOn, trustMeshCA, autoUpdate, sshEnabled, sshApproval, zeroCopy,
        insecureHTTP, metricsPublic, exitNode, requireKEK;
    Duration firewallPoll, bootstrapTTL;
  } t{};
  // Like the readers after it, it writes dst only on success and otherwise returns the parser's
  // error with what in front, so the message says which setting was bad.
  auto readInt = [&](int32_t& dst, std::string_view suffix, int32_t def,
                     std::string_view what) -> Status {
    auto v = parseInt(env(suffix), def);
    if (!v) {
      return FailWrap(what, v.error());
    }
    dst = *v;
    return {};
  };
  auto readBool = [&](bool& dst, std::string_view suffix, bool def,
                      std::string_view what) -> Status {
    auto v = parseBool(env(suffix), def);
    if (!v) {
      return FailWrap(what, v.error());
    }
    dst = *v;
    return {};
  };
  auto readDuration = [&](Duration& dst, std::string_view suffix, Duration def,
                          std::string_view what) -> Status {
    // ParseDuration takes no default, so absent text is handled here, before the parser sees it.
    std::string text = env(suffix);
    if (text.empty()) {
      dst = def;
      return {};
    }
    auto v = ParseDuration(text);
    if (!v) {
      return FailWrap(what, v.error());
    }
    dst = *v;
    return {};
  };
  // Takes no default because switchWord reads blank as true. The error is passed on without a
  // wrap, since switchWord already puts what into its message.
  auto readSwitch = [&](bool& dst, std::string_view suffix, std::string_view what) -> Status {
    auto v = switchWord(env(suffix), what);
    if (!v) {
      return Fail(v.error());
    }
    dst = *v;
    return {};
  };

  // These three texts are filled by steps in the table, so they hold their defaults only after the
  // loop has run.
  std::string compatReportDef;
  std::string trustUsersDef;
  std::string allowedUsersDef;
  using namespace std::chrono_literals;
  // Each step runs only when the ones before it succeeded.
  const std::function<Status()> steps[] = {
      [&] { return readInt(t.mtu, "_MTU", DefaultConfiguredMTU, "parse mtu"); },
      [&] {
        // Plain text cannot fail to parse, so this step, like the other text steps, returns a
        // success status just to fit the table.
        compatReportDef = envOr("_COMPATIBILITY_REPORT",
                                agent ? "/var/lib/kestal/agent/install_compatibility.json" : "");
        return Status{};
      },
      [&] { return readInt(t.dnsTTL, "_MAGIC_DNS_TTL", 30, "parse magic dns ttl"); },
      [&] { return readInt(t.dnsRefresh, "_MAGIC_DNS_REFRESH", 30, "parse magic dns refresh"); },
      [&] { return readBool(t.dnsIPv6, "_MAGIC_DNS_IPV6", false, "parse magic dns ipv6"); },
      [&] { return readDuration(t.firewallPoll, "_FIREWALL_POLL", 10s, "parse firewall poll"); },
      [&] { return readInt(t.rpm, "_RATE_LIMIT_RPM", 0, "parse rate limit rpm"); },
      [&] { return readInt(t.burst, "_RATE_LIMIT_BURST", 0, "parse rate limit burst"); },
      [&] {
        t.rateLimitOn = offWord(env("_RATE_LIMIT_ENABLED"));
        return Status{};
      },
      [&] { return readSwitch(t.trustMeshCA, "_TRUST_MESH_CA", "trust mesh ca"); },
      [&] {
        // Trimming makes a variable of blanks equal to an empty one. The text is copied in the
        // same expression, before the temporary returned by env is gone.
        trustUsersDef = std::string(TrimSpace(env("_TRUST_USERS")));
        return Status{};
      },
      [&] { return readSwitch(t.autoUpdate, "_AUTO_UPDATE", "auto update"); },
      [&] { return readInt(t.authRPM, "_RATE_LIMIT_AUTH_RPM", 0, "parse auth rate limit rpm"); },
      [&] {
        return readInt(t.authBurst, "_RATE_LIMIT_AUTH_BURST", 0, "parse auth rate limit burst");
      },
      [&] {
        allowedUsersDef = env("_REMOTE_SSH_ALLOWED_USERS");
        // The wildcard replaces a blank variable for the agent only, and before flags are parsed.
        // An explicitly empty -remote-ssh-allowed-users therefore stays empty and does not turn
        // into "*".
        if (agent && TrimSpace(allowedUsersDef).empty()) {
          allowedUsersDef = "*";
        }
        return Status{};
      },
      [&] {
        // The default is the agent flag itself: on for the agent, off for every other service.
        return readBool(t.sshEnabled, "_REMOTE_SSH_ENABLED", agent, "parse remote ssh enabled");
      },
      [&] {
        return readBool(t.sshApproval, "_REMOTE_SSH_REQUIRE_SUPERVISOR_APPROVAL", true,
                        "parse remote ssh require supervisor approval");
      },
      [&] { return readInt(t.relayRate, "_RATE_LIMIT", 1000, "parse rate limit"); },
      [&] { return readInt(t.relayBurst, "_RATE_BURST", 200, "parse rate burst"); },
      [&] { return readInt(t.maxConns, "_MAX_CONNECTIONS", 10000, "parse max connections"); },
      [&] { return readInt(t.quicWorkers, "_QUIC_WORKERS", 0, "parse quic workers"); },
      [&] { return readInt(t.queue, "_QUEUE", 0, "parse queue"); },
      [&] { return readBool(t.zeroCopy, "_ZERO_COPY", false, "parse zero-copy"); },
      [&] { return readBool(t.insecureHTTP, "_INSECURE_HTTP", false, "parse insecure http"); },
      [&] { return readBool(t.metricsPublic, "_METRICS_PUBLIC", false, "parse metrics public"); },
      [&] { return readBool(t.exitNode, "_EXIT_NODE", false, "parse exit node intent"); },
      [&] { return readBool(t.requireKEK, "_REQUIRE_CA_KEK", false, "parse require ca kek"); },
      [&] {
        return readDuration(t.bootstrapTTL, "_BOOTSTRAP_TOKEN_TTL", 24h,
                            "parse bootstrap token ttl");
      },
  };
  // The table order decides which error is reported: if both _MTU and _QUEUE are malformed, the
  // caller hears about mtu alone. Flags are not looked at until the whole table has succeeded.
  for (const auto& step : steps) {
    if (auto st = step(); !st) {
      return Fail(st.error());
    }
  }

  std::ostream& out = opts.usageOut != nullptr ? *opts.usageOut : std::cerr;
  // The flag definitions below hand this set pointers to c and allowedUsers, so both must stay in
  // place until Parse has returned.
  FlagSet fs{std::string(service), out};
  Config c;
  // Takes the raw comma-separated flag text, because the matching Config member is a vector and is
  // filled after parsing.
  std::string allowedUsers;
  // Defines a text flag whose default is the variable's value or def, and records the variable's
  // full name with it. Flags that use this helper need no entry in kDirectVariables.
  auto str = [&](std::string* p, std::string_view name, std::string_view suffix,
                 std::string_view def, std::string_view help = {}) {
    fs.StringVar(p, name, envOr(suffix, def), help);
    fs.SetVariable(name, prefix + std::string(suffix));
  };

  // Options the relay itself reads.
  fs.StringVar(&c.ListenAddr, "listen", listenDef, "");
  str(&c.CoordinatorURL, "coordinator-url", "_COORDINATOR_URL", "");
  str(&c.APIToken, "api-token", "_API_TOKEN", "");
  str(&c.DBURL, "db-url", "_DB_URL", "");
  str(&c.MeshCACert, "mesh-ca-cert", "_MESH_CA_CERT", "");
  str(&c.MeshCert, "mesh-cert", "_MESH_CERT", "");
  str(&c.MeshKey, "mesh-key", "_MESH_KEY", "");
  str(&c.TLSCert, "tls-cert", "_TLS_CERT", "");
  str(&c.TLSKey, "tls-key", "_TLS_KEY", "");
  fs.BoolVar(&c.AllowInsecureHTTP, "insecure-http", t.insecureHTTP, "");
  fs.BoolVar(&c.MetricsPublic, "metrics-public", t.metricsPublic, "");
  str(&c.MetricsAllowedIPs, "metrics-allowed-ips", "_METRICS_ALLOWED_IPS", "",
      "comma-separated list of IPs/CIDRs allowed to access /metrics");
  str(&c.ACMEDomains, "acme-domains", "_ACME_DOMAINS", "");
  str(&c.ACMEEmail, "acme-email", "_ACME_EMAIL", "");
  fs.StringVar(&c.ACMECacheDir, "acme-cache", acmeCacheDef, "");
  // The suffix is not always derived from the flag name: acme-http-addr reads _ACME_HTTP, and
  // relay-reg-token below reads _RELAY_TOKEN. Renaming either side to match would change which
  // variable is honoured.
  str(&c.ACMEHTTPAddr, "acme-http-addr", "_ACME_HTTP", "0.0.0.0:80");
  fs.StringVar(&c.QUICListenAddr, "quic-listen", quicListenDef, "");
  str(&c.QUICPublicAddr, "quic-public-addr", "_QUIC_PUBLIC_ADDR", "");
  str(&c.FirewallMode, "firewall-mode", "_FIREWALL_MODE", "off");
  str(&c.XDPACLInterface, "xdp-acl-iface", "_XDP_ACL_IFACE", "");
  // Separate from the rate-limit-rpm family further down: this pair reads _RATE_LIMIT and
  // _RATE_BURST, with defaults 1000 and 200, and fills the Relay* members.
  fs.IntVar(&c.RelayRateLimit, "rate-limit", t.relayRate, "");
  fs.IntVar(&c.RelayRateBurst, "rate-burst", t.relayBurst, "");
  fs.IntVar(&c.RelayMaxConns, "max-connections", t.maxConns, "");
  fs.IntVar(&c.QUICWorkers, "quic-workers", t.quicWorkers,
            "data-plane threads, each with its own socket on the QUIC address (0: one per CPU "
            "the process may run on)");
  str(&c.RelayStatePath, "relay-state", "_RELAY_STATE", "/var/lib/kestal/relay.state",
      "path to relay state file");
  str(&c.RelayRegToken, "relay-reg-token", "_RELAY_TOKEN", "", "token for relay registration");
  str(&c.RelayRegion, "relay-region", "_RELAY_REGION", "", "region for this relay");
  fs.IntVar(&c.MTU, "mtu", t.mtu, "");

  // Options of the other programs: parsed and checked here too.
  str(&c.EnrollmentToken, "token", "_TOKEN", "");
  str(&c.APITokens, "api-tokens", "_API_TOKENS", "");
  str(&c.AuthKey, "auth-key", "_AUTH_KEY", "",
      "0.9.249.1: one-time auth_key (60s TTL) for the second-confirmation gate on /v1/enroll");
  str(&c.SessionId, "session-id", "_SESSION_ID", "",
      "0.9.250.35: dashboard install-session id; the agent POSTs to /v1/install/complete with "
      "this after a successful enrollment to transition the Add Peer modal from 'generated' to "
      "'completed'");
  fs.BoolVar(&c.ExitNodeIntent, "exit-node", t.exitNode,
             "request exit-node provider role during enrollment");
  str(&c.AgentRuntimeMode, "runtime-mode", "_RUNTIME_MODE", "", "agent runtime mode: host");
  fs.StringVar(&c.AgentCompatibilityReportPath, "compatibility-report", compatReportDef,
               "path to installer compatibility report JSON");
  fs.StringVar(&c.NodeName, "name", nodeNameDef, "");
  // Any text is accepted at this point; it is reduced to one of the known kinds after parsing.
  fs.StringVar(&c.NodeKind, "node-kind", nodeKindDef, "mesh node kind: peer or platform");
  str(&c.STUNListen, "stun-listen", "_STUN_LISTEN", "",
      "0.9.250.106: bind address for the self-hosted STUN server (e.g. 0.0.0.0:3478); empty = "
      "disabled");
  str(&c.AgentSTUNServers, "stun-servers", "_STUN_SERVERS", "",
      "0.9.250.106: comma-separated STUN servers for public-IP discovery; empty = STUN disabled");
  str(&c.QUICPeerAddr, "quic-peer", "_QUIC_PEER", "");
  str(&c.QUICPeerID, "quic-peer-id", "_QUIC_PEER_ID", "",
      "0.9.250.22 (Finding 3): expected peer node ID for static peer mode");
  str(&c.TunName, "tun", "_TUN", "");
  str(&c.Interface, "iface", "_IFACE", "");
  str(&c.PeerMAC, "peer-mac", "_PEER_MAC", "");
  fs.IntVar(&c.QueueID, "queue", t.queue, "");
  fs.BoolVar(&c.ZeroCopy, "zero-copy", t.zeroCopy, "");
  fs.StringVar(&c.StorePath, "store", storeDef, "");
  fs.StringVar(&c.IdentityPath, "identity", identityDef, "");
  str(&c.MeshCAKey, "mesh-ca-key", "_MESH_CA_KEY", "");
  str(&c.CAKEK, "ca-kek", "_CA_KEK", "",
      "Key Encryption Key for MeshCA (base64-encoded 32-byte key)");
  fs.BoolVar(&c.RequireCAKEK, "require-ca-kek", t.requireKEK,
             "0.9.250.23 (Finding 11): refuse to start if --ca-kek is empty (production mode; "
             "default false for backward compat)");
  str(&c.ManagementHTTPSListen, "management-https-listen", "_MANAGEMENT_HTTPS_LISTEN", "",
      kSharedHelpGateway);
  str(&c.ManagementHTTPRedirectListen, "management-http-redirect-listen",
      "_MANAGEMENT_HTTP_REDIRECT_LISTEN", "", kSharedHelpGateway);
  str(&c.ManagementPublicHost, "management-public-host", "_MANAGEMENT_PUBLIC_HOST", "",
      kSharedHelpGateway);
  fs.DurationVar(&c.BootstrapTokenTTL, "bootstrap-token-ttl", t.bootstrapTTL, "");
  str(&c.RelayAddrs, "relays", "_RELAYS", "");
  fs.StringVar(&c.MagicDNSAddr, "magic-dns-addr", dnsAddrDef, "");
  fs.StringVar(&c.MagicDNSDomain, "magic-dns-domain", dnsDomainDef, "");
  fs.IntVar(&c.MagicDNSTTL, "magic-dns-ttl", t.dnsTTL, "");
  fs.IntVar(&c.MagicDNSRefresh, "magic-dns-refresh", t.dnsRefresh, "");
  fs.BoolVar(&c.MagicDNSIPv6, "magic-dns-ipv6", t.dnsIPv6,
             "advertise mesh IPv6 addresses through Magic DNS");
  str(&c.MagicDNSUpstreams, "magic-dns-upstreams", "_MAGIC_DNS_UPSTREAMS", "",
      "comma-separated explicit upstream DNS servers (host:port); empty = use /etc/resolv.conf "
      "hosts, fail-closed with REFUSED when none");
  fs.StringVar(&c.MagicDNSDoHAddr, "magic-dns-doh-addr", dohDef,
               "loopback-only local DoH stub listen address for managed browsers; empty disables");
  fs.BoolVar(&c.AutoUpdateEnabled, "auto-update", t.autoUpdate,
             "allow dpkg-based self-update when the operator opts this peer in (default true; "
             "containers set KESTAL_AGENT_AUTO_UPDATE=off)");
  fs.BoolVar(&c.TrustMeshCA, "trust-mesh-ca", t.trustMeshCA,
             "install the mesh CA into OS + browser trust stores (default true; "
             "KESTAL_AGENT_TRUST_MESH_CA=off to disable)");
  // Its variable ends in _TRUST_USERS, shorter than the flag name suggests.
  fs.StringVar(&c.TrustMeshCAUsers, "trust-mesh-ca-users", trustUsersDef,
               "comma-separated usernames for browser trust install; empty = all local "
               "interactive users");
  fs.DurationVar(&c.FirewallPoll, "firewall-poll", t.firewallPoll, "");
  str(&c.FirewallChain, "firewall-chain", "_FIREWALL_CHAIN", "KESTAL");
  str(&c.FirewallState, "firewall-state-dir", "_FIREWALL_STATE_DIR", "/var/lib/kestal/firewall");
  // The zero default is passed on as it is; Load does not replace it with the effective rate named
  // in the help text.
  fs.IntVar(&c.RateLimitRPM, "rate-limit-rpm", t.rpm,
            "sustained per-IP request rate (RPM) for ingress rate limiter; 0 = package default "
            "(100)");
  fs.IntVar(&c.RateLimitBurst, "rate-limit-burst", t.burst,
            "per-IP burst budget for ingress rate limiter; 0 = 2x RPM/min");
  fs.BoolVar(&c.RateLimitOn, "rate-limit-enabled", t.rateLimitOn,
             "enable per-IP rate limiter at the ingress (default true)");
  fs.IntVar(&c.RateLimitAuthRPM, "rate-limit-auth-rpm", t.authRPM,
            "sustained per-IP request rate (RPM) for /v1/auth/* endpoints; 0 = package default "
            "(10)");
  fs.IntVar(&c.RateLimitAuthBurst, "rate-limit-auth-burst", t.authBurst,
            "per-IP burst budget for /v1/auth/* endpoints; clamped to >= 3 (default 3)");
  str(&c.WAFASNDBPath, "waf-asn-db", "_WAF_ASN_DB", "", "path to MaxMind GeoLite2 ASN .mmdb file");
  str(&c.WAFCountryDBPath, "waf-country-db", "_WAF_COUNTRY_DB", "",
      "path to MaxMind GeoLite2 Country .mmdb file");
  fs.BoolVar(&c.RemoteSSHEnabled, "remote-ssh-enabled", t.sshEnabled,
             "enable audited platform-initiated remote SSH sessions on this agent");
  // Stored in the local text, not in c, and split into the member once parsing is done.
  fs.StringVar(&allowedUsers, "remote-ssh-allowed-users", allowedUsersDef,
               "comma-separated local OS users allowed for platform remote SSH; use * for "
               "non-root regular users and add root explicitly when needed");
  fs.BoolVar(&c.RemoteSSHRequireSupervisorApproval, "remote-ssh-require-supervisor-approval",
             t.sshApproval,
             "require a supervisor PIN or approval token before starting a remote SSH session "
             "(default true; only the coordinator enforces this)");

  // Variables of the flags defined without the helper above.
  for (const auto& [name, suffix] : kDirectVariables) {
    // Only the name is recorded here, such as KESTAL_RELAY_LISTEN for "listen" in the relay; the
    // value was already read when the default was computed.
    fs.SetVariable(name, prefix + std::string(suffix));
  }
  // Other services skip this block and keep the help texts given at definition, many of which are
  // empty for the relay's options.
  if (service == "relay") {
    for (const auto& [name, help] : kRelayFlagHelp) {
      fs.MarkOwn(name, help);
    }
    fs.SetOthersHeading("Flags of the other programs of the product (accepted; the relay does not "
                        "use them):");
  }
  // Requested help has its own stream, so "-help" goes to standard output while usage after a
  // mistake goes to standard error, unless the options name other streams.
  fs.SetHelpOutput(opts.helpOut != nullptr ? *opts.helpOut : std::cout);

  // Credentials may arrive through the environment; the usage text must not echo them.
  for (std::string_view name :
       {"api-token", "api-tokens", "token", "auth-key", "relay-reg-token", "ca-kek", "db-url"}) {
    // The list goes by flag name, so a new flag that carries a credential has to be added to it.
    // It comes before Parse because parsing may print the usage text.
    fs.MarkSensitive(name);
  }

  // Runs after all definitions and marks, since it is the step that may print them. Requests for
  // help or the version also come back through this error path, so the caller has to tell them
  // apart from real mistakes.
  if (auto st = fs.Parse(args); !st) {
    return FailWrap("parse flags", st.error());
  }
  // An empty variable has already fallen back to the default, so this catches an explicitly empty
  // -listen or a caller that passed an empty defaultListenAddr.
  if (c.ListenAddr.empty()) {
    return Fail("listen address is empty");
  }
  // Done after parsing so that a kind from a flag, a variable or the default is treated alike:
  // "System" from any of them is stored as "platform".
  c.NodeKind = NormalizeNodeKind(c.NodeKind);
  // Splits the final text, whether it came from the flag, the variable or the agent's "*" default.
  c.RemoteSSHAllowedUsers = ParseList(allowedUsers);
  c.NodeTokenRotationInterval = Duration{0};
  return c;
}

} // namespace kestal::config
