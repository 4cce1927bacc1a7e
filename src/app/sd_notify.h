#pragma once

namespace kestal::app {

// NotifyReady tells the service manager that the relay is ready to serve (the management server
// listens). Called once from the start-up thread; does nothing when the process was not started
// by a service manager that asked for notification (no NOTIFY_SOCKET), and never fails.
void NotifyReady();

} // namespace kestal::app
