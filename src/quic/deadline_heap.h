#pragma once

// A min-heap of entries by deadline, each entry knowing its place (`heapIndex`, SIZE_MAX when
// out), so that moving or removing one costs O(log n) and no search. Entry is any type with
// `std::chrono::steady_clock::time_point deadline` and `size_t heapIndex` members; the heap
// holds pointers and owns nothing. Internal to src/quic.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestal::quic {

template <typename Entry> class DeadlineHeap {
public:
  using TimePoint = std::chrono::steady_clock::time_point;

  bool Empty() const { return heap_.empty(); }
  Entry* Top() const { return heap_.front(); }

  // Sets the entry's deadline, adding it when it is out; max takes it out.
  void Set(Entry* e, TimePoint at) {
    if (at == TimePoint::max()) {
      Erase(e);
      return;
    }
    if (e->heapIndex == SIZE_MAX) {
      e->deadline = at;
      e->heapIndex = heap_.size();
      heap_.push_back(e);
      up(e->heapIndex);
    } else if (at != e->deadline) {
      const bool earlier = at < e->deadline;
      e->deadline = at;
      if (earlier) {
        up(e->heapIndex);
      } else {
        down(e->heapIndex);
      }
    }
  }

  // Takes the entry out (its deadline becomes max); nothing when it is out.
  void Erase(Entry* e) {
    const size_t i = e->heapIndex;
    if (i == SIZE_MAX) {
      return;
    }
    e->heapIndex = SIZE_MAX;
    e->deadline = TimePoint::max();
    Entry* last = heap_.back();
    heap_.pop_back();
    if (last == e) {
      return;
    }
    heap_[i] = last;
    last->heapIndex = i;
    up(i);
    down(last->heapIndex);
  }

private:
  void up(size_t i) {
    Entry* e = heap_[i];
    while (i > 0) {
      const size_t parent = (i - 1) / 2;
      if (heap_[parent]->deadline <= e->deadline) {
        break;
      }
      heap_[i] = heap_[parent];
      heap_[i]->heapIndex = i;
      i = parent;
    }
    heap_[i] = e;
    e->heapIndex = i;
  }

  void down(size_t i) {
    Entry* e = heap_[i];
    const size_t n = heap_.size();
    for (;;) {
      size_t child = 2 * i + 1;
      if (child >= n) {
        break;
      }
      if (child + 1 < n && heap_[child + 1]->deadline < heap_[child]->deadline) {
        ++child;
      }
      if (e->deadline <= heap_[child]->deadline) {
        break;
      }
      heap_[i] = heap_[child];
      heap_[i]->heapIndex = i;
      i = child;
    }
    heap_[i] = e;
    e->heapIndex = i;
  }

  std::vector<Entry*> heap_;
};

} // namespace kestal::quic
