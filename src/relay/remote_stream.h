#pragma once

// Work on an object that lives on another data-plane worker: the crossing that carries work
// there (the hub's mailboxes), the owner pointer that releases such an object at home, and a
// stream of a connection on another worker used from the caller's worker.

#include "relay/quic_view.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace kestal::relay {

// Crossing runs f on the thread of executor `to`, from any thread, in order per sending
// thread. The hub's mailboxes are the data plane's one; null means a plain post (used where
// no hub is at hand, for rare releases only).
class Crossing {
public:
  virtual void Run(const asio::any_io_executor& to, std::move_only_function<void()> f) = 0;

protected:
  ~Crossing() = default;
};

inline void RunOn(Crossing* via, const asio::any_io_executor& to,
                  std::move_only_function<void()> f) {
  if (via != nullptr) {
    via->Run(to, std::move(f));
  } else {
    asio::post(to, std::move(f));
  }
}

namespace detail {

// spawnOn is SpawnOn's initiation. Everything crosses by value: the work's frame (whose
// parameters the work owns), the caller's completion handler and the result. The handler is
// only ever invoked on the caller's own executor, where it resumes the caller.
template <class T> struct spawnOn {
  Crossing* via;
  asio::any_io_executor on;

  template <class Handler> void operator()(Handler handler, asio::awaitable<T> work) const {
    asio::any_io_executor home = asio::get_associated_executor(handler);
    RunOn(via, on,
          [via = via, on = on, home = std::move(home), h = std::move(handler),
           w = std::move(work)]() mutable {
            asio::co_spawn(
                on, std::move(w),
                [via, home = std::move(home), h = std::move(h)](std::exception_ptr e,
                                                                auto... v) mutable {
                  RunOn(via, home,
                        [h = std::move(h), e = std::move(e), ... v = std::move(v)]() mutable {
                          std::move(h)(std::move(e), std::move(v)...);
                        });
                });
          });
  }
};

template <class T> struct spawnOnSignature { using type = void(std::exception_ptr, T); };
template <> struct spawnOnSignature<void> { using type = void(std::exception_ptr); };

} // namespace detail

// SpawnOn runs `work` on executor `on` and resumes the awaiting coroutine on its own executor
// with the work's result (or its exception); both ways go through `via`, so a caller's calls
// and posts reach `on` in order. It does not take the caller's cancellation: the work ends by
// its own means (a stop token, a limit, the connection's end). Await the result as a named
// local: `auto call = SpawnOn(...); auto r = co_await std::move(call);`.
template <class T>
asio::awaitable<T> SpawnOn(Crossing* via, asio::any_io_executor on, asio::awaitable<T> work) {
  return asio::async_initiate<const asio::use_awaitable_t<>,
                              typename detail::spawnOnSignature<T>::type>(
      detail::spawnOn<T>{via, std::move(on)}, asio::use_awaitable, std::move(work));
}

// HomePtr owns a shared reference to an object that must be released on its home executor
// (its clean-up touches its connection): the reference goes home to be dropped there.
template <class T> class HomePtr {
public:
  HomePtr() = default;
  HomePtr(std::shared_ptr<T> p, asio::any_io_executor home, Crossing* via = nullptr)
      : p_(std::move(p)), home_(std::move(home)), via_(via) {}
  HomePtr(HomePtr&&) noexcept = default;
  HomePtr& operator=(HomePtr&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::move(o.p_);
      home_ = std::move(o.home_);
      via_ = o.via_;
    }
    return *this;
  }
  ~HomePtr() { reset(); }

  T* get() const { return p_.get(); }
  T* operator->() const { return p_.get(); }
  explicit operator bool() const { return p_ != nullptr; }
  const std::shared_ptr<T>& shared() const { return p_; }
  const asio::any_io_executor& home() const { return home_; }

  void reset() {
    if (p_) {
      RunOn(via_, home_, [p = std::move(p_)]() mutable { p.reset(); });
    }
  }

private:
  std::shared_ptr<T> p_;
  asio::any_io_executor home_;
  Crossing* via_ = nullptr;
};

// OnOwner wraps `stream` (owned by `owner`'s worker) for use from another executor; `id` is
// its StreamID, read on the owner. Flow control stays end to end: a Write completes only once
// the owner's stream took the bytes.
std::shared_ptr<QUICStream> OnOwner(std::shared_ptr<QUICStream> stream, int64_t id,
                                    asio::any_io_executor owner, Crossing* via);

} // namespace kestal::relay
