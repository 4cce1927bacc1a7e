#pragma once

#include "common/duration.h"

#include <chrono>
#include <stop_token>

namespace kestal::control {

// Clock is the time source of the control-plane loops, replaced by a virtual clock in tests so
// that 30 s schedules and 76 s back-offs run in no time.
class Clock {
public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // SleepUntil waits until `t` (at once when it has passed) or until stop is requested;
  // false when stopped.
  virtual bool SleepUntil(std::stop_token st, TimePoint t) = 0;
  bool SleepFor(std::stop_token st, Duration d) { return SleepUntil(st, Now() + d); }
};

// SystemClock is the steady clock with cancellable waits.
Clock& SystemClock();

// Timing holds the control plane's intervals and time limits.
struct Timing {
  Duration heartbeatInterval = std::chrono::seconds(30);
  Duration renewalInterval = std::chrono::seconds(30);
  Duration registerBackoffBase = std::chrono::milliseconds(800);
  Duration registerBackoffCap = std::chrono::seconds(10);
  Duration reregisterBackoffUnit = std::chrono::seconds(1);
  Duration registerTimeout = std::chrono::seconds(10);
  Duration heartbeatTimeout = std::chrono::seconds(5);
  Duration renewTimeout = std::chrono::seconds(15);
  Duration renewBefore = std::chrono::hours(6);
};

// Runtime bundles the clock and the timing; the defaults are the production values.
struct Runtime {
  Clock* clock = &SystemClock();
  Timing timing;
};

inline const Runtime& DefaultRuntime() {
  static const Runtime rt;
  return rt;
}

} // namespace kestal::control
