#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestal::app {

// NotifyReady tells the service manager that the relay is ready to serve (the management server
// listens), with `status` as the line it shows for the service. Called once from the start-up
// thread; does nothing when the process was not started by a service manager that asked for
// notification (no NOTIFY_SOCKET), and never fails.
void NotifyReady(std::string_view status = {});

// ListeningStatus is the status line of a serving relay: the address each listener is bound to,
// "listening: http=127.0.0.1:8082 quic=0.0.0.0:4243" (listeners without an address are left
// out). With port 0 configured it is where the ports the kernel chose can be read.
std::string ListeningStatus(const std::vector<std::pair<std::string, std::string>>& bound);

} // namespace kestal::app
