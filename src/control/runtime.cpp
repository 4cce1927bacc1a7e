/*
 * Implements the real clock, with waits that a stop request can interrupt.
 */
#include "control/runtime.h"

#include <condition_variable>
#include <mutex>

namespace kestal::control {

namespace {

class SteadyClock final : public Clock {
public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(std::stop_token st, TimePoint t) override {
    if (st.stop_requested()) {
      return false;
    }
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate stays false, so a spurious wake-up resumes the wait and only the deadline or a
    // stop ends it.
    cv.wait_until(lock, st, t, [] { return false; });
    return !st.stop_requested();
  }
};

} // namespace

Clock& SystemClock() {
  static SteadyClock clock;
  return clock;
}

} // namespace kestal::control
