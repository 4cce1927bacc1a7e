#include "app/lifetime.h"

#include <csignal>
#include <ctime>

namespace kestal::app {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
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
      if (sigtimedwait(&set, nullptr, &interval) > 0) {
        source_.request_stop();
      }
    }
  });
}

Lifetime::~Lifetime() {
  Release();
}

void Lifetime::Release() {
  released_.store(true, std::memory_order_release);
  if (waiter_.joinable()) {
    waiter_.join();
  }
}

} // namespace kestal::app
