#pragma once

#include "common/error.h"

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace kestal::firewall {

// CommandOutput is what one run of an outside program left behind.
struct CommandOutput {
  std::string Stdout;
  std::string Stderr;
  // The wait error: a failure to start ("exec: \"nft\": executable file not found in $PATH"),
  // a non-zero exit ("exit status 1") or a kill ("signal: killed").
  Status Result;
};

// CommandRunner starts outside programs (nft, fail2ban-client, systemctl, clang) for host
// protection. Called on the start-up thread; Run blocks until the program has ended.
class CommandRunner {
public:
  virtual ~CommandRunner() = default;
  // Run starts `name` (looked up on PATH unless it contains a slash) with `args`, feeds it
  // `stdin` when given (otherwise it reads the null device), captures both outputs and waits.
  // When stop is requested on `stop` while the program runs, the program is killed.
  virtual CommandOutput Run(std::stop_token stop, const std::string& name,
                            const std::optional<std::string>& stdin_data,
                            const std::vector<std::string>& args) = 0;
};

// RealCommandRunner runs the program as a child process of this thread (and so in this
// thread's network namespace).
class RealCommandRunner : public CommandRunner {
public:
  CommandOutput Run(std::stop_token stop, const std::string& name,
                    const std::optional<std::string>& stdin_data,
                    const std::vector<std::string>& args) override;
};

// LookPath finds an executable the way the shell does: a name with a slash is taken as it is,
// any other name is searched in the directories of PATH.
Result<std::string> LookPath(const std::string& name);

} // namespace kestal::firewall
