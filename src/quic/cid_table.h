#pragma once

// Connection IDs as hash keys, and the table that routes them. Internal to src/quic.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unordered_map>

namespace kestal::quic {

// The length of the connection IDs this side chooses.
inline constexpr size_t kSCIDLen = 16;

// CIDKey is a connection ID usable as a hash key without allocation.
struct CIDKey {
  std::array<uint8_t, 21> bytes{}; // [0] = length
  static CIDKey From(const uint8_t* data, size_t len) {
    CIDKey k;
    len = std::min<size_t>(len, k.bytes.size() - 1); // callers drop longer IDs first
    k.bytes[0] = static_cast<uint8_t>(len);
    std::memcpy(k.bytes.data() + 1, data, len);
    return k;
  }
  bool operator==(const CIDKey& o) const {
    return bytes[0] == o.bytes[0] && std::memcmp(bytes.data(), o.bytes.data(), 1 + bytes[0]) == 0;
  }
};
struct CIDHash {
  // Peers choose some of the IDs these tables hold (a client's first destination ID): the
  // hash is keyed by a secret of the process, so that nobody can make their IDs collide.
  static uint64_t Key();
  size_t operator()(const CIDKey& k) const noexcept {
    uint64_t a = 0, b = 0;
    uint32_t c = 0;
    std::memcpy(&a, k.bytes.data() + 1, 8);
    std::memcpy(&b, k.bytes.data() + 9, 8);
    std::memcpy(&c, k.bytes.data() + 17, 4);
    static const uint64_t key = Key();
    uint64_t h = Mix(a ^ key);
    h = Mix(h ^ b);
    return static_cast<size_t>(Mix(h ^ c ^ (uint64_t(k.bytes[0]) << 56)));
  }

  static uint64_t Mix(uint64_t h) { // murmur3's finaliser
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
  }
};

class Connection;

// CIDTable routes the connection IDs of one transport to its connections (which it does not
// own). An ID belongs to the first connection that registers it.
class CIDTable {
public:
  // The connection `id` routes to (null: none).
  Connection* Find(const CIDKey& id) const {
    auto it = ids_.find(id);
    return it == ids_.end() ? nullptr : it->second;
  }
  bool Contains(const CIDKey& id) const { return ids_.contains(id); }
  // Routes `id` to `c`; false (and nothing changed) when it routes somewhere already.
  bool Insert(const CIDKey& id, Connection* c) { return ids_.emplace(id, c).second; }
  void Erase(const CIDKey& id) { ids_.erase(id); }

private:
  std::unordered_map<CIDKey, Connection*, CIDHash> ids_;
};

} // namespace kestal::quic
