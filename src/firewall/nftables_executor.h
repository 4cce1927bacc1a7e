#pragma once

#include "common/duration.h"
#include "common/error.h"
#include "firewall/command_runner.h"
#include "log/logger.h"

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace kestal::firewall {

// NftablesSet is one named set; its elements are never written by the executor.
struct NftablesSet {
  std::string Name;
  std::string Type; // nftables element type, e.g. "ipv4_addr"
  std::vector<std::string> Flags;
  Duration Timeout{}; // zero: none
  int64_t Size = 0;   // zero: none
  std::vector<std::string> Elements;
};

// PolicyChain is one base chain; each rule is an nftables statement written verbatim.
struct PolicyChain {
  std::string Name;
  std::string Type;
  std::string Hook;
  int Priority = 0;
  std::string Policy;
  std::vector<std::string> Rules;
};

// NftablesConfig describes one whole table.
struct NftablesConfig {
  std::string TableName;
  std::string Family;
  std::vector<NftablesSet> Sets;
  std::vector<PolicyChain> Chains;
  std::vector<std::string> Comments;
};

// NftablesExecutor turns a table description into nft text, checks it with a dry run and
// applies it. Start-up thread only; it keeps no state between calls.
class NftablesExecutor {
public:
  // `logger` may be null. `timeout` is informational: commands end only when stopped.
  NftablesExecutor(EventLogger* logger, Duration timeout, std::unique_ptr<CommandRunner> runner);

  // BuildBaseTable describes the relay's table: the two ban sets and three chains. Banned
  // sources are dropped on TCP 80 and 443 and, when `quicPort` is not zero, on that UDP port.
  NftablesConfig BuildBaseTable(const std::string& tableName, const std::string& family,
                                uint16_t quicPort) const;

  // ApplyRuleset runs "nft -c -f -" and then "nft -f -" with the generated text. The running
  // command is killed when stop is requested on `stop`.
  Status ApplyRuleset(std::stop_token stop, const NftablesConfig& config);

  Duration Timeout() const { return timeout_; }

private:
  Status dryRun(std::stop_token stop, const std::string& text);
  Status apply(std::stop_token stop, const std::string& text);
  Status runNft(std::stop_token stop, const std::string& text, std::vector<std::string> args);

  EventLogger* logger_;
  Duration timeout_;
  std::unique_ptr<CommandRunner> runner_;
};

// generateNftablesConfig renders the text the nft tool reads. Loading it replaces the whole
// table: the text removes any table of that name first (and works when there is none).
std::string generateNftablesConfig(const NftablesConfig& config);

// formatDuration writes whole hours, else whole minutes, else whole seconds: "24h", "1m", "1s".
std::string formatDuration(Duration d);

// IsNftablesUnavailableError reports whether an error means nftables cannot be used on this
// host (tool missing, no privilege, kernel without nftables), through any wrapping.
bool IsNftablesUnavailableError(const Error& err);
bool IsNftablesUnavailableError(const Status& status);

} // namespace kestal::firewall
