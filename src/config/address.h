#pragma once

#include <optional>
#include <string_view>
#include <utility>

namespace kestal::config {

// SplitHostPort splits "host:port" or "[host]:port" (the port after the last colon; an IPv6
// host must be bracketed). nullopt when the text has no port, too many colons or stray
// brackets.
std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view hp);

// Address predicates used by Validate.
//
// isValidAddr: at least one ':', non-empty text before the first ':', and only digits (at
// least one) after the last one. No port range check.
bool isValidAddr(std::string_view addr);
// isValidURL: an http or https URL with a non-blank host part; a port, if any, is 1..65535.
bool isValidURL(std::string_view text);
// isValidDNSUpstream: host:port with a non-blank host and an all-digit port.
bool isValidDNSUpstream(std::string_view addr);
// isLoopbackDNSHost: "localhost" (any case) or a loopback IPv4/IPv6 address, brackets allowed.
bool isLoopbackDNSHost(std::string_view host);
// isLoopbackAddr: the host of host:port (or of a loosely written "host:port") is loopback.
bool isLoopbackAddr(std::string_view addr);

} // namespace kestal::config
