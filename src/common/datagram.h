#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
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
  DatagramPool* home = nullptr;   // null for blocks of no pool; a block counts as its pool's
  DatagramBuffer* next = nullptr; // link in a list of freed blocks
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
// once the pool has warmed up. A pool belongs to the thread that made it (its home): blocks are
// taken there and, freed there, go straight back to the home's free list, without a lock. A
// block freed on another thread waits in that thread's batch for its pool and goes home with
// up to kRemoteBatch others in one exchange on the pool's remote-free list, which the home
// takes whole when its own list runs dry. So a datagram that crosses workers costs no atomic
// write to a line another thread writes except when its batch goes home.
//
// The pool lives while it has a handle (the shared_ptr New gives) or blocks out: the last of
// them frees it, so a block may outlive every handle.
class DatagramPool {
public:
  // Block size: the largest QUIC packet payload the transport handles, rounded up.
  static constexpr size_t kBlockSize = 1536;
  // Free blocks kept beyond this many are released to the heap.
  static constexpr size_t kDefaultMaxFree = 8192;
  // Blocks freed on another thread go home this many at a time.
  static constexpr size_t kRemoteBatch = 32;

  // New makes a pool whose home is the calling thread.
  static std::shared_ptr<DatagramPool> New(size_t maxFree = kDefaultMaxFree);
  DatagramPool(const DatagramPool&) = delete;
  DatagramPool& operator=(const DatagramPool&) = delete;

  // Acquire returns a datagram of `size` bytes (contents unspecified) for the caller to fill.
  // Sizes above kBlockSize, and every size on a thread other than the home, get a block of
  // their own that is not recycled.
  Datagram Acquire(size_t size);
  // CopyOf acquires a datagram and copies bytes into it.
  Datagram CopyOf(std::span<const uint8_t> bytes);

  // FreeBlocks counts the blocks on the free lists (any thread; a snapshot): the home's and
  // those come home from other threads. Blocks in another thread's batch are not counted.
  size_t FreeBlocks() const;
  // BlocksCreated counts pooled blocks ever allocated (a warmed-up pool stops growing).
  uint64_t BlocksCreated() const { return created_.load(std::memory_order_relaxed); }

  // FlushThreadBatches sends the calling thread's batches of freed blocks home now (a thread
  // does so by itself when it exits).
  static void FlushThreadBatches() noexcept;

private:
  friend struct detail::DatagramBufferDeleter;
  friend struct RemoteBatches;
  explicit DatagramPool(size_t maxFree);
  ~DatagramPool();

  bool onHome() const noexcept;
  void freeAtHome(detail::DatagramBuffer* buf) noexcept;
  // comeHome (any thread) puts a chain of n freed blocks on the remote-free list.
  void comeHome(detail::DatagramBuffer* first, detail::DatagramBuffer* last, size_t n) noexcept;
  void collectRemote() noexcept;
  // drop gives back n references (blocks out, and one for all handles); the last frees the pool.
  void drop(uint64_t n) noexcept;
  bool keep(detail::DatagramBuffer* buf) noexcept;

  const size_t maxFree_;
  const uint64_t home_; // the home thread's number
  std::atomic<uint64_t> created_{0};
  // The home's: free blocks (owned), and their count published for FreeBlocks.
  std::vector<detail::DatagramBuffer*> free_;
  std::atomic<size_t> freeCount_{0};
  // Blocks out plus one while a handle exists. Written by the home per block and by another
  // thread once per batch it sends home.
  alignas(64) std::atomic<uint64_t> refs_{1};
  // Blocks come home from other threads (owned), pushed in batches, taken whole by the home.
  alignas(64) std::atomic<detail::DatagramBuffer*> remote_{nullptr};
  std::atomic<size_t> remoteCount_{0};
};

// ThreadDatagramPool is the calling thread's pool: a data-plane worker takes blocks for what
// it receives from its own pool without contending with the others (a block goes back to the
// pool it came from, whichever thread frees it).
std::shared_ptr<DatagramPool> ThreadDatagramPool();

} // namespace kestal
