#include "firewall/nftables_executor.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <string_view>

namespace kestal::firewall {

NftablesExecutor::NftablesExecutor(EventLogger* logger, Duration timeout,
                                   std::unique_ptr<CommandRunner> runner)
    : logger_(logger), timeout_(timeout), runner_(std::move(runner)) {}

NftablesConfig NftablesExecutor::BuildBaseTable(const std::string& tableName,
                                                const std::string& family,
                                                uint16_t quicPort) const {
  using std::chrono::hours;
  NftablesConfig c;
  c.TableName = tableName;
  c.Family = family;
  c.Comments = {"Kestal Firewall Configuration",
                "WARNING: f2b_bans and f2b_bans6 are managed by Fail2ban - DO NOT MODIFY"};
  c.Sets = {
      NftablesSet{"f2b_bans", "ipv4_addr", {"timeout"}, hours(24), 1000000, {}},
      NftablesSet{"f2b_bans6", "ipv6_addr", {"timeout"}, hours(24), 1000000, {}},
  };
  // The relay's jails ban on events of its QUIC listener, so a ban must cover that UDP port as
  // well as the web ports.
  std::vector<std::string> checks;
  for (const auto& [match, set] : {std::pair{"ip", "f2b_bans"}, {"ip6", "f2b_bans6"}}) {
    checks.push_back(fmt::format("{} saddr @{} tcp dport 80 drop", match, set));
    checks.push_back(fmt::format("{} saddr @{} tcp dport 443 drop", match, set));
    if (quicPort != 0) {
      checks.push_back(fmt::format("{} saddr @{} udp dport {} drop", match, set, quicPort));
    }
  }
  c.Chains = {
      PolicyChain{"f2b_check", "filter", "input", -50, "accept", std::move(checks)},
      PolicyChain{"policy_input", "filter", "input", 0, "accept", {}},
      PolicyChain{"policy_output", "filter", "output", 0, "accept", {}},
  };
  return c;
}

std::string formatDuration(Duration d) {
  using namespace std::chrono;
  if (d >= hours(1)) {
    return fmt::format("{}h", duration_cast<hours>(d).count());
  }
  if (d >= minutes(1)) {
    return fmt::format("{}m", duration_cast<minutes>(d).count());
  }
  return fmt::format("{}s", duration_cast<seconds>(d).count());
}

std::string generateNftablesConfig(const NftablesConfig& config) {
  std::string out;
  auto line = [&out](std::string_view text) {
    out.append(text);
    out.push_back('\n');
  };
  for (const auto& comment : config.Comments) {
    line(fmt::format("# {}", comment));
  }
  line("");
  // "destroy table" would say this in one line, but nft before 1.0.8 rejects it. Adding the
  // table first makes the delete valid whether or not the table existed; both steps and the
  // new table below form one transaction.
  line(fmt::format("add table {} {}", config.Family, config.TableName));
  line(fmt::format("delete table {} {}", config.Family, config.TableName));
  line("");
  line(fmt::format("table {} {} {{", config.Family, config.TableName));
  for (const auto& set : config.Sets) {
    line(fmt::format("\tset {} {{", set.Name));
    line(fmt::format("\t\ttype {}", set.Type));
    if (!set.Flags.empty()) {
      line(fmt::format("\t\tflags {}", fmt::join(set.Flags, ", ")));
    }
    if (set.Timeout > Duration::zero()) {
      line(fmt::format("\t\ttimeout {}", formatDuration(set.Timeout)));
    }
    if (set.Size > 0) {
      line(fmt::format("\t\tsize {}", set.Size));
    }
    line("\t}");
    line("");
  }
  for (const auto& chain : config.Chains) {
    line(fmt::format("\tchain {} {{", chain.Name));
    line(fmt::format("\t\ttype {} hook {} priority {}; policy {};", chain.Type, chain.Hook,
                     chain.Priority, chain.Policy));
    for (const auto& rule : chain.Rules) {
      line(fmt::format("\t\t{}", rule));
    }
    line("\t}");
    line("");
  }
  line("}");
  return out;
}

Status NftablesExecutor::runNft(std::stop_token stop, const std::string& text,
                                std::vector<std::string> args) {
  CommandOutput res = runner_->Run(stop, "nft", text, args);
  if (!res.Result) {
    return Fail(Error::WithCause(fmt::format("{}: {}", res.Stderr, res.Result.error().Message()),
                                 res.Result.error()));
  }
  return {};
}

Status NftablesExecutor::dryRun(std::stop_token stop, const std::string& text) {
  return runNft(stop, text, {"-c", "-f", "-"});
}

Status NftablesExecutor::apply(std::stop_token stop, const std::string& text) {
  return runNft(stop, text, {"-f", "-"});
}

Status NftablesExecutor::ApplyRuleset(std::stop_token stop, const NftablesConfig& config) {
  std::string text = generateNftablesConfig(config);
  if (auto st = dryRun(stop, text); !st) {
    if (logger_ != nullptr) {
      logger_->Error("nftables_dry_run_failed", {{"error", st.error()}});
    }
    return FailWrap("dry-run validation failed", st.error());
  }
  if (auto st = apply(stop, text); !st) {
    if (logger_ != nullptr) {
      logger_->Error("nftables_apply_failed", {{"error", st.error()}});
    }
    return FailWrap("failed to apply ruleset", st.error());
  }
  if (logger_ != nullptr) {
    logger_->Info("nftables_ruleset_applied", {{"table", config.TableName},
                                               {"family", config.Family},
                                               {"chains", config.Chains.size()},
                                               {"sets", config.Sets.size()}});
  }
  return {};
}

bool IsNftablesUnavailableError(const Error& err) {
  static constexpr std::array<std::string_view, 8> kTexts = {
      "nftables is only supported on linux",
      "executable file not found",
      "no such file or directory",
      "permission denied",
      "operation not permitted",
      "address family not supported by protocol",
      "unable to initialize netlink socket",
      "protocol not supported",
  };
  std::string text = err.Message();
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::ranges::any_of(kTexts,
                             [&](std::string_view t) { return text.find(t) != std::string::npos; });
}

bool IsNftablesUnavailableError(const Status& status) {
  return !status.has_value() && IsNftablesUnavailableError(status.error());
}

} // namespace kestal::firewall
