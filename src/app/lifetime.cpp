#include "app/lifetime.h"

#include <csignal>
#include <ctime>

namespace kestal::app {
namespace {

// SIGHUP is taken here too: its default action would end the process.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

} // namespace

Lifetime::Lifetime() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  waiter_ = std::thread([this, set] {
    // A short poll interval lets Release() end the waiter without another signal.
    const timespec interval{0, 100'000'000};
    while (!released_.load(std::memory_order_acquire)) {
      const int sig = sigtimedwait(&set, nullptr, &interval);
      if (sig == SIGHUP) {
        std::function<void()> fn;
        {
          std::lock_guard lock(hangupMu_);
          fn = onHangup_;
        }
        if (fn) {
          fn();
        }
      } else if (sig > 0) {
        source_.request_stop();
      }
    }
  });
}

Lifetime::~Lifetime() {
  Release();
}

void Lifetime::OnHangup(std::function<void()> fn) {
  std::lock_guard lock(hangupMu_);
  onHangup_ = std::move(fn);
}

void Lifetime::Release() {
  released_.store(true, std::memory_order_release);
  if (waiter_.joinable()) {
    waiter_.join();
  }
}

} // namespace kestal::app
