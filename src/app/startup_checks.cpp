#include "app/startup_checks.h"

#include "common/file_access.h"
#include "common/strings.h"
#include "config/config.h"
#include "log/logger.h"

#include <algorithm>
#include <unistd.h>

extern char** environ;

namespace kestal::app {
namespace {

size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) {
    row[j] = j;
  }
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

size_t commonSuffix(std::string_view a, std::string_view b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[a.size() - 1 - n] == b[b.size() - 1 - n]) {
    ++n;
  }
  return n;
}

} // namespace

std::vector<UnknownVariable> UnknownVariables(const std::vector<std::string>& environment,
                                              std::string_view prefix,
                                              const std::vector<std::string>& known) {
  std::vector<UnknownVariable> out;
  for (const std::string& entry : environment) {
    const std::string name = entry.substr(0, entry.find('='));
    if (!name.starts_with(prefix) || std::ranges::find(known, name) != known.end()) {
      continue;
    }
    if (std::ranges::any_of(out, [&](const UnknownVariable& u) { return u.name == name; })) {
      continue;
    }
    // A typo, or a flag's name taken for its variable (-relay-reg-token is read from
    // _RELAY_TOKEN), is a few letters off; anything further is more likely a variable of
    // another version or product.
    UnknownVariable u{name, ""};
    size_t best = 5;
    // Ties go to the name that ends the same way ("..._REG_TOKEN" is "..._TOKEN", not
    // "..._REGION").
    size_t bestTail = 0;
    for (const std::string& k : known) {
      const size_t d = editDistance(name, k);
      const size_t tail = commonSuffix(name, k);
      if (d < best || (d == best && !u.suggestion.empty() && tail > bestTail)) {
        best = d;
        bestTail = tail;
        u.suggestion = k;
      }
    }
    out.push_back(std::move(u));
  }
  return out;
}

bool InactiveFirewallMode(std::string_view mode) {
  const std::string m = ToLower(TrimSpace(mode));
  return !m.empty() && m != "off" && m != "nftables";
}

void WarnSecretFilePermissions(const config::Config& cfg, EventLogger& log) {
  const std::pair<const char*, const std::string*> files[] = {{"mesh_key", &cfg.MeshKey},
                                                              {"relay_state", &cfg.RelayStatePath}};
  for (const auto& [what, path] : files) {
    if (auto mode = GroupOrOthersReadable(*path)) {
      log.Warn("secret_file_readable_by_others",
               {{"file", what},
                {"path", *path},
                {"mode", ModeText(*mode)},
                {"hint", "chmod 0600 " + *path + " (it holds a secret)"}});
    }
  }
}

void WarnConfiguration(const config::Config& cfg, const std::vector<std::string>& environment,
                       EventLogger& log) {
  for (const UnknownVariable& u :
       UnknownVariables(environment, "KESTAL_RELAY_", config::KnownVariables("relay"))) {
    Fields f{{"variable", u.name}};
    if (!u.suggestion.empty()) {
      f.emplace_back("hint", "did you mean " + u.suggestion + "?");
    }
    log.Warn("unknown_environment_variable", f);
  }
  if (InactiveFirewallMode(cfg.FirewallMode)) {
    log.Warn("firewall_mode_inactive",
             {{"firewall_mode", cfg.FirewallMode},
              {"hint", "only nftables installs host protection; this mode installs nothing"}});
  }
  WarnSecretFilePermissions(cfg, log);
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    out.emplace_back(*e);
  }
  return out;
}

} // namespace kestal::app
