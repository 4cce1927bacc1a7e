#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>

namespace kestal::agent {

// withTimeout runs `aw` for at most `d`; nullopt when the time ran out first (`aw` is then
// cancelled).
template <typename T>
boost::asio::awaitable<std::optional<T>> withTimeout(boost::asio::awaitable<T> aw,
                                                     std::chrono::nanoseconds d) {
  using boost::asio::experimental::awaitable_operators::operator||;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  auto r = co_await (std::move(aw) || timer.async_wait(boost::asio::use_awaitable));
  if (r.index() == 0) {
    co_return std::get<0>(std::move(r));
  }
  co_return std::nullopt;
}

} // namespace kestal::agent
