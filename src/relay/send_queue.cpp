#include "relay/send_queue.h"

#include "common/sharded_count.h"

#include <array>
#include <memory>
#include <utility>

namespace kestal::relay {

namespace {

// Slots per chunk: a lane grows and shrinks by chunks, so a quiet lane holds at most two.
constexpr size_t kChunkSlots = 32;

// The shared lane's owner: ThreadWorker() of every thread that is not a worker.
constexpr uint32_t kSharedLane = 0;

} // namespace

struct SendQueue::Chunk {
  std::array<Datagram, kChunkSlots> slots;
  // The producer links the next chunk before it publishes the first datagram in it.
  Chunk* next = nullptr;
};

// Lane is a single-producer, single-consumer queue: a list of chunks that the producer appends
// to at the tail and the consumer empties from the head. `published` counts the datagrams the
// producer has written (release); the consumer reads slots below it (acquire) and, having
// emptied a chunk, hands it back through `spare` for the producer's next chunk.
struct SendQueue::Lane {
  Lane(uint32_t ownerID, Chunk* first) : owner(ownerID), tail(first), head(first) {}

  ~Lane() {
    for (Chunk* c = head; c != nullptr;) {
      delete std::exchange(c, c->next); // queued datagrams go back to their pools
    }
    delete spare.load(std::memory_order_acquire);
  }

  // Producer only. Allocation comes first, so d is untouched when it throws.
  void Push(Datagram&& d) {
    const size_t slot = pushed % kChunkSlots;
    if (slot == 0 && pushed != 0) {
      Chunk* c = spare.exchange(nullptr, std::memory_order_acquire);
      if (c == nullptr) {
        c = new Chunk;
      }
      tail->next = c;
      tail = c;
    }
    tail->slots[slot] = std::move(d);
    ++pushed;
    published.store(pushed, std::memory_order_release);
  }

  // Consumer only.
  bool Pop(Datagram& out) {
    if (popped == published.load(std::memory_order_acquire)) {
      return false;
    }
    const size_t slot = popped % kChunkSlots;
    if (slot == 0 && popped != 0) {
      // The producer linked the next chunk before publishing anything in it, and never looks
      // at this one again.
      Chunk* done = std::exchange(head, head->next);
      done->next = nullptr;
      delete spare.exchange(done, std::memory_order_release);
    }
    out = std::move(head->slots[slot]);
    ++popped;
    return true;
  }

  bool HasQueued() const { return popped != published.load(std::memory_order_acquire); }

  const uint32_t owner;
  Lane* next = nullptr; // the next older lane; set before the lane is published

  alignas(64) Chunk* tail; // producer's
  uint64_t pushed = 0;     // producer's
  std::atomic<uint64_t> published{0};
  std::atomic<Chunk*> spare{nullptr};

  alignas(64) Chunk* head; // consumer's
  uint64_t popped = 0;     // consumer's
};

SendQueue::~SendQueue() {
  for (Lane* l = lanes_.load(std::memory_order_acquire); l != nullptr;) {
    delete std::exchange(l, l->next);
  }
}

SendQueue::Lane& SendQueue::laneFor(uint32_t owner) {
  Lane* first = lanes_.load(std::memory_order_acquire);
  for (Lane* l = first; l != nullptr; l = l->next) {
    if (l->owner == owner) {
      return *l;
    }
  }
  // Only this thread (or, for the shared lane, the holder of sharedMu_) makes this owner's
  // lane, so a lost race is with another owner's lane and needs no second search.
  auto chunk = std::make_unique<Chunk>();
  auto lane = std::make_unique<Lane>(owner, chunk.get());
  chunk.release();
  lane->next = first;
  while (!lanes_.compare_exchange_weak(lane->next, lane.get(), std::memory_order_release,
                                       std::memory_order_acquire)) {
  }
  return *lane.release();
}

SendQueue::Push SendQueue::TryPush(Datagram&& d, bool& wake) {
  wake = false;
  if (stopped_.load(std::memory_order_acquire)) {
    return Push::Stopped;
  }
  size_t n = queued_.load(std::memory_order_relaxed);
  do {
    if (n >= capacity_) {
      return Push::Full;
    }
  } while (!queued_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  try {
    const uint32_t worker = ThreadWorker();
    if (worker != kSharedLane) {
      laneFor(worker).Push(std::move(d));
    } else {
      std::lock_guard lock(sharedMu_);
      laneFor(kSharedLane).Push(std::move(d));
    }
  } catch (...) {
    queued_.fetch_sub(1, std::memory_order_relaxed);
    throw;
  }
  wake = parked_.exchange(false, std::memory_order_acq_rel);
  return Push::Queued;
}

bool SendQueue::popAny(Datagram& out) {
  Lane* first = lanes_.load(std::memory_order_acquire);
  if (first == nullptr) {
    return false;
  }
  // Round robin from the lane after the last one served, so no sender's lane waits behind
  // another's backlog. Every lane the cursor has seen is still reachable from first.
  Lane* const start = cursor_ != nullptr ? cursor_ : first;
  Lane* l = start;
  do {
    Lane* after = l->next != nullptr ? l->next : first;
    if (l->Pop(out)) {
      cursor_ = after;
      queued_.fetch_sub(1, std::memory_order_relaxed);
      return true;
    }
    l = after;
  } while (l != start);
  return false;
}

bool SendQueue::anyQueued() const {
  for (Lane* l = lanes_.load(std::memory_order_acquire); l != nullptr; l = l->next) {
    if (l->HasQueued()) {
      return true;
    }
  }
  return false;
}

bool SendQueue::TryPop(Datagram& out, bool& stopped) {
  stopped = stopped_.load(std::memory_order_acquire);
  if (stopped) {
    return false;
  }
  if (popAny(out)) {
    return true;
  }
  parked_.exchange(true, std::memory_order_acq_rel);
  // A push that took the mark before it was set was not told to wake: look again.
  stopped = stopped_.load(std::memory_order_acquire);
  if (stopped || !anyQueued()) {
    return false;
  }
  bool mark = true;
  if (!parked_.compare_exchange_strong(mark, false, std::memory_order_acq_rel)) {
    return false; // a push or Stop took the mark since: its wake is on the way
  }
  return popAny(out); // only the consumer takes datagrams out, so this one is still there
}

void SendQueue::Discard() {
  Datagram d;
  while (popAny(d)) {
    d = Datagram(); // back to its pool now
  }
}

bool SendQueue::Stop() {
  stopped_.store(true, std::memory_order_release);
  return parked_.exchange(false, std::memory_order_acq_rel);
}

} // namespace kestal::relay
