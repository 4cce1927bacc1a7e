#include "firewall/xdp_loader.h"

namespace kestal::firewall {

std::string ToString(XDPMode mode) {
  switch (mode) {
  case XDPMode::XDPModeNative:
    return "native";
  case XDPMode::XDPModeGeneric:
    return "generic";
  case XDPMode::XDPModeOffload:
    return "offload";
  default:
    return "unspecified";
  }
}

XDPConfig DefaultXDPConfig() {
  return XDPConfig{"/var/lib/kestal/xdp_acl.o", "eth0", XDPMode::XDPModeNative, 10000};
}

Status XDPLoader::LoadProgram(const std::string& path) {
  if (config_.Interface.empty()) {
    config_ = DefaultXDPConfig();
  }
  if (!path.empty()) {
    config_.ProgramPath = path;
  }
  if (logger_ != nullptr) {
    logger_->Info("xdp_load_program", {{"interface", config_.Interface},
                                       {"mode", ToString(config_.Mode)},
                                       {"program", config_.ProgramPath}});
  }
  auto controller = xdpacl::New(xdpacl::Config{config_.Interface}, logger_);
  if (!controller) {
    if (logger_ != nullptr) {
      logger_->Error("xdp_load_failed",
                     {{"error", controller.error()}, {"interface", config_.Interface}});
    }
    return FailWrap("XDP load failed", controller.error());
  }
  controller_ = std::move(*controller);
  loaded_ = true;
  if (logger_ != nullptr) {
    logger_->Info("xdp_loaded_successfully",
                  {{"interface", config_.Interface}, {"mode", ToString(config_.Mode)}});
  }
  return {};
}

} // namespace kestal::firewall
