#pragma once

// A budget of stream receive windows shared by every connection of one peer identity.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kestal::quic {

// PeerBudget bounds the stream bytes one peer can make us hold, across all of its connections
// (which may run on different workers). What a connection can hold is its connection receive
// window: the peer may send that much beyond what was read. So the budget counts the windows
// granted to the peer's connections: a window grows (the auto-tuning of a fast reader) only
// while the sum stays within Limit(), and while the sum is above it (many connections, each
// starting with its initial window) a reading connection gives back less credit than it
// consumed, shrinking its window towards a small floor. Nothing is owed or returned later:
// a shrunk window still moves data and grows again once the peer has room.
//
// It also counts the bytes actually held (received, unread) for observation.
//
// Any thread; every operation is one or a few atomic operations, no lock.
class PeerBudget {
public:
  explicit PeerBudget(uint64_t limit) : limit_(limit) {}
  PeerBudget(const PeerBudget&) = delete;
  PeerBudget& operator=(const PeerBudget&) = delete;

  uint64_t Limit() const { return limit_; }
  // Sum of the receive windows of the peer's connections.
  uint64_t Granted() const { return granted_.load(std::memory_order_relaxed); }
  // Stream bytes received from the peer and not yet read.
  uint64_t Held() const { return held_.load(std::memory_order_relaxed); }

  // A new connection's initial window, granted whatever the budget says (the transport
  // parameters announced it before the peer's identity was known).
  void Grant(uint64_t n) { granted_.fetch_add(n, std::memory_order_relaxed); }
  // Grow grants up to n more and returns how much fit under the limit.
  uint64_t Grow(uint64_t n);
  // Excess is how far the granted windows are above the limit (0 when within it).
  uint64_t Excess() const {
    const uint64_t g = Granted();
    return g > limit_ ? g - limit_ : 0;
  }
  // Ungrant returns window: a shrunk window or a closed connection.
  void Ungrant(uint64_t n) { granted_.fetch_sub(n, std::memory_order_relaxed); }

  void Hold(uint64_t n) { held_.fetch_add(n, std::memory_order_relaxed); }
  void Release(uint64_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

private:
  const uint64_t limit_;
  std::atomic<uint64_t> granted_{0};
  std::atomic<uint64_t> held_{0};
};

// PeerBudgets hands out one PeerBudget per peer identity (the Common Name of its certificate),
// alive while any connection or stream of the peer refers to it. Any thread; For takes a lock
// once per connection.
class PeerBudgets {
public:
  explicit PeerBudgets(uint64_t limit) : limit_(limit) {}

  uint64_t Limit() const { return limit_; }
  std::shared_ptr<PeerBudget> For(std::string_view identity);
  // Held and Granted of the identity's budget right now (0 when none is alive).
  uint64_t HeldBy(std::string_view identity) const;
  uint64_t GrantedTo(std::string_view identity) const;

private:
  std::shared_ptr<PeerBudget> find(std::string_view identity) const;

  const uint64_t limit_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<PeerBudget>> byIdentity_; // guarded by mu_
  size_t sweepAt_ = 64; // map size at which expired entries are swept next
};

} // namespace kestal::quic
