#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace kestal::app {

// Lifetime is the process's lifetime stop source: the first SIGINT or SIGTERM requests stop;
// later signals are absorbed until Release(). SIGHUP never stops the process: it calls the
// hang-up handler (if one is set) on the signal waiter's thread. Construct it on the main
// thread before any other thread starts, so that every thread inherits the blocked signal mask.
class Lifetime {
public:
  Lifetime();
  ~Lifetime();
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;

  std::stop_token Token() const { return source_.get_token(); }
  std::stop_source& Source() { return source_; }
  // OnHangup sets the function called for each SIGHUP (replacing an earlier one).
  void OnHangup(std::function<void()> fn);
  // Stops watching for signals (they stay blocked, so late ones still change nothing).
  void Release();

private:
  std::stop_source source_;
  std::atomic<bool> released_{false};
  std::mutex hangupMu_;
  std::function<void()> onHangup_; // guarded by hangupMu_
  std::thread waiter_;
};

} // namespace kestal::app
