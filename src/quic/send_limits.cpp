#include "quic/send_limits.h"

#include "quic/transport.h"

#include <algorithm>
#include <cstring>
#include <netinet/in.h>

namespace kestal::quic {

namespace {

bool v4Mapped(const sockaddr_in6& sa) {
  return IN6_IS_ADDR_V4MAPPED(&sa.sin6_addr);
}

} // namespace

std::array<uint8_t, 17> AddressKey(const sockaddr* sa) {
  std::array<uint8_t, 17> k{};
  if (sa == nullptr) {
    return k;
  }
  if (sa->sa_family == AF_INET) {
    k[0] = 4;
    std::memcpy(k.data() + 1, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (v4Mapped(*in6)) {
      k[0] = 4;
      std::memcpy(k.data() + 1, in6->sin6_addr.s6_addr + 12, 4);
    } else {
      k[0] = 6;
      std::memcpy(k.data() + 1, in6->sin6_addr.s6_addr, 16);
    }
  }
  return k;
}

SourcePrefix SourcePrefix::Of(const sockaddr* sa) {
  const auto k = AddressKey(sa);
  SourcePrefix p;
  p.bytes[0] = k[0];
  const size_t len = k[0] == 4 ? 3 : k[0] == 6 ? 8 : 0; // /24, /64
  std::memcpy(p.bytes.data() + 1, k.data() + 1, len);
  return p;
}

ResetRation::ResetRation(uint64_t hashKey) : key_(hashKey) {}

void ResetRation::refill(double& tokens, std::chrono::steady_clock::time_point& at,
                         std::chrono::steady_clock::time_point now, double perSecond) {
  const double elapsed = std::chrono::duration<double>(now - at).count();
  if (elapsed > 0) {
    tokens = std::min(perSecond, tokens + elapsed * perSecond);
    at = now;
  }
}

bool ResetRation::Allow(const sockaddr* to, std::chrono::steady_clock::time_point now) {
  const SourcePrefix prefix = SourcePrefix::Of(to);
  uint64_t h = key_;
  for (uint8_t b : prefix.bytes) {
    h = CIDHash::Mix(h ^ b);
  }
  Bucket& b = buckets_[h % kSlots];
  if (!b.used || !(b.prefix == prefix)) {
    b.used = true;
    b.prefix = prefix;
    b.tokens = kPrefixPerSecond;
    b.refill = now;
  } else {
    refill(b.tokens, b.refill, now, kPrefixPerSecond);
  }
  refill(globalTokens_, globalRefill_, now, kGlobalPerSecond);
  if (b.tokens < 1 || globalTokens_ < 1) {
    return false;
  }
  b.tokens -= 1;
  globalTokens_ -= 1;
  return true;
}

void GSORefusals::Refused(const sockaddr* to, size_t segment,
                          std::chrono::steady_clock::time_point now) {
  const auto key = AddressKey(to);
  Entry* free = nullptr;
  for (Entry& e : entries_) {
    if (e.used && e.addr == key) {
      if (now - e.at > kTTL) {
        e.minRefused = segment;
      } else {
        e.minRefused = std::min(e.minRefused, segment);
      }
      e.at = now;
      return;
    }
    if (free == nullptr && (!e.used || now - e.at > kTTL)) {
      free = &e;
    }
  }
  if (free == nullptr) {
    free = &entries_[next_];
    next_ = (next_ + 1) % kSlots;
  }
  if (!free->used) {
    ++count_;
  }
  *free = Entry{key, segment, now, true};
}

bool GSORefusals::MayBatch(const sockaddr* to, size_t segment,
                           std::chrono::steady_clock::time_point now) {
  if (count_ == 0) {
    return true;
  }
  const auto key = AddressKey(to);
  for (Entry& e : entries_) {
    if (!e.used) {
      continue;
    }
    if (now - e.at > kTTL) {
      e.used = false;
      --count_;
      if (count_ == 0) {
        return true;
      }
      continue;
    }
    if (e.addr == key) {
      return segment < e.minRefused;
    }
  }
  return true;
}

} // namespace kestal::quic
