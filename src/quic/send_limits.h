#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

namespace kestal::quic {

// A peer's address without its port: family tag (4 or 6, 0 for none), then the address; an
// IPv4 address mapped into a dual-stack socket counts as IPv4.
std::array<uint8_t, 17> AddressKey(const sockaddr* sa);

// The source prefix a peer is rationed by: /24 of IPv4 (also when mapped into IPv6), /64 of
// IPv6. Peers behind one prefix are usually one network, and spoofing a whole /24 or /64 from
// elsewhere is rare; rationing per prefix keeps a flood from one place from taking the replies
// of others.
struct SourcePrefix {
  std::array<uint8_t, 9> bytes{}; // family tag, then the prefix
  bool operator==(const SourcePrefix&) const = default;
  static SourcePrefix Of(const sockaddr* sa);
};

// ResetRation decides which stateless resets may be sent: one relay-wide bucket per worker
// (kGlobalPerSecond) bounds what a flood of forged packets costs, and one small bucket per
// source prefix (kPrefixPerSecond) keeps a flood from one prefix from using all of it. A peer
// whose reset was withheld gets one for a later packet. Buckets live in a fixed table indexed
// by a keyed hash of the prefix; a prefix that lands on another's slot takes it over with a
// full bucket, which can only favour the newcomer. Owned by one worker thread.
class ResetRation {
public:
  static constexpr double kGlobalPerSecond = 100;
  static constexpr double kPrefixPerSecond = 10;
  static constexpr size_t kSlots = 1024;

  explicit ResetRation(uint64_t hashKey);
  // True (and one token taken from both buckets) when a reset to `to` may leave at `now`.
  bool Allow(const sockaddr* to, std::chrono::steady_clock::time_point now);

private:
  struct Bucket {
    SourcePrefix prefix;
    bool used = false;
    double tokens = 0;
    std::chrono::steady_clock::time_point refill{};
  };
  static void refill(double& tokens, std::chrono::steady_clock::time_point& at,
                     std::chrono::steady_clock::time_point now, double perSecond);

  uint64_t key_;
  double globalTokens_ = 0;
  std::chrono::steady_clock::time_point globalRefill_{};
  std::array<Bucket, kSlots> buckets_{};
};

// GSORefusals remembers, per destination address, the smallest segment size the kernel refused
// to send as one UDP_SEGMENT batch: EMSGSIZE when headers plus the segment exceed the route's
// or the path's MTU, EINVAL or EIO where segmentation is not possible at all on that route
// (remembered as size 0: no batching to it). Batches to that destination with segments at
// least that large are sent one packet per message instead, which the kernel takes (or
// refuses for that one packet only); other destinations keep segmentation offload. Entries
// are forgotten after kTTL, as the kernel forgets a learned path MTU. Owned by one worker.
class GSORefusals {
public:
  static constexpr size_t kSlots = 256;
  static constexpr std::chrono::minutes kTTL{10};

  // Records a refused batch of `segment`-byte packets to `to` (0: any size).
  void Refused(const sockaddr* to, size_t segment, std::chrono::steady_clock::time_point now);
  // Whether packets of `segment` bytes to `to` may be batched.
  // Forgets entries it finds stale on the way, so that a table whose entries have all aged
  // out costs nothing again.
  bool MayBatch(const sockaddr* to, size_t segment, std::chrono::steady_clock::time_point now);
  bool Empty() const { return count_ == 0; }

private:
  struct Entry {
    std::array<uint8_t, 17> addr{}; // AddressKey: the port does not matter for the MTU
    size_t minRefused = 0;
    std::chrono::steady_clock::time_point at{};
    bool used = false;
  };
  std::array<Entry, kSlots> entries_{};
  size_t count_ = 0;
  size_t next_ = 0; // the slot a new entry takes when none is free or stale
};

} // namespace kestal::quic

namespace kestal::quic {

// HalfOpenBudget counts the server connections of one listener (all its workers and the
// handshake thread together) whose handshake has not completed: each costs ngtcp2's and
// GnuTLS's state from the client's first packet on, and none of them has shown that it can
// receive at its address. Past `max` new ones are refused. Any thread.
class HalfOpenBudget {
public:
  // Beyond `retryAbove` half-open connections, or `retryRate` new ones within a second, new
  // clients are asked to prove their address (a Retry) before any state is made for them.
  explicit HalfOpenBudget(size_t max, size_t retryAbove = 64, size_t retryRate = 256)
      : max_(max), retryAbove_(retryAbove), retryRate_(retryRate) {}
  bool WantRetry(std::chrono::steady_clock::time_point now) {
    if (live_.load(std::memory_order_relaxed) >= retryAbove_) {
      return true;
    }
    return recent(now) >= retryRate_;
  }
  // Takes a place; false (and nothing taken) when all `max` are in use.
  bool TryAcquire() {
    size_t n = live_.load(std::memory_order_relaxed);
    do {
      if (n >= max_) {
        return false;
      }
    } while (!live_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    started_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  void Release() { live_.fetch_sub(1, std::memory_order_relaxed); }
  size_t Live() const { return live_.load(std::memory_order_relaxed); }
  size_t Max() const { return max_; }

private:
  // Connections started in the current one-second window (a fixed window: coarse, cheap).
  size_t recent(std::chrono::steady_clock::time_point now) {
    const int64_t sec =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    int64_t w = window_.load(std::memory_order_relaxed);
    if (w != sec && window_.compare_exchange_strong(w, sec, std::memory_order_relaxed)) {
      started_.store(0, std::memory_order_relaxed);
    }
    return started_.load(std::memory_order_relaxed);
  }

  const size_t max_;
  const size_t retryAbove_;
  const size_t retryRate_;
  std::atomic<size_t> live_{0};
  std::atomic<size_t> started_{0};
  std::atomic<int64_t> window_{0};
};

} // namespace kestal::quic
