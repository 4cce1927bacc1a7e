#pragma once

// The one way work crosses between data-plane threads. Each thread that runs an executor of its
// own (a worker, the handshake thread) is an endpoint of a Mailboxes group. For every (source,
// destination) pair there is one bounded single-producer single-consumer ring:
//
//  - the source collects what it sends during its loop turn in an outbox per destination, and
//    publishes each outbox in one batch at the end of the turn (Flush, posted onto its own
//    executor by the turn's first Send, or called by a loop that knows where its turn ends);
//  - a destination is woken at most once however many sources publish: the first publisher
//    that finds it idle posts its drain, the drain marks it idle again and then takes every
//    ring once, so what is published after that mark gets the next turn's drain;
//  - a full ring keeps the rest in the source's outbox for its next turn (back-pressure; no
//    item is dropped by the mailbox; callers bound what they send, e.g. per target);
//  - threads that are no endpoint (heartbeat, metrics, tests) post through one small locked
//    entry per destination, bounded (by default like a ring); a full entry refuses the item.
//
// Stop ends deliveries: later and undelivered items are destroyed, wherever they are. The group
// must outlive the runs of its endpoints' executors (a posted flush or drain left unrun is
// only destroyed, which touches nothing): handlers hold a plain pointer, so that no count
// shared by every worker moves per turn. A group whose owners cannot promise that (it may go
// with the last of several objects, on any thread) is made with holdWhilePosted: each posted
// flush or drain then keeps the group's state until it has run or been destroyed.

#include <algorithm>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace kestal {

// MailboxRing is one (source, destination) ring: a fixed array of slots, written by one
// producer and read by one consumer.
template <class T> class MailboxRing {
public:
  explicit MailboxRing(size_t capacity) : cap_(roundUp(capacity)), mask_(cap_ - 1) {
    slots_ = static_cast<Slot*>(::operator new(sizeof(Slot) * cap_));
  }
  ~MailboxRing() {
    const size_t t = tail_.load(std::memory_order_acquire);
    for (size_t h = head_.load(std::memory_order_relaxed); h != t; ++h) {
      item(h).~T();
    }
    ::operator delete(slots_);
  }
  MailboxRing(const MailboxRing&) = delete;
  MailboxRing& operator=(const MailboxRing&) = delete;

  size_t Capacity() const { return cap_; }

  // Publish (the producer) moves items from the front of `from` in order until the ring is
  // full, makes them visible at once and returns how many it took.
  size_t Publish(std::vector<T>& from, size_t first) {
    const size_t t = tail_.load(std::memory_order_relaxed);
    size_t room = cap_ - (t - headSeen_);
    if (room < from.size() - first) {
      headSeen_ = head_.load(std::memory_order_acquire);
      room = cap_ - (t - headSeen_);
    }
    const size_t n = std::min(room, from.size() - first);
    for (size_t i = 0; i < n; ++i) {
      new (&slots_[(t + i) & mask_]) T(std::move(from[first + i]));
    }
    if (n != 0) {
      // Sequentially consistent: ordered before the producer's look at the wake mark.
      tail_.store(t + n, std::memory_order_seq_cst);
    }
    return n;
  }

  // Drain (the consumer) hands every item published before the call to f, in order.
  template <class F> size_t Drain(F&& f) {
    const size_t h0 = head_.load(std::memory_order_relaxed);
    const size_t t = tail_.load(std::memory_order_seq_cst);
    size_t h = h0;
    for (; h != t; ++h) {
      T it(std::move(item(h)));
      item(h).~T();
      // The slot is free before f runs, so f may publish into a ring of its own.
      head_.store(h + 1, std::memory_order_release);
      f(std::move(it));
    }
    return h - h0;
  }

  // Size is the number of items published and not yet drained (any thread; a snapshot).
  size_t Size() const {
    return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire);
  }

private:
  struct Slot {
    alignas(T) unsigned char bytes[sizeof(T)];
  };
  static size_t roundUp(size_t n) {
    size_t c = 1;
    while (c < n) {
      c <<= 1;
    }
    return c;
  }
  T& item(size_t i) { return *std::launder(reinterpret_cast<T*>(slots_[i & mask_].bytes)); }

  const size_t cap_;
  const size_t mask_;
  Slot* slots_;
  alignas(64) std::atomic<size_t> tail_{0}; // written by the producer
  size_t headSeen_ = 0;                     // the producer's last look at head_
  alignas(64) std::atomic<size_t> head_{0}; // written by the consumer
};

// Mailboxes is a group of endpoints and their rings. Deliver is called on the destination's
// executor with the destination's index and each item, in order per source.
template <class T> class Mailboxes {
public:
  static constexpr uint32_t kMaxEndpoints = 256;
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr size_t kDefaultCapacity = 4096;
  using Deliver = std::function<void(uint32_t to, T&& item)>;

  // capacity bounds each ring, sharedCapacity each destination's locked entry.
  explicit Mailboxes(Deliver deliver, size_t capacity = kDefaultCapacity, size_t sharedCapacity = 0,
                     bool holdWhilePosted = false)
      : st_(std::make_shared<State>(std::move(deliver), capacity,
                                    sharedCapacity != 0 ? sharedCapacity : capacity,
                                    holdWhilePosted)) {}
  ~Mailboxes() { Stop(); }
  Mailboxes(const Mailboxes&) = delete;
  Mailboxes& operator=(const Mailboxes&) = delete;

  // Register makes ex an endpoint (or finds the one it already is) and returns its index, or
  // kNone once kMaxEndpoints are taken. ex must be run by one thread at a time. Any thread.
  uint32_t Register(const boost::asio::any_io_executor& ex) { return st_->Register(ex); }

  // OnEndpoint says whether the calling thread is the one running endpoint `e` now (only an
  // io_context's executor can tell; others answer false and their callers use SendShared).
  bool OnEndpoint(uint32_t e) const {
    if (e >= st_->count.load(std::memory_order_acquire)) {
      return false;
    }
    const auto* io = st_->eps[e]->ex.template target<boost::asio::io_context::executor_type>();
    return io != nullptr && io->running_in_this_thread();
  }

  // Current is the endpoint the calling thread is running now, or kNone (a look at each).
  uint32_t Current() const {
    const uint32_t n = st_->count.load(std::memory_order_acquire);
    for (uint32_t e = 0; e < n; ++e) {
      if (OnEndpoint(e)) {
        return e;
      }
    }
    return kNone;
  }

  // Send (on endpoint from's thread only) stages item for `to`; it is published at the end of
  // from's turn. False (item destroyed) after Stop.
  bool Send(uint32_t from, uint32_t to, T&& item) { return st_->Send(from, to, std::move(item)); }

  // Flush (on endpoint from's thread only) publishes from's outboxes now.
  void Flush(uint32_t from) { st_->Flush(from); }

  // SendShared is the locked entry for threads that are no endpoint (any thread). False (item
  // destroyed) when the entry is full or after Stop.
  bool SendShared(uint32_t to, T&& item) { return st_->SendShared(to, std::move(item)); }

  // Stop ends deliveries from any thread: nothing is delivered once a drain under way has
  // finished; what is still queued is destroyed with the group. Waits for no one.
  void Stop() { st_->stopped.store(true, std::memory_order_release); }
  bool Stopped() const { return st_->stopped.load(std::memory_order_acquire); }

  // Wakeups counts the drains endpoint e ran (tests; any thread).
  uint64_t Wakeups(uint32_t e) const {
    return e < st_->count.load(std::memory_order_acquire)
               ? st_->eps[e]->wakeups.load(std::memory_order_relaxed)
               : 0;
  }

private:
  struct Outbox {
    std::vector<T> staged;
    size_t first = 0; // staged[first..] is still to be published
    MailboxRing<T>* ring = nullptr;
  };

  struct Endpoint {
    explicit Endpoint(boost::asio::any_io_executor e) : ex(std::move(e)) {
      for (auto& r : in) {
        r.store(nullptr, std::memory_order_relaxed);
      }
    }
    ~Endpoint() {
      for (auto& r : in) {
        delete r.load(std::memory_order_acquire);
      }
    }
    const boost::asio::any_io_executor ex;

    // Consumer side. `in[s]` is the ring from endpoint s, made by s's first publication.
    alignas(64) std::atomic<bool> wakePosted{false};
    std::atomic<uint64_t> wakeups{0};
    std::atomic<MailboxRing<T>*> in[kMaxEndpoints];
    std::mutex sharedMu;
    std::vector<T> shared; // guarded by sharedMu

    // Producer side: touched by this endpoint's thread only.
    alignas(64) std::vector<Outbox> out; // by destination, grown on demand
    std::vector<uint32_t> dirty;         // destinations with staged items
    bool flushPosted = false;
  };

  struct State : std::enable_shared_from_this<State> {
    State(Deliver d, size_t c, size_t sc, bool h)
        : deliver(std::move(d)), capacity(c), sharedCapacity(sc), hold(h) {
      for (auto& e : eps) {
        e = nullptr;
      }
    }
    ~State() {
      for (uint32_t i = 0; i < count.load(std::memory_order_acquire); ++i) {
        delete eps[i];
      }
    }

    uint32_t Register(const boost::asio::any_io_executor& ex) {
      std::lock_guard lock(registerMu);
      const uint32_t n = count.load(std::memory_order_relaxed);
      for (uint32_t i = 0; i < n; ++i) {
        if (eps[i]->ex == ex) {
          return i;
        }
      }
      if (n == kMaxEndpoints) {
        return kNone;
      }
      eps[n] = new Endpoint(ex);
      count.store(n + 1, std::memory_order_release);
      return n;
    }

    bool Send(uint32_t from, uint32_t to, T&& item) {
      if (stopped.load(std::memory_order_acquire)) {
        T drop(std::move(item));
        return false;
      }
      Endpoint& src = *eps[from];
      if (src.out.size() <= to) {
        src.out.resize(to + 1);
      }
      Outbox& ob = src.out[to];
      if (ob.staged.size() == ob.first) {
        src.dirty.push_back(to);
      }
      ob.staged.push_back(std::move(item));
      if (!src.flushPosted) {
        src.flushPosted = true;
        post(src.ex, [s = this, from] { s->Flush(from); });
      }
      return true;
    }

    void Flush(uint32_t from) {
      Endpoint& src = *eps[from];
      src.flushPosted = false;
      if (src.dirty.empty()) {
        return;
      }
      const bool stop = stopped.load(std::memory_order_acquire);
      std::vector<uint32_t> dirty;
      dirty.swap(src.dirty);
      for (uint32_t to : dirty) {
        Outbox& ob = src.out[to];
        if (stop) {
          ob.staged.clear();
          ob.first = 0;
          continue;
        }
        if (ob.ring == nullptr) {
          ob.ring = new MailboxRing<T>(capacity);
          eps[to]->in[from].store(ob.ring, std::memory_order_release);
        }
        ob.first += ob.ring->Publish(ob.staged, ob.first);
        if (ob.first == ob.staged.size()) {
          ob.staged.clear();
          ob.first = 0;
        } else {
          src.dirty.push_back(to); // the ring is full: the rest goes next turn
        }
        wake(to);
      }
      if (!src.dirty.empty() && !src.flushPosted) {
        src.flushPosted = true;
        post(src.ex, [s = this, from] { s->Flush(from); });
      }
    }

    bool SendShared(uint32_t to, T&& item) {
      Endpoint& dst = *eps[to];
      {
        std::lock_guard lock(dst.sharedMu);
        if (stopped.load(std::memory_order_acquire) || dst.shared.size() >= sharedCapacity) {
          T drop(std::move(item));
          return false;
        }
        dst.shared.push_back(std::move(item));
      }
      wake(to);
      return true;
    }

    void wake(uint32_t to) {
      Endpoint& dst = *eps[to];
      // The load spares the exchange while a drain is already on its way; both are
      // sequentially consistent with the publication before and the drain's reset.
      if (dst.wakePosted.load(std::memory_order_seq_cst) ||
          dst.wakePosted.exchange(true, std::memory_order_seq_cst)) {
        return;
      }
      post(dst.ex, [s = this, to] { s->drain(to); });
    }

    template <class F> void post(const boost::asio::any_io_executor& ex, F f) {
      if (hold) {
        boost::asio::post(ex, [keep = this->shared_from_this(), f = std::move(f)] { f(); });
      } else {
        boost::asio::post(ex, std::move(f));
      }
    }

    void drain(uint32_t to) {
      Endpoint& dst = *eps[to];
      dst.wakeups.store(dst.wakeups.load(std::memory_order_relaxed) + 1,
                        std::memory_order_relaxed); // this thread's only
      dst.wakePosted.store(false, std::memory_order_seq_cst);
      const uint32_t n = count.load(std::memory_order_acquire);
      auto give = [&](T&& it) {
        if (!stopped.load(std::memory_order_acquire)) {
          deliver(to, std::move(it));
        } // else destroyed here
      };
      for (uint32_t s = 0; s < n; ++s) {
        if (MailboxRing<T>* r = dst.in[s].load(std::memory_order_acquire)) {
          r->Drain(give);
        }
      }
      std::vector<T> shared;
      {
        std::lock_guard lock(dst.sharedMu);
        shared.swap(dst.shared);
      }
      for (T& it : shared) {
        give(std::move(it));
      }
    }

    const Deliver deliver;
    const size_t capacity;
    const size_t sharedCapacity;
    const bool hold; // posted handlers keep the state (holdWhilePosted)
    std::atomic<bool> stopped{false};
    std::mutex registerMu;
    std::atomic<uint32_t> count{0};
    Endpoint* eps[kMaxEndpoints]; // [0, count) are set, never removed before the group dies
  };

  std::shared_ptr<State> st_;
};

} // namespace kestal
