#pragma once

#include "relay/datagram.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace kestal::relay {

// SendQueue holds one connection's datagrams until its send task takes them. Any thread may
// push; one consumer at a time (the send task, on the connection's executor) pops.
//
// A datagram takes no lock on its way through. Each data-plane worker (a thread that called
// SetThreadShard) pushes into a lane of its own that only it writes and only the consumer
// reads; other threads (control paths, tests) share one more lane and serialise on a mutex
// among themselves. A lane is made by its first push, so a connection nobody sends to holds
// none. Order is kept within a lane: one sender is always handled on one worker, so its
// datagrams leave in the order they came; the consumer takes the lanes in turn.
//
// At most `capacity` datagrams are queued across all lanes: a push reserves its place in the
// one count before it enqueues, the consumer frees it after it dequeues.
//
// Parking: when the consumer finds nothing it parks, and exactly one push after that (or Stop)
// is told to wake it. The consumer marks itself parked and then looks at every lane again; a
// push enqueues and then takes the mark. Both sides exchange the mark, so either the push sees
// it (and wakes) or the consumer's second look sees the datagram.
class SendQueue {
public:
  enum class Push : uint8_t {
    Queued,  // d was moved into the queue
    Full,    // capacity datagrams are queued; d is left with the caller
    Stopped, // Stop was called; d is left with the caller
  };

  explicit SendQueue(size_t capacity) : capacity_(capacity) {}
  ~SendQueue();
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // TryPush queues d. wake: the consumer is parked and the caller must wake it.
  Push TryPush(Datagram&& d, bool& wake);

  // TryPop (the consumer) takes the next datagram. When it returns false the consumer is
  // parked until a push reports wake, unless stopped says Stop was called: then nothing more is
  // given out and datagrams still queued are freed with the queue.
  bool TryPop(Datagram& out, bool& stopped);

  // Stop makes every later push fail with Stopped. True: the consumer was parked and the caller
  // must wake it.
  bool Stop();

  // Discard (the consumer, after Stop) frees every datagram queued. A push that was under way
  // when Stop was called may still land after it; that one is freed with the queue.
  void Discard();

  // Size is the number of datagrams queued, never above capacity.
  size_t Size() const { return queued_.load(std::memory_order_relaxed); }

private:
  struct Chunk;
  struct Lane;

  Lane& laneFor(uint32_t owner);
  bool popAny(Datagram& out);
  bool anyQueued() const;

  const size_t capacity_;
  std::atomic<size_t> queued_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> parked_{true}; // the consumer starts parked: the first push wakes it
  // Newest lane first; lanes are only added (release), never removed before the queue dies.
  std::atomic<Lane*> lanes_{nullptr};
  Lane* cursor_ = nullptr; // the consumer's: the lane it looks at first
  std::mutex sharedMu_;    // serialises the producers of the shared lane
};

} // namespace kestal::relay
