#include "common/strings.h"
#include "firewall/firewall.h"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>

namespace kestal::firewall {

Status BootstrapHostProtection(std::stop_token stop, EventLogger* logger, std::string_view mode) {
  std::string m(TrimSpace(mode));
  std::ranges::transform(m, m.begin(), [](unsigned char c) { return std::tolower(c); });
  if (m != "nftables") {
    return {};
  }

  Config settings = DefaultConfig();
  settings.EnableXDP = false;
  settings.EnableFail2ban = true;
  auto manager = NewManager(logger, &settings);
  auto st = manager->Initialize(stop);
  if (!st && IsNftablesUnavailableError(st.error())) {
    return Fail(Error::WithCause(
        fmt::format("{}: {}", ErrHostProtectionUnavailable.Message(), st.error().Message()),
        ErrHostProtectionUnavailable));
  }
  return st;
}

} // namespace kestal::firewall
