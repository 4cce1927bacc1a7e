#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace kestal {

// SleepFor waits for `d` or until stop is requested on `st`. Returns false when stopped.
template <typename Rep, typename Period>
bool SleepFor(std::stop_token st, std::chrono::duration<Rep, Period> d) {
  if (st.stop_requested()) {
    return false;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, st, d, [] { return false; });
  return !st.stop_requested();
}

} // namespace kestal
