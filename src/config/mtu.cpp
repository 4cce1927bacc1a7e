#include "config/mtu.h"

#include "config/config.h"

#include <algorithm>

namespace kestal::config {

std::size_t QUICInitialPacketSize(const Config& cfg) {
  return static_cast<std::size_t>(
      std::clamp(cfg.MTU, quicMinInitialPacketSize, quicMaxPacketBufferSize));
}

} // namespace kestal::config
