#include "common/datagram.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kestal {

namespace {

std::atomic<uint64_t> nextThreadNumber{1};

// A number per thread, never reused (a thread's address of a thread_local may be).
uint64_t threadNumber() noexcept {
  thread_local const uint64_t n = nextThreadNumber.fetch_add(1, std::memory_order_relaxed);
  return n;
}

} // namespace

// RemoteBatches is a thread's blocks freed for pools whose home is another thread: a chain per
// pool for the last few pools seen, each sent home once it holds kRemoteBatch blocks, when its
// slot is wanted for another pool, or when the thread exits. A block in a chain still counts
// as out, so its pool stays alive.
struct RemoteBatches {
  struct Chain {
    DatagramPool* pool = nullptr;
    detail::DatagramBuffer* first = nullptr;
    detail::DatagramBuffer* last = nullptr;
    size_t n = 0;
  };
  static constexpr size_t kChains = 16;

  ~RemoteBatches() { FlushAll(); }

  void Add(detail::DatagramBuffer* b) noexcept {
    Chain* c = nullptr;
    for (auto& ch : chains) {
      if (ch.pool == b->home) {
        c = &ch;
        break;
      }
    }
    if (c == nullptr) {
      c = &chains[nextEvict];
      nextEvict = (nextEvict + 1) % kChains;
      send(*c);
      c->pool = b->home;
    }
    b->next = c->first;
    c->first = b;
    if (c->last == nullptr) {
      c->last = b;
    }
    if (++c->n >= DatagramPool::kRemoteBatch) {
      send(*c);
    }
  }

  void FlushAll() noexcept {
    for (auto& ch : chains) {
      send(ch);
    }
  }

  static void send(Chain& c) noexcept {
    if (c.n != 0) {
      c.pool->comeHome(c.first, c.last, c.n);
    }
    c = Chain{};
  }

  std::array<Chain, kChains> chains{};
  size_t nextEvict = 0;
};

namespace {
thread_local RemoteBatches remoteBatches;
} // namespace

namespace detail {

void DatagramBufferDeleter::operator()(DatagramBuffer* buf) const noexcept {
  if (buf == nullptr) {
    return;
  }
  DatagramPool* home = buf->home;
  if (home == nullptr) {
    delete buf;
  } else if (home->onHome()) {
    home->freeAtHome(buf);
  } else {
    remoteBatches.Add(buf);
  }
}

} // namespace detail

void Datagram::Narrow(size_t offset, size_t length) {
  offset = std::min<size_t>(offset, len_);
  length = std::min<size_t>(length, len_ - offset);
  off_ += static_cast<uint32_t>(offset);
  len_ = static_cast<uint32_t>(length);
}

Datagram Datagram::Copy(std::span<const uint8_t> bytes) {
  Datagram d;
  d.buf_.reset(new detail::DatagramBuffer(std::max<size_t>(bytes.size(), 1)));
  if (!bytes.empty()) {
    std::memcpy(d.buf_->storage.data(), bytes.data(), bytes.size());
  }
  d.len_ = static_cast<uint32_t>(bytes.size());
  return d;
}

DatagramPool::DatagramPool(size_t maxFree) : maxFree_(maxFree), home_(threadNumber()) {
  free_.reserve(std::min<size_t>(maxFree, 1024));
}

DatagramPool::~DatagramPool() {
  for (auto* b : free_) {
    delete b;
  }
  for (auto* b = remote_.load(std::memory_order_acquire); b != nullptr;) {
    delete std::exchange(b, b->next);
  }
}

std::shared_ptr<DatagramPool> DatagramPool::New(size_t maxFree) {
  // The handles together hold one reference; blocks out hold the others.
  return std::shared_ptr<DatagramPool>(new DatagramPool(maxFree),
                                       [](DatagramPool* p) { p->drop(1); });
}

bool DatagramPool::onHome() const noexcept {
  return threadNumber() == home_;
}

void DatagramPool::drop(uint64_t n) noexcept {
  if (refs_.fetch_sub(n, std::memory_order_acq_rel) == n) {
    delete this;
  }
}

bool DatagramPool::keep(detail::DatagramBuffer* buf) noexcept {
  if (free_.size() >= maxFree_) {
    return false;
  }
  try {
    free_.push_back(buf);
    return true;
  } catch (...) {
    return false; // out of memory while growing the free list: release the block instead
  }
}

void DatagramPool::freeAtHome(detail::DatagramBuffer* buf) noexcept {
  if (!keep(buf)) {
    delete buf;
  }
  freeCount_.store(free_.size(), std::memory_order_relaxed);
  drop(1); // may be the last reference: nothing touches *this after it
}

void DatagramPool::comeHome(detail::DatagramBuffer* first, detail::DatagramBuffer* last,
                            size_t n) noexcept {
  remoteCount_.fetch_add(n, std::memory_order_relaxed);
  detail::DatagramBuffer* head = remote_.load(std::memory_order_relaxed);
  do {
    last->next = head;
  } while (!remote_.compare_exchange_weak(head, first, std::memory_order_release,
                                          std::memory_order_relaxed));
  drop(n);
}

void DatagramPool::collectRemote() noexcept {
  detail::DatagramBuffer* b = remote_.exchange(nullptr, std::memory_order_acquire);
  size_t n = 0;
  while (b != nullptr) {
    detail::DatagramBuffer* next = b->next;
    b->next = nullptr;
    if (!keep(b)) {
      delete b;
    }
    b = next;
    ++n;
  }
  remoteCount_.fetch_sub(n, std::memory_order_relaxed);
}

Datagram DatagramPool::Acquire(size_t size) {
  Datagram d;
  if (size > kBlockSize || !onHome()) {
    d.buf_.reset(new detail::DatagramBuffer(std::max<size_t>(size, 1)));
  } else {
    if (free_.empty() && remote_.load(std::memory_order_relaxed) != nullptr) {
      collectRemote();
    }
    detail::DatagramBuffer* b = nullptr;
    if (!free_.empty()) {
      b = free_.back();
      free_.pop_back();
      freeCount_.store(free_.size(), std::memory_order_relaxed);
    } else {
      b = new detail::DatagramBuffer(kBlockSize);
      b->home = this;
      created_.fetch_add(1, std::memory_order_relaxed);
    }
    refs_.fetch_add(1, std::memory_order_relaxed);
    d.buf_.reset(b);
  }
  d.len_ = static_cast<uint32_t>(size);
  return d;
}

Datagram DatagramPool::CopyOf(std::span<const uint8_t> bytes) {
  Datagram d = Acquire(bytes.size());
  if (!bytes.empty()) {
    std::memcpy(d.MutableBytes().data(), bytes.data(), bytes.size());
  }
  return d;
}

size_t DatagramPool::FreeBlocks() const {
  return freeCount_.load(std::memory_order_relaxed) + remoteCount_.load(std::memory_order_relaxed);
}

void DatagramPool::FlushThreadBatches() noexcept {
  remoteBatches.FlushAll();
}

std::shared_ptr<DatagramPool> ThreadDatagramPool() {
  thread_local const std::shared_ptr<DatagramPool> pool = DatagramPool::New();
  return pool;
}

} // namespace kestal
