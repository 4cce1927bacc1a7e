#pragma once

#include "common/error.h"
#include "firewall/xdp_acl.h"
#include "log/logger.h"

#include <memory>
#include <string>

namespace kestal::firewall {

enum class XDPMode : int {
  XDPModeUnspecified = 0,
  XDPModeNative = 1,
  XDPModeGeneric = 2,
  XDPModeOffload = 3,
};

// Text form: "native", "generic", "offload", otherwise "unspecified".
std::string ToString(XDPMode mode);

// XDPConfig: only Interface influences loading; ProgramPath and Mode are reported in log lines.
struct XDPConfig {
  std::string ProgramPath;
  std::string Interface;
  XDPMode Mode = XDPMode::XDPModeUnspecified;
  int MapSize = 0;
};

// DefaultXDPConfig: "/var/lib/kestal/xdp_acl.o", "eth0", native, 10000.
XDPConfig DefaultXDPConfig();

// XDPLoader loads the access-control program onto one interface and keeps it attached for as
// long as the loader lives. Start-up thread only.
class XDPLoader {
public:
  explicit XDPLoader(EventLogger* logger) : logger_(logger) {}

  // LoadProgram attaches the program to the configured interface (the defaults when none is
  // set). `path` is only reported: the object always comes from the built-in source.
  Status LoadProgram(const std::string& path);

  bool Loaded() const { return loaded_; }
  const XDPConfig& Settings() const { return config_; }
  void SetSettings(XDPConfig config) { config_ = std::move(config); }
  xdpacl::Controller* LoadedController() const { return controller_.get(); }

private:
  EventLogger* logger_;
  std::unique_ptr<xdpacl::Controller> controller_;
  XDPConfig config_;
  bool loaded_ = false;
};

} // namespace kestal::firewall
