#pragma once

#include "common/duration.h"
#include "common/error.h"
#include "firewall/command_runner.h"
#include "log/logger.h"

#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace kestal::firewall {

struct JailConfig {
  std::string Name;
  bool Enabled = false;
  std::string Port;
  std::string Filter;
  std::string LogPath;
  std::string Backend;
  std::string JournalMatch;
  int MaxRetry = 0;
  int FindTime = 0; // seconds
  int BanTime = 0;  // seconds; -1 is permanent
  std::string Action;
  std::string IgnoreIP;
};

struct FilterConfig {
  std::string Name;
  std::vector<std::string> FailRegex;
  std::vector<std::string> IgnoreRegex;
};

// ActionConfig holds the shell commands fail2ban runs to ban and unban an address.
struct ActionConfig {
  std::string Name;
  std::string NftAdd;
  std::string NftDel;
  std::string NftAdd6;
  std::string NftDel6;
  // fail2ban runs actionban/actionunban for both address families; the commands name their set
  // through the tag <banset>, which is BanSet by default and BanSet6 for IPv6 addresses.
  // Empty: no tag is written.
  std::string BanSet;
  std::string BanSet6;
};

// Fail2banSettings says where the files go and which fail2ban the client talks to.
struct Fail2banSettings {
  std::string JailDir = "/etc/fail2ban/jail.d";
  std::string FilterDir = "/etc/fail2ban/filter.d";
  std::string ActionDir = "/etc/fail2ban/action.d";
  // Leading arguments of every fail2ban-client call, e.g. {"-c", DIR, "-s", SOCKET} for a
  // private server; empty for the host's own fail2ban.
  std::vector<std::string> ClientArgs;
};

// Fail2banGenerator writes the jail, filter and action files and makes fail2ban load them.
// Start-up thread only.
class Fail2banGenerator {
public:
  Fail2banGenerator(EventLogger* logger, Fail2banSettings settings,
                    std::unique_ptr<CommandRunner> runner);

  std::vector<JailConfig> DefaultJails() const;
  std::vector<FilterConfig> DefaultFilters() const;
  std::vector<ActionConfig> DefaultActions() const;
  void LoadDefaults();

  // Each returns file name stem -> file content.
  Result<std::map<std::string, std::string>> GenerateJails() const;
  Result<std::map<std::string, std::string>> GenerateFilters() const;
  Result<std::map<std::string, std::string>> GenerateActions() const;

  // Deploy writes every file, validates the configuration and reloads (or restarts) fail2ban.
  // Running commands are killed when stop is requested on `stop`.
  Status Deploy(std::stop_token stop);

  const Fail2banSettings& Settings() const { return settings_; }
  std::vector<JailConfig>& Jails() { return jails_; }
  std::vector<FilterConfig>& Filters() { return filters_; }
  std::vector<ActionConfig>& Actions() { return actions_; }

private:
  Status reloadFail2ban(std::stop_token stop);
  std::vector<std::string> clientArgs(std::string_view command) const;

  EventLogger* logger_;
  Fail2banSettings settings_;
  std::vector<JailConfig> jails_;
  std::vector<FilterConfig> filters_;
  std::vector<ActionConfig> actions_;
  Duration timeout_; // informational: commands end only when stopped
  std::unique_ptr<CommandRunner> runner_;
};

// NewFail2banGenerator: the host's directories under /etc/fail2ban, empty lists, the real
// command runner.
std::unique_ptr<Fail2banGenerator> NewFail2banGenerator(EventLogger* logger);

// fail2banOption renders "name = v1" with further values on continuation lines aligned under
// the first one; a name without values gives "name =".
std::string fail2banOption(std::string_view name, const std::vector<std::string>& values);

std::string renderJail(const JailConfig& jail);
std::string renderFilter(const FilterConfig& filter);
std::string renderAction(const ActionConfig& action);

} // namespace kestal::firewall
