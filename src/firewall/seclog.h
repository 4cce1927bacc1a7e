#pragma once

#include "log/logger.h"

#include <string_view>

namespace kestal::firewall {

// LogSecurityEvent writes the one-line security event that the fail2ban filters match, as the
// message of a warning with no other fields:
//   security_event event=EVENT ip=IP [key=value ...] component=COMPONENT
// The pairs follow in the order given. Safe to call from any thread; the line is built locally.
void LogSecurityEvent(EventLogger& logger, std::string_view event, std::string_view ip,
                      std::string_view component, const Fields& fields = {});

// FormatSecurityEvent builds the line LogSecurityEvent writes.
std::string FormatSecurityEvent(std::string_view event, std::string_view ip,
                                std::string_view component, const Fields& fields = {});

} // namespace kestal::firewall
