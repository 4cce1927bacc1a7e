#include "common/strings.h"
#include "config/address.h"
#include "firewall/firewall.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fmt/format.h>

namespace kestal::firewall {

uint16_t QUICPortOf(std::string_view listenAddr) {
  auto hp = config::SplitHostPort(listenAddr);
  if (!hp) {
    return 0;
  }
  const std::string_view port = hp->second;
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (ec != std::errc() || end != port.data() + port.size() || n > 65535) {
    return 0;
  }
  return static_cast<uint16_t>(n);
}

Status BootstrapHostProtection(std::stop_token stop, EventLogger* logger, std::string_view mode,
                               std::string_view quicListenAddr) {
  std::string m(TrimSpace(mode));
  std::ranges::transform(m, m.begin(), [](unsigned char c) { return std::tolower(c); });
  if (m != "nftables") {
    return {};
  }

  Config settings = DefaultConfig();
  settings.EnableXDP = false;
  settings.EnableFail2ban = true;
  settings.QUICPort = QUICPortOf(quicListenAddr);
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
