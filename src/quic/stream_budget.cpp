/*
 * Grows a peer's granted receive window with a lock-free loop and finds the peer's budget by
 * identity under a lock. The map holds weak pointers, so For replaces a budget whose last holder
 * is gone.
 */
#include "quic/stream_budget.h"

#include <algorithm>

namespace kestal::quic {

uint64_t PeerBudget::Grow(uint64_t n) {
  uint64_t g = granted_.load(std::memory_order_relaxed);
  for (;;) {
    // Grant ignores the limit, so g may exceed it. With limit 100, 90 granted and n 30, 10 is
    // taken.
    const uint64_t room = g < limit_ ? limit_ - g : 0;
    const uint64_t take = std::min(n, room);
    if (take == 0) {
      return 0;
    }
    // A failed exchange reloads g, so room is worked out afresh.
    if (granted_.compare_exchange_weak(g, g + take, std::memory_order_relaxed)) {
      return take;
    }
  }
}

std::shared_ptr<PeerBudget> PeerBudgets::For(std::string_view identity) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = byIdentity_.try_emplace(std::string(identity));
  if (auto b = it->second.lock()) {
    return b;
  }
  auto b = std::make_shared<PeerBudget>(limit_);
  it->second = b;
  // Doubling the threshold after each sweep keeps full scans rare as live entries grow.
  if (inserted && byIdentity_.size() >= sweepAt_) {
    std::erase_if(byIdentity_, [](const auto& e) { return e.second.expired(); });
    sweepAt_ = std::max<size_t>(64, byIdentity_.size() * 2);
  }
  return b;
}

std::shared_ptr<PeerBudget> PeerBudgets::find(std::string_view identity) const {
  std::lock_guard lock(mu_);
  auto it = byIdentity_.find(std::string(identity));
  return it == byIdentity_.end() ? nullptr : it->second.lock();
}

uint64_t PeerBudgets::HeldBy(std::string_view identity) const {
  auto b = find(identity);
  return b ? b->Held() : 0;
}

uint64_t PeerBudgets::GrantedTo(std::string_view identity) const {
  auto b = find(identity);
  return b ? b->Granted() : 0;
}

} // namespace kestal::quic
