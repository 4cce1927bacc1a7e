#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace kestal {

class DatagramPool;

namespace detail {

// DatagramBuffer is one block of datagram storage. Pooled blocks go back to their pool when
// the Datagram holding them is destroyed; oversize blocks are freed.
struct DatagramBuffer {
  explicit DatagramBuffer(size_t capacity) : storage(capacity) {}
  std::vector<uint8_t> storage;
  std::shared_ptr<DatagramPool> home; // null for oversize blocks
};

struct DatagramBufferDeleter {
  void operator()(DatagramBuffer* buf) const noexcept;
};

} // namespace detail

// Datagram is one datagram payload in storage it owns. It is move-only: the bytes are copied
// once, by the transport that receives them, and pass from there through the relay's queues
// to the sending transport without another copy; nobody writes them once they are filled.
class Datagram {
public:
  Datagram() = default;
  // A moved-from datagram is empty (its size too), not a view of storage it no longer owns.
  Datagram(Datagram&& o) noexcept
      : buf_(std::move(o.buf_)), off_(std::exchange(o.off_, 0)), len_(std::exchange(o.len_, 0)) {}
  Datagram& operator=(Datagram&& o) noexcept {
    buf_ = std::move(o.buf_);
    off_ = std::exchange(o.off_, 0);
    len_ = std::exchange(o.len_, 0);
    return *this;
  }

  std::span<const uint8_t> Bytes() const {
    return buf_ ? std::span<const uint8_t>(buf_->storage.data() + off_, len_)
                : std::span<const uint8_t>();
  }
  std::string_view Text() const {
    auto b = Bytes();
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  // Valid is false for a default-constructed or moved-from datagram.
  bool Valid() const { return buf_ != nullptr; }

  // Narrow keeps bytes [offset, offset + length) of the current view (used to strip the relay
  // envelope in place). Out-of-range arguments are clamped to the current view.
  void Narrow(size_t offset, size_t length);

  // MutableBytes gives the writable view for the producer that fills a fresh datagram.
  std::span<uint8_t> MutableBytes() {
    return buf_ ? std::span<uint8_t>(buf_->storage.data() + off_, len_) : std::span<uint8_t>();
  }

  // Copy makes a datagram holding a copy of bytes, outside any pool (tests, control paths).
  static Datagram Copy(std::span<const uint8_t> bytes);
  static Datagram Copy(std::string_view text) {
    return Copy(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }

private:
  friend class DatagramPool;
  std::unique_ptr<detail::DatagramBuffer, detail::DatagramBufferDeleter> buf_;
  uint32_t off_ = 0;
  uint32_t len_ = 0;
};

// DatagramPool recycles fixed-size blocks so that a relayed datagram costs no heap allocation
// once the pool has warmed up. It is safe to use from any thread; blocks keep the pool alive.
class DatagramPool : public std::enable_shared_from_this<DatagramPool> {
  struct Key {};

public:
  // Block size: the largest QUIC packet payload the transport handles, rounded up.
  static constexpr size_t kBlockSize = 1536;
  // Free blocks kept beyond this many are released to the heap.
  static constexpr size_t kDefaultMaxFree = 8192;

  DatagramPool(Key, size_t maxFree);
  static std::shared_ptr<DatagramPool> New(size_t maxFree = kDefaultMaxFree);

  // Acquire returns a datagram of `size` bytes (contents unspecified) for the caller to fill.
  // Sizes above kBlockSize get a block of their own that is not recycled.
  Datagram Acquire(size_t size);
  // CopyOf acquires a datagram and copies bytes into it.
  Datagram CopyOf(std::span<const uint8_t> bytes);

  size_t FreeBlocks() const;
  // BlocksCreated counts pooled blocks ever allocated (a warmed-up pool stops growing).
  uint64_t BlocksCreated() const { return created_.load(std::memory_order_relaxed); }

private:
  friend struct detail::DatagramBufferDeleter;
  void recycle(detail::DatagramBuffer* buf) noexcept;

  const size_t maxFree_;
  mutable std::mutex mu_;
  std::vector<detail::DatagramBuffer*> free_; // guarded by mu_; owned
  std::atomic<uint64_t> created_{0};

public:
  ~DatagramPool();
};

// ThreadDatagramPool is the calling thread's pool: a data-plane worker takes blocks for what
// it receives from its own pool without contending with the others (a block goes back to the
// pool it came from, whichever thread frees it).
std::shared_ptr<DatagramPool> ThreadDatagramPool();

} // namespace kestal
