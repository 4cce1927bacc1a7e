#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kestal {

// ShardIndex is the calling thread's cell in every ShardedCount. Threads take cells in turn on
// first use; a data-plane worker claims its own with SetThreadShard(worker index), so up to
// kCountShards workers never write the same cache line.
inline constexpr size_t kCountShards = 8;

namespace detail {
inline std::atomic<size_t> nextShard{0};
inline std::atomic<uint32_t> nextWorker{1};
inline thread_local size_t threadShard = SIZE_MAX;
inline thread_local uint32_t threadWorker = 0;
} // namespace detail

inline size_t ThreadShard() noexcept {
  size_t s = detail::threadShard;
  if (s == SIZE_MAX) [[unlikely]] {
    s = detail::nextShard.fetch_add(1, std::memory_order_relaxed) % kCountShards;
    detail::threadShard = s;
  }
  return s;
}

// SetThreadShard marks the calling thread as a data-plane worker: it counts in cell
// index % kCountShards and gets a ThreadWorker number.
inline void SetThreadShard(size_t index) noexcept {
  detail::threadShard = index % kCountShards;
  if (detail::threadWorker == 0) {
    detail::threadWorker = detail::nextWorker.fetch_add(1, std::memory_order_relaxed);
  }
}

// ThreadWorker is the calling thread's number as a data-plane worker, 0 for a thread that never
// called SetThreadShard. Numbers are never reused: no two threads of the process share one,
// even when two relays in one process both have a worker 0 (per-thread queues rely on that).
inline uint32_t ThreadWorker() noexcept {
  return detail::threadWorker;
}

// ShardedCount is a count added to from many threads: each thread adds to its own cache line
// (no line bounces between cores on the datagram path); Load sums the cells. Each cell is
// exact; a Load racing with adds may see some of them and not others.
class ShardedCount {
public:
  void Add(uint64_t n) noexcept { cells_[ThreadShard()].v.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Load() const noexcept {
    uint64_t sum = 0;
    for (const Cell& c : cells_) {
      sum += c.v.load(std::memory_order_relaxed);
    }
    return sum;
  }
  void Reset() noexcept {
    for (Cell& c : cells_) {
      c.v.store(0, std::memory_order_relaxed);
    }
  }

private:
  struct alignas(64) Cell {
    std::atomic<uint64_t> v{0};
  };
  std::array<Cell, kCountShards> cells_{};
};

} // namespace kestal
