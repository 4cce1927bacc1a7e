#include "app/sd_notify.h"

#include <systemd/sd-daemon.h>

namespace kestal::app {

void NotifyReady(std::string_view status) {
  std::string msg = "READY=1";
  if (!status.empty()) {
    msg.append("\nSTATUS=").append(status);
  }
  // The variable stays set: a helper started later by the relay is not a service of its own
  // and never reads it, and keeping it lets a test check the call from the same process.
  (void)sd_notify(0, msg.c_str());
}

std::string ListeningStatus(const std::vector<std::pair<std::string, std::string>>& bound) {
  std::string out = "listening:";
  for (const auto& [name, addr] : bound) {
    if (!addr.empty()) {
      out.append(" ").append(name).append("=").append(addr);
    }
  }
  return out;
}

} // namespace kestal::app
