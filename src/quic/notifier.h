#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace kestal::quic {

namespace asio = boost::asio;

// Notifier is a condition variable for coroutines on one executor: Wait suspends until the next
// Notify (which wakes every waiter) or until the awaiting operation is cancelled. Callers check
// their condition in a loop around Wait; the executor is single-threaded, so no wake-up is lost
// between the check and the wait.
class Notifier {
public:
  explicit Notifier(const asio::any_io_executor& ex)
      : timer_(ex, std::chrono::steady_clock::time_point::max()) {}

  // Returns false when the caller's cancellation slot fired (the caller should give up).
  asio::awaitable<bool> Wait() {
    ++waiters_;
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    --waiters_;
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() == asio::cancellation_type::none;
  }

  void Notify() {
    if (waiters_ > 0) {
      timer_.cancel();
    }
  }

private:
  asio::steady_timer timer_;
  int waiters_ = 0;
};

} // namespace kestal::quic
