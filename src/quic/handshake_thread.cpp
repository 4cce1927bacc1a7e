#include "quic/handshake_thread.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <optional>
#include <sys/resource.h>
#include <unistd.h>

namespace kestal::quic {

namespace {

// How far below the data plane the handshake thread runs: when both want a processor, the
// scheduler gives established traffic the larger share and preempts handshake crypto sooner.
constexpr int kHandshakeNice = 5;

// How long the destructor lets queued work finish before it abandons the rest.
constexpr std::chrono::seconds kStopLimit{2};

} // namespace

HandshakeThread::HandshakeThread()
    : thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

HandshakeThread::~HandshakeThread() {
  Stop();
  if (!WaitStopped(kStopLimit)) {
    io_.stop();
  }
  // The jthread joins as it goes.
}

void HandshakeThread::run(std::stop_token stop) {
  const int nice = ::getpriority(PRIO_PROCESS, 0);
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), std::min(nice + kHandshakeNice, 19));
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work(
      io_.get_executor());
  // On stop, the loop runs out once what is queued (the closes of the transports it serves)
  // has run.
  std::stop_callback onStop(stop, [this, &work] { asio::post(io_, [&work] { work.reset(); }); });
  for (;;) {
    try {
      io_.run();
      return;
    } catch (...) {
      // Every handler guards itself; a fault that still escapes must not end the thread.
    }
  }
}

bool HandshakeThread::WaitStopped(std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!io_.stopped()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

HandshakeThread& HandshakeThread::Shared() {
  static HandshakeThread shared;
  return shared;
}

} // namespace kestal::quic
