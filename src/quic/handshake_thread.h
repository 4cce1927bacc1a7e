#pragma once

// The handshake thread: one thread, below the data plane's priority, on which the public-key
// work of new server connections runs while the workers carry datagrams (see the handshake
// offload in transport.h). Owned by whoever owns the workers it serves; every transport that
// uses it must be closed before it stops.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

namespace kestal::quic {

namespace asio = boost::asio;

class HandshakeThread {
public:
  // Starts the thread.
  HandshakeThread();
  // Stops the thread (see Stop) and joins it; never called on the thread itself.
  ~HandshakeThread();
  HandshakeThread(const HandshakeThread&) = delete;
  HandshakeThread& operator=(const HandshakeThread&) = delete;

  asio::any_io_executor Executor() { return io_.get_executor(); }
  bool OnThisThread() const { return io_.get_executor().running_in_this_thread(); }

  // Whether the thread has ended (it runs nothing any more). Any thread.
  bool Stopped() const { return io_.stopped(); }
  // Asks the thread to stop: it ends once the work posted so far has run. Any thread.
  void Stop() { thread_.request_stop(); }
  // Waits until the thread has ended, at most `limit`; false when it has not. Not on a worker
  // or on the thread itself.
  bool WaitStopped(std::chrono::steady_clock::duration limit);

  // The handshake thread of servers listening on their own (tests, tools), started at first
  // use and stopped when the process exits.
  static HandshakeThread& Shared();

private:
  void run(std::stop_token stop);

  mutable asio::io_context io_{1}; // mutable: its executor answers OnThisThread
  std::jthread thread_;            // last: started once everything it uses is there
};

} // namespace kestal::quic
