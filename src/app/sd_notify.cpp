#include "app/sd_notify.h"

#include <systemd/sd-daemon.h>

namespace kestal::app {

void NotifyReady() {
  // The variable stays set: a helper started later by the relay is not a service of its own
  // and never reads it, and keeping it lets a test check the call from the same process.
  (void)sd_notify(0, "READY=1");
}

} // namespace kestal::app
