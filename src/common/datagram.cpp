#include "common/datagram.h"

#include <algorithm>
#include <cstring>

namespace kestal {

namespace detail {

void DatagramBufferDeleter::operator()(DatagramBuffer* buf) const noexcept {
  if (buf == nullptr) {
    return;
  }
  // Moved out first: recycling drops the block's reference, which may be the pool's last.
  std::shared_ptr<DatagramPool> home = std::move(buf->home);
  if (home) {
    home->recycle(buf);
  } else {
    delete buf;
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

DatagramPool::DatagramPool(Key, size_t maxFree) : maxFree_(maxFree) {
  free_.reserve(std::min<size_t>(maxFree, 1024));
}

DatagramPool::~DatagramPool() {
  for (auto* b : free_) {
    delete b;
  }
}

std::shared_ptr<DatagramPool> DatagramPool::New(size_t maxFree) {
  return std::make_shared<DatagramPool>(Key{}, maxFree);
}

Datagram DatagramPool::Acquire(size_t size) {
  Datagram d;
  if (size > kBlockSize) {
    d.buf_.reset(new detail::DatagramBuffer(size));
  } else {
    detail::DatagramBuffer* b = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        b = free_.back();
        free_.pop_back();
      }
    }
    if (b == nullptr) {
      b = new detail::DatagramBuffer(kBlockSize);
      created_.fetch_add(1, std::memory_order_relaxed);
    }
    b->home = shared_from_this();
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
  std::lock_guard lock(mu_);
  return free_.size();
}

void DatagramPool::recycle(detail::DatagramBuffer* buf) noexcept {
  {
    std::lock_guard lock(mu_);
    if (free_.size() < maxFree_) {
      try {
        free_.push_back(buf);
        return;
      } catch (...) {
        // Out of memory while growing the free list: release the block instead.
      }
    }
  }
  delete buf;
}

std::shared_ptr<DatagramPool> ThreadDatagramPool() {
  thread_local const std::shared_ptr<DatagramPool> pool = DatagramPool::New();
  return pool;
}

} // namespace kestal
