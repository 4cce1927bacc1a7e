#include "firewall/fail2ban_generator.h"

#include "common/strings.h"
#include "pki/file_util.h"

#include <filesystem>
#include <fmt/format.h>

namespace kestal::firewall {
namespace {

constexpr std::string_view kAction = "nftables-kestal-ban";
constexpr std::string_view kWAFIgnore =
    "127.0.0.1/8 ::1 10.0.0.0/8 172.16.0.0/12 192.168.0.0/16 100.64.0.0/10 169.254.0.0/16 "
    "fc00::/7 fe80::/10";

std::string journalMatch(std::string_view service) {
  return fmt::format("_SYSTEMD_UNIT={0}.service + SYSLOG_IDENTIFIER={0}", service);
}

JailConfig journalJail(std::string name, std::string port, std::string filter,
                       std::string_view service, int maxRetry, int findTime, int banTime,
                       std::string ignore = "") {
  return JailConfig{std::move(name),
                    true,
                    std::move(port),
                    std::move(filter),
                    "",
                    "systemd",
                    journalMatch(service),
                    maxRetry,
                    findTime,
                    banTime,
                    std::string(kAction),
                    std::move(ignore)};
}

std::string securityEvent(std::string_view event, std::string_view component,
                          std::string_view middle = "") {
  return fmt::format("security_event event={} ip=<HOST>.*{}component={}", event, middle, component);
}

// A file name stem must stay inside its directory.
Status checkName(std::string_view kind, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return Fail(fmt::format("failed to execute {} template for {}: invalid name", kind, name));
  }
  return {};
}

} // namespace

Fail2banGenerator::Fail2banGenerator(EventLogger* logger, Fail2banSettings settings,
                                     std::unique_ptr<CommandRunner> runner)
    : logger_(logger), settings_(std::move(settings)), timeout_(std::chrono::seconds(10)),
      runner_(std::move(runner)) {}

std::unique_ptr<Fail2banGenerator> NewFail2banGenerator(EventLogger* logger) {
  return std::make_unique<Fail2banGenerator>(logger, Fail2banSettings{},
                                             std::make_unique<RealCommandRunner>());
}

std::vector<JailConfig> Fail2banGenerator::DefaultJails() const {
  const std::string waf(kWAFIgnore);
  std::vector<JailConfig> jails = {
      journalJail("kestal-relay-flood", "443,udp", "kestal-relay-flood", "kestal-relay", 50, 10,
                  600),
      journalJail("kestal-relay-unauth", "443,udp", "kestal-relay-unauth", "kestal-relay", 5, 600,
                  3600),
      journalJail("kestal-agent-quic", "443,udp", "kestal-agent-quic", "kestal-agent", 30, 10, 600),
      journalJail("kestal-agent-peer", "all", "kestal-agent-peer", "kestal-agent", 3, 3600, 3600),
      journalJail("kestal-ingress-auth", "http,https", "kestal-ingress-auth", "kestal-ingress", 5,
                  600, 600),
      journalJail("kestal-ingress-ratelimit", "http,https", "kestal-ingress-ratelimit",
                  "kestal-ingress", 10, 60, 3600),
      journalJail("kestal-dashboard-login", "http,https", "kestal-dashboard-login",
                  "kestal-dashboard", 5, 900, 600),
      journalJail("kestal-coordinator-enroll", "https", "kestal-coordinator-enroll",
                  "kestal-coordinator", 3, 3600, 3600),
      journalJail("kestal-coordinator-api", "https", "kestal-coordinator-api", "kestal-coordinator",
                  100, 60, 600),
      journalJail("kestal-coordinator-waf", "http,https", "kestal-waf", "kestal-coordinator", 1,
                  600, 86400, waf),
      journalJail("kestal-dashboard-waf", "http,https", "kestal-waf", "kestal-dashboard", 1, 600,
                  86400, waf),
      journalJail("kestal-ingress-waf", "http,https", "kestal-waf", "kestal-ingress", 1, 600, 86400,
                  waf),
  };
  jails.push_back(JailConfig{"kestal-recidive", true, "all", "kestal-recidive",
                             "/var/log/fail2ban.log", "", "", 4, 2592000, -1, std::string(kAction),
                             ""});
  return jails;
}

std::vector<FilterConfig> Fail2banGenerator::DefaultFilters() const {
  return {
      {"kestal-relay-flood", {securityEvent("connection_flood", "relay")}, {}},
      {"kestal-relay-unauth", {securityEvent("auth_failure", "relay")}, {}},
      {"kestal-agent-quic", {securityEvent("connection_flood", "agent")}, {}},
      {"kestal-agent-peer",
       {securityEvent("peer_unauthorized", "agent"), securityEvent("peer_blocked", "agent")},
       {}},
      {"kestal-ingress-auth",
       {securityEvent("auth_failure", "ingress"), securityEvent("login_failure", "ingress")},
       {}},
      {"kestal-ingress-ratelimit", {securityEvent("rate_limit", "ingress")}, {}},
      {"kestal-dashboard-login", {securityEvent("login_failure", "dashboard")}, {}},
      {"kestal-coordinator-enroll", {securityEvent("enrollment_abuse", "coordinator")}, {}},
      {"kestal-coordinator-api", {securityEvent("api_abuse", "coordinator")}, {}},
      {"kestal-waf",
       {securityEvent("waf_block", "waf", "host_ban=true.*"),
        securityEvent("waf_pressure_block", "waf")},
       {}},
      // fail2ban's own log lines that report a ban.
      {"kestal-recidive", {R"(\[.*\] Ban <HOST>)"}, {}},
  };
}

std::vector<ActionConfig> Fail2banGenerator::DefaultActions() const {
  // A permanent ban (bantime -1) gets no timeout of its own: nft rejects "timeout -1s", and an
  // element without one keeps the set's default timeout.
  auto add = [](std::string_view set) {
    return fmt::format("if [ <bantime> -lt 0 ]; then nft add element inet kestal {0} {{ <ip> }}; "
                       "else nft add element inet kestal {0} {{ <ip> timeout <bantime>s }}; fi "
                       "2>/dev/null || true",
                       set);
  };
  auto del = [](std::string_view set) {
    return fmt::format("nft delete element inet kestal {} {{ <ip> }} 2>/dev/null || true", set);
  };
  return {ActionConfig{std::string(kAction), add("<banset>"), del("<banset>"), add("f2b_bans6"),
                       del("f2b_bans6"), "f2b_bans", "f2b_bans6"}};
}

void Fail2banGenerator::LoadDefaults() {
  jails_ = DefaultJails();
  filters_ = DefaultFilters();
  actions_ = DefaultActions();
}

std::string fail2banOption(std::string_view name, const std::vector<std::string>& values) {
  std::string n(TrimSpace(name));
  if (n.empty()) {
    return "";
  }
  if (values.empty()) {
    return n + " =\n";
  }
  std::string out = fmt::format("{} = {}\n", n, values.front());
  const std::string indent(n.size() + 3, ' ');
  for (size_t i = 1; i < values.size(); ++i) {
    out += indent + values[i] + "\n";
  }
  return out;
}

std::string renderJail(const JailConfig& j) {
  std::string out =
      "# Kestal Fail2ban Jail Configuration\n# Generated automatically - DO NOT EDIT MANUALLY\n\n";
  out += fmt::format("[{}]\n", j.Name);
  out += fmt::format("enabled = {}\n", j.Enabled ? "true" : "false");
  out += fmt::format("port = {}\n", j.Port);
  out += fmt::format("filter = {}\n", j.Filter);
  if (!j.Backend.empty()) {
    out += fmt::format("backend = {}\n", j.Backend);
  }
  if (!j.LogPath.empty()) {
    out += fmt::format("logpath = {}\n", j.LogPath);
  }
  if (!j.JournalMatch.empty()) {
    out += fmt::format("journalmatch = {}\n", j.JournalMatch);
  }
  out += fmt::format("maxretry = {}\n", j.MaxRetry);
  out += fmt::format("findtime = {}\n", j.FindTime);
  out += fmt::format("bantime = {}\n", j.BanTime != 0 ? j.BanTime : -1);
  if (!j.IgnoreIP.empty()) {
    out += fmt::format("ignoreip = {}\n", j.IgnoreIP);
  }
  out += fmt::format("action = {}\n", j.Action);
  return out;
}

std::string renderFilter(const FilterConfig& f) {
  std::string out = "# Kestal Fail2ban Filter Configuration\n# Generated automatically - DO NOT "
                    "EDIT MANUALLY\n\n[Definition]\n";
  out += fail2banOption("failregex", f.FailRegex);
  out += fail2banOption("ignoreregex", f.IgnoreRegex);
  return out;
}

std::string renderAction(const ActionConfig& a) {
  std::string out = "# Kestal Fail2ban Action Configuration\n# Generated automatically - DO NOT "
                    "EDIT MANUALLY\n\n[Definition]\n# IPv4\nactionstart = \nactionstop = \n"
                    "actioncheck = \n";
  out += fmt::format("actionban = {}\n", a.NftAdd);
  out += fmt::format("actionunban = {}\n", a.NftDel);
  out += "\n[Init]\n# IPv6 variants\n";
  out += fmt::format("actionban6 = {}\n", a.NftAdd6);
  out += fmt::format("actionunban6 = {}\n", a.NftDel6);
  if (!a.BanSet.empty()) {
    out += "# fail2ban runs actionban and actionunban for IPv4 and IPv6 alike: <banset> picks the\n"
           "# set by the address family. A permanent ban (bantime -1) is added without its own\n"
           "# timeout and so lasts the set's default timeout (24h).\n";
    out += fmt::format("banset = {}\n", a.BanSet);
    if (!a.BanSet6.empty()) {
      out += fmt::format("\n[Init?family=inet6]\nbanset = {}\n", a.BanSet6);
    }
  }
  return out;
}

Result<std::map<std::string, std::string>> Fail2banGenerator::GenerateJails() const {
  std::map<std::string, std::string> out;
  for (const auto& j : jails_) {
    if (auto st = checkName("jail", j.Name); !st) {
      return std::unexpected(st.error());
    }
    out[j.Name] = renderJail(j);
  }
  return out;
}

Result<std::map<std::string, std::string>> Fail2banGenerator::GenerateFilters() const {
  std::map<std::string, std::string> out;
  for (const auto& f : filters_) {
    if (auto st = checkName("filter", f.Name); !st) {
      return std::unexpected(st.error());
    }
    out[f.Name] = renderFilter(f);
  }
  return out;
}

Result<std::map<std::string, std::string>> Fail2banGenerator::GenerateActions() const {
  std::map<std::string, std::string> out;
  for (const auto& a : actions_) {
    if (auto st = checkName("action", a.Name); !st) {
      return std::unexpected(st.error());
    }
    out[a.Name] = renderAction(a);
  }
  return out;
}

Status Fail2banGenerator::Deploy(std::stop_token stop) {
  auto jails = GenerateJails();
  if (!jails) {
    return FailWrap("failed to generate jails", jails.error());
  }
  auto filters = GenerateFilters();
  if (!filters) {
    return FailWrap("failed to generate filters", filters.error());
  }
  auto actions = GenerateActions();
  if (!actions) {
    return FailWrap("failed to generate actions", actions.error());
  }

  for (const auto* dir : {&settings_.JailDir, &settings_.FilterDir, &settings_.ActionDir}) {
    if (auto st = pki::MakeDirs(*dir, 0755); !st) {
      return FailWrap(fmt::format("failed to create directory {}", *dir), st.error());
    }
  }

  struct Kind {
    const std::map<std::string, std::string>& files;
    const std::string& dir;
    std::string_view event;
    std::string_view field;
    std::string_view what;
  };
  const Kind kinds[] = {
      {*jails, settings_.JailDir, "fail2ban_jail_written", "jail", "jail"},
      {*filters, settings_.FilterDir, "fail2ban_filter_written", "filter", "filter"},
      {*actions, settings_.ActionDir, "fail2ban_action_written", "action", "action"},
  };
  for (const auto& kind : kinds) {
    for (const auto& [name, content] : kind.files) {
      std::string path = (std::filesystem::path(kind.dir) / (name + ".conf")).string();
      if (auto st = pki::ReplaceFile(path, content, 0644); !st) {
        return FailWrap(fmt::format("failed to write {} file {}", kind.what, path), st.error());
      }
      if (logger_ != nullptr) {
        logger_->Info(kind.event, {{std::string(kind.field), name}, {"path", path}});
      }
    }
  }

  if (auto st = reloadFail2ban(stop); !st) {
    return FailWrap("failed to reload fail2ban", st.error());
  }
  if (logger_ != nullptr) {
    logger_->Info(
        "fail2ban_deploy_complete",
        {{"jails", jails->size()}, {"filters", filters->size()}, {"actions", actions->size()}});
  }
  return {};
}

std::vector<std::string> Fail2banGenerator::clientArgs(std::string_view command) const {
  std::vector<std::string> args = settings_.ClientArgs;
  args.emplace_back(command);
  return args;
}

Status Fail2banGenerator::reloadFail2ban(std::stop_token stop) {
  // "-t" tests the whole configuration, including that every jail's filter and action exist;
  // "-d" only prints what it could parse and succeeds either way.
  CommandOutput check = runner_->Run(stop, "fail2ban-client", std::nullopt, clientArgs("-t"));
  if (!check.Result) {
    return Fail(Error::WithCause(fmt::format("fail2ban configuration validation failed: {}: {}",
                                             check.Stderr, check.Result.error().Message()),
                                 check.Result.error()));
  }
  CommandOutput reload = runner_->Run(stop, "fail2ban-client", std::nullopt, clientArgs("reload"));
  if (reload.Result) {
    return {};
  }
  // A stopped server: older clients say "not running" or "Failed to access", 1.0 says
  // "Could not find server".
  const std::string& e = reload.Stderr;
  if (e.find("not running") != std::string::npos ||
      e.find("Failed to access") != std::string::npos ||
      e.find("Could not find server") != std::string::npos) {
    CommandOutput restart = runner_->Run(stop, "systemctl", std::nullopt, {"restart", "fail2ban"});
    if (!restart.Result) {
      return Fail(Error::WithCause(fmt::format("failed to start fail2ban: {} (reload error: {})",
                                               restart.Result.error().Message(), e),
                                   restart.Result.error()));
    }
    return {};
  }
  return Fail(Error::WithCause(fmt::format("{}: {}", e, reload.Result.error().Message()),
                               reload.Result.error()));
}

} // namespace kestal::firewall
