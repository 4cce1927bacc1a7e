// Fuzzes the packet path a remote peer reaches first: a relay listener (the real src/quic
// transport on ngtcp2 and GnuTLS) with the relay's connection handling and hub on top, in one
// process and one thread. Each input starts with a scripted handshake of an in-process agent
// (an ngtcp2 client with a test certificate); the rest of the input is a list of steps: raw
// datagrams (garbage, long headers, truncated or undecryptable short headers), 1-RTT packets
// of chosen frames that the harness encrypts with the agent's keys (so that they reach frame
// parsing and the relay's callbacks), clock advances and moves to another source address.
//
// Determinism: the monotonic clock of the whole process (std::chrono::steady_clock, Asio's
// timers, ngtcp2's timestamps) is the harness's own and only moves when a step says so;
// gnutls_rnd as called by the relay and by ngtcp2 (connection IDs, tokens, path challenges) is
// a seeded generator. GnuTLS's own handshake randomness stays random: it changes keys, never
// the paths taken. After each step the loop runs until nothing is ready, and the relay's
// counts are checked; after the last step the clock runs on until every connection must have
// ended, and nothing the peer created may be left.

#include "fixtures/test_certs.h"
#include "fuzz_check.h"
#include "log/logger.h"
#include "metrics/metrics.h"
#include "metrics/relay_metrics.h"
#include "quic/endpoint.h"
#include "quic/tls_session.h"
#include "quic/transport.h"
#include "relay/conn_handler.h"
#include "relay/hub.h"
#include "relay/protocol.h"
#include "relay/quic_adaptor.h"

#include <arpa/inet.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <ctime>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

// The process's monotonic clock while the harness runs (nanoseconds); zero: the real one.
int64_t gMonoNs = 0;

// Seeded generator behind gnutls_rnd (splitmix64).
uint64_t gRandState = 1;
uint64_t nextRand() {
  uint64_t z = (gRandState += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

} // namespace

// Both replace the C library's and GnuTLS's symbols for every caller that links to them (the
// relay's code, libstdc++'s steady_clock, ngtcp2); libFuzzer's own timing reads the wall clock.
extern "C" int clock_gettime(clockid_t id, struct timespec* ts) {
  if (gMonoNs != 0 && (id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_RAW ||
                       id == CLOCK_MONOTONIC_COARSE || id == CLOCK_BOOTTIME)) {
    ts->tv_sec = static_cast<time_t>(gMonoNs / 1000000000);
    ts->tv_nsec = static_cast<long>(gMonoNs % 1000000000);
    return 0;
  }
  return static_cast<int>(syscall(SYS_clock_gettime, id, ts));
}

// Asio's reactor falls back to checking its timers on every turn when it has no timerfd: then
// the harness's clock alone decides when they fire.
extern "C" int timerfd_create(int, int) {
  errno = ENOSYS;
  return -1;
}

extern "C" int gnutls_rnd(gnutls_rnd_level_t, void* data, size_t len) {
  auto* p = static_cast<uint8_t*>(data);
  while (len > 0) {
    uint64_t r = nextRand();
    const size_t n = std::min<size_t>(len, 8);
    std::memcpy(p, &r, n);
    p += n;
    len -= n;
  }
  return 0;
}

namespace {

namespace asio = boost::asio;
using namespace kestal;

constexpr int64_t kStartNs = 1000LL * 1000000000; // an arbitrary non-zero start
constexpr std::string_view kAgent = "agent-a";    // the client certificate's name

// The input, read front to back; reads past the end give zeros.
class Input {
public:
  Input(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool Empty() const { return pos_ >= n_; }
  uint8_t U8() { return pos_ < n_ ? d_[pos_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() << 8 | U8()); }
  uint32_t U32() { return static_cast<uint32_t>(U16()) << 16 | U16(); }
  uint64_t U64() { return static_cast<uint64_t>(U32()) << 32 | U32(); }
  // A QUIC variable-length integer's value: mostly small, sometimes any 62-bit value.
  uint64_t Var() {
    switch (U8() & 3) {
    case 0:
      return U8() & 0x3f;
    case 1:
      return U16() & 0x3fff;
    case 2:
      return U32() & 0x3fffffff;
    default:
      return U64() & 0x3fffffffffffffffull;
    }
  }
  std::vector<uint8_t> Bytes(size_t n) {
    n = std::min(n, n_ - std::min(pos_, n_));
    std::vector<uint8_t> out(d_ + pos_, d_ + pos_ + n);
    pos_ += n;
    return out;
  }

private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};

void putVar(std::vector<uint8_t>& out, uint64_t v) {
  if (v < 64) {
    out.push_back(static_cast<uint8_t>(v));
  } else if (v < 16384) {
    out.push_back(static_cast<uint8_t>(0x40 | v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  } else if (v < (1ull << 30)) {
    for (int i = 3; i >= 0; --i) {
      out.push_back(static_cast<uint8_t>((i == 3 ? 0x80 : 0) | ((v >> (8 * i)) & 0xff)));
    }
  } else {
    v &= 0x3fffffffffffffffull;
    for (int i = 7; i >= 0; --i) {
      out.push_back(static_cast<uint8_t>((i == 7 ? 0xc0 : 0) | ((v >> (8 * i)) & 0xff)));
    }
  }
}

void append(std::vector<uint8_t>& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
}
void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& s) {
  out.insert(out.end(), s.begin(), s.end());
}

// TLS 1.3 HKDF-Expand-Label with an empty context.
std::vector<uint8_t> expandLabel(gnutls_mac_algorithm_t mac, const std::vector<uint8_t>& secret,
                                 std::string_view label, size_t len) {
  std::vector<uint8_t> info;
  info.push_back(static_cast<uint8_t>(len >> 8));
  info.push_back(static_cast<uint8_t>(len));
  const std::string full = "tls13 " + std::string(label);
  info.push_back(static_cast<uint8_t>(full.size()));
  append(info, full);
  info.push_back(0);
  std::vector<uint8_t> out(len);
  gnutls_datum_t key{const_cast<uint8_t*>(secret.data()), static_cast<unsigned>(secret.size())};
  gnutls_datum_t inf{info.data(), static_cast<unsigned>(info.size())};
  FUZZ_CHECK(gnutls_hkdf_expand(mac, &key, &inf, out.data(), len) == 0);
  return out;
}

// One direction's 1-RTT packet protection (AES-128-GCM, the relay's preferred suite).
class Keys {
public:
  // Header protection keeps the first generation's key through key updates.
  Keys(const std::vector<uint8_t>& secret, const std::vector<uint8_t>& hpSecret)
      : secret_(secret), hpSecret_(hpSecret) {
    key_ = expandLabel(GNUTLS_MAC_SHA256, secret, "quic key", 16);
    iv_ = expandLabel(GNUTLS_MAC_SHA256, secret, "quic iv", 12);
    auto hp = expandLabel(GNUTLS_MAC_SHA256, hpSecret, "quic hp", 16);
    gnutls_datum_t k{key_.data(), 16};
    FUZZ_CHECK(gnutls_aead_cipher_init(&aead_, GNUTLS_CIPHER_AES_128_GCM, &k) == 0);
    gnutls_datum_t h{hp.data(), 16};
    uint8_t zero[16] = {};
    gnutls_datum_t iv{zero, 16};
    FUZZ_CHECK(gnutls_cipher_init(&hp_, GNUTLS_CIPHER_AES_128_CBC, &h, &iv) == 0);
  }
  ~Keys() {
    gnutls_aead_cipher_deinit(aead_);
    gnutls_cipher_deinit(hp_);
  }
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;

  // The keys of the next key phase.
  std::unique_ptr<Keys> Next() const {
    return std::make_unique<Keys>(expandLabel(GNUTLS_MAC_SHA256, secret_, "quic ku", 32),
                                  hpSecret_);
  }

  // The header protection mask of a 16-byte sample (AES-ECB: one CBC block from a zero IV).
  void Mask(const uint8_t* sample, uint8_t* mask) {
    uint8_t zero[16] = {};
    gnutls_cipher_set_iv(hp_, zero, 16);
    FUZZ_CHECK(gnutls_cipher_encrypt2(hp_, sample, 16, mask, 16) == 0);
  }

  // A short-header packet: flags byte, `dcid`, a 4-byte packet number, then `payload` sealed.
  std::vector<uint8_t> Seal(const std::vector<uint8_t>& dcid, uint64_t pn, bool keyPhase,
                            const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> pkt;
    pkt.push_back(static_cast<uint8_t>(0x40 | (keyPhase ? 0x04 : 0) | 0x03));
    append(pkt, dcid);
    return protect(std::move(pkt), pn, payload, 0x1f);
  }

  // A client Initial (long header, 4-byte packet number) of `payload`.
  std::vector<uint8_t> SealInitial(uint32_t version, const std::vector<uint8_t>& dcid,
                                   const std::vector<uint8_t>& scid,
                                   const std::vector<uint8_t>& token, uint64_t pn,
                                   const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> pkt;
    pkt.push_back(0xc3);
    for (int i = 3; i >= 0; --i) {
      pkt.push_back(static_cast<uint8_t>(version >> (8 * i)));
    }
    pkt.push_back(static_cast<uint8_t>(dcid.size()));
    append(pkt, dcid);
    pkt.push_back(static_cast<uint8_t>(scid.size()));
    append(pkt, scid);
    putVar(pkt, token.size());
    append(pkt, token);
    const size_t len = 4 + payload.size() + 16; // below 16384: two bytes
    pkt.push_back(static_cast<uint8_t>(0x40 | len >> 8));
    pkt.push_back(static_cast<uint8_t>(len));
    return protect(std::move(pkt), pn, payload, 0x0f);
  }

  // Appends the packet number and the sealed payload to `pkt` (the header so far) and applies
  // header protection (`firstMask`: the first byte's protected bits).
  std::vector<uint8_t> protect(std::vector<uint8_t> pkt, uint64_t pn,
                               const std::vector<uint8_t>& payload, uint8_t firstMask) {
    const size_t pnOff = pkt.size();
    for (int i = 3; i >= 0; --i) {
      pkt.push_back(static_cast<uint8_t>(pn >> (8 * i)));
    }
    uint8_t nonce[12];
    std::memcpy(nonce, iv_.data(), 12);
    for (int i = 0; i < 8; ++i) {
      nonce[11 - i] ^= static_cast<uint8_t>(pn >> (8 * i));
    }
    const size_t hdrLen = pkt.size();
    pkt.resize(hdrLen + payload.size() + 16);
    size_t outLen = payload.size() + 16;
    FUZZ_CHECK(gnutls_aead_cipher_encrypt(aead_, nonce, 12, pkt.data(), hdrLen, 16, payload.data(),
                                          payload.size(), pkt.data() + hdrLen, &outLen) == 0);
    uint8_t mask[16];
    Mask(pkt.data() + pnOff + 4, mask);
    pkt[0] ^= mask[0] & firstMask;
    for (int i = 0; i < 4; ++i) {
      pkt[pnOff + i] ^= mask[1 + i];
    }
    return pkt;
  }

  // The payload of a client Initial sealed with these keys (the first packet of a datagram),
  // or empty.
  std::vector<uint8_t> OpenInitial(const std::vector<uint8_t>& d) {
    size_t i = 5;
    auto need = [&](size_t n) { return i + n <= d.size(); };
    if (!need(1)) {
      return {};
    }
    i += 1 + d[i]; // destination ID
    if (!need(1)) {
      return {};
    }
    i += 1 + d[i]; // source ID
    uint64_t v = 0;
    auto var = [&](uint64_t& out) {
      if (!need(1)) {
        return false;
      }
      const size_t n = size_t{1} << (d[i] >> 6);
      if (!need(n)) {
        return false;
      }
      out = d[i] & 0x3f;
      for (size_t k = 1; k < n; ++k) {
        out = out << 8 | d[i + k];
      }
      i += n;
      return true;
    };
    if (!var(v) || !need(v)) {
      return {};
    }
    i += v; // token
    uint64_t len = 0;
    if (!var(len) || !need(len) || len < 4 + 16) {
      return {};
    }
    const size_t pnOff = i;
    uint8_t mask[16];
    Mask(d.data() + pnOff + 4, mask);
    std::vector<uint8_t> hdr(d.begin(), d.begin() + static_cast<long>(pnOff));
    hdr[0] ^= mask[0] & 0x0f;
    const size_t pnLen = (hdr[0] & 0x03) + 1;
    uint64_t pn = 0;
    for (size_t k = 0; k < pnLen; ++k) {
      const auto b = static_cast<uint8_t>(d[pnOff + k] ^ mask[1 + k]);
      hdr.push_back(b);
      pn = pn << 8 | b;
    }
    uint8_t nonce[12];
    std::memcpy(nonce, iv_.data(), 12);
    for (int k = 0; k < 8; ++k) {
      nonce[11 - k] ^= static_cast<uint8_t>(pn >> (8 * k));
    }
    const size_t body = pnOff + pnLen;
    const size_t clen = len - pnLen;
    std::vector<uint8_t> out(clen);
    size_t outLen = clen;
    if (gnutls_aead_cipher_decrypt(aead_, nonce, 12, hdr.data(), hdr.size(), 16, d.data() + body,
                                   clen, out.data(), &outLen) != 0) {
      return {};
    }
    out.resize(outLen);
    return out;
  }

  // Opens a received short-header packet: its packet number (header protection removed) and
  // its frames, or none when it is too short or does not decrypt.
  struct Opened {
    uint64_t pn = 0;
    std::vector<uint8_t> payload;
  };
  std::optional<Opened> Open(const uint8_t* data, size_t len, size_t dcidLen, uint64_t largest) {
    const size_t pnOff = 1 + dcidLen;
    if (len < pnOff + 4 + 16) {
      return std::nullopt;
    }
    uint8_t mask[16];
    Mask(data + pnOff + 4, mask);
    std::vector<uint8_t> hdr(data, data + pnOff);
    hdr[0] ^= mask[0] & 0x1f;
    const size_t pnLen = (hdr[0] & 0x03) + 1;
    uint64_t truncated = 0;
    for (size_t i = 0; i < pnLen; ++i) {
      const auto b = static_cast<uint8_t>(data[pnOff + i] ^ mask[1 + i]);
      hdr.push_back(b);
      truncated = truncated << 8 | b;
    }
    // RFC 9000, A.3.
    const uint64_t expected = largest + 1;
    const uint64_t win = 1ull << (pnLen * 8);
    const uint64_t hwin = win / 2;
    const uint64_t cand = (expected & ~(win - 1)) | truncated;
    Opened o;
    if (cand + hwin <= expected && cand < (1ull << 62) - win) {
      o.pn = cand + win;
    } else if (cand > expected + hwin && cand >= win) {
      o.pn = cand - win;
    } else {
      o.pn = cand;
    }
    uint8_t nonce[12];
    std::memcpy(nonce, iv_.data(), 12);
    for (int i = 0; i < 8; ++i) {
      nonce[11 - i] ^= static_cast<uint8_t>(o.pn >> (8 * i));
    }
    const size_t body = pnOff + pnLen;
    if (len < body + 16) {
      return std::nullopt;
    }
    o.payload.resize(len - body);
    size_t outLen = o.payload.size();
    if (gnutls_aead_cipher_decrypt(aead_, nonce, 12, hdr.data(), hdr.size(), 16, data + body,
                                   len - body, o.payload.data(), &outLen) != 0) {
      return std::nullopt;
    }
    o.payload.resize(outLen);
    return o;
  }

private:
  std::vector<uint8_t> secret_, hpSecret_, key_, iv_;
  gnutls_aead_cipher_hd_t aead_ = nullptr;
  gnutls_cipher_hd_t hp_ = nullptr;
};

// A client's Initial keys for the destination ID it chose (QUIC version 1).
std::unique_ptr<Keys> initialKeys(const std::vector<uint8_t>& dcid) {
  static const uint8_t kSalt[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                  0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
  uint8_t none = 0;
  gnutls_datum_t ikm{dcid.empty() ? &none : const_cast<uint8_t*>(dcid.data()),
                     static_cast<unsigned>(dcid.size())};
  gnutls_datum_t salt{const_cast<uint8_t*>(kSalt), sizeof(kSalt)};
  std::vector<uint8_t> initial(32);
  FUZZ_CHECK(gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &ikm, &salt, initial.data()) == 0);
  auto client = expandLabel(GNUTLS_MAC_SHA256, initial, "client in", 32);
  return std::make_unique<Keys>(client, client);
}

// The CRYPTO data of a packet payload, from offset 0 on (up to the first frame that is not
// CRYPTO, PADDING or PING).
std::vector<uint8_t> cryptoData(const std::vector<uint8_t>& f) {
  std::vector<uint8_t> out;
  size_t i = 0;
  auto var = [&](uint64_t& v) {
    if (i >= f.size()) {
      return false;
    }
    const size_t n = size_t{1} << (f[i] >> 6);
    if (i + n > f.size()) {
      return false;
    }
    v = f[i] & 0x3f;
    for (size_t k = 1; k < n; ++k) {
      v = v << 8 | f[i + k];
    }
    i += n;
    return true;
  };
  while (i < f.size()) {
    if (f[i] == 0x00 || f[i] == 0x01) {
      ++i;
      continue;
    }
    if (f[i] != 0x06) {
      break;
    }
    ++i;
    uint64_t off = 0, len = 0;
    if (!var(off) || !var(len) || len > f.size() - i || off > 65536) {
      break;
    }
    if (out.size() < off + len) {
      out.resize(off + len);
    }
    std::memcpy(out.data() + off, f.data() + i, len);
    i += len;
  }
  return out;
}

// What the relay's frames told the agent: its connection IDs and its path challenge.
struct ServerFrames {
  std::vector<std::vector<uint8_t>> cids;
  std::optional<std::array<uint8_t, 8>> challenge;

  // Reads the frames of one packet (up to the first it cannot parse).
  void Scan(const std::vector<uint8_t>& f) {
    size_t i = 0;
    const size_t n = f.size();
    auto var = [&](uint64_t& v) {
      if (i >= n) {
        return false;
      }
      const size_t len = size_t{1} << (f[i] >> 6);
      if (i + len > n) {
        return false;
      }
      v = f[i] & 0x3f;
      for (size_t k = 1; k < len; ++k) {
        v = v << 8 | f[i + k];
      }
      i += len;
      return true;
    };
    auto vars = [&](int count) {
      uint64_t v;
      for (int k = 0; k < count; ++k) {
        if (!var(v)) {
          return false;
        }
      }
      return true;
    };
    auto skip = [&](uint64_t len) {
      if (len > n - i) {
        return false;
      }
      i += len;
      return true;
    };
    while (i < n) {
      uint64_t t = 0, a = 0, len = 0;
      if (!var(t)) {
        return;
      }
      bool ok = true;
      switch (t) {
      case 0x00:
      case 0x01:
      case 0x1e:
        break;
      case 0x02:
      case 0x03: {
        uint64_t ranges = 0;
        ok = vars(2) && var(ranges) && vars(1) && ranges < 4096 &&
             vars(static_cast<int>(2 * ranges)) && (t == 0x02 || vars(3));
        break;
      }
      case 0x04:
        ok = vars(3);
        break;
      case 0x05:
      case 0x11:
      case 0x15:
        ok = vars(2);
        break;
      case 0x06:
        ok = var(a) && var(len) && skip(len);
        break;
      case 0x07:
      case 0x31:
        ok = var(len) && skip(len);
        break;
      case 0x10:
      case 0x12:
      case 0x13:
      case 0x14:
      case 0x16:
      case 0x17:
      case 0x19:
        ok = vars(1);
        break;
      case 0x18: {
        ok = vars(2) && i < n;
        if (ok) {
          const size_t cl = f[i++];
          ok = cl <= 20 && i + cl + 16 <= n;
          if (ok) {
            if (cids.size() < 16) {
              cids.emplace_back(f.begin() + static_cast<long>(i),
                                f.begin() + static_cast<long>(i + cl));
            }
            i += cl + 16;
          }
        }
        break;
      }
      case 0x1a:
      case 0x1b:
        ok = i + 8 <= n;
        if (ok && t == 0x1a) {
          std::array<uint8_t, 8> c;
          std::memcpy(c.data(), f.data() + i, 8);
          challenge = c;
        }
        i += ok ? 8 : 0;
        break;
      case 0x1c:
        ok = vars(2) && var(len) && skip(len);
        break;
      case 0x1d:
        ok = vars(1) && var(len) && skip(len);
        break;
      case 0x30:
        i = n;
        break;
      default:
        if (t >= 0x08 && t <= 0x0f) {
          ok = vars(1) && ((t & 0x04) == 0 || vars(1));
          if (ok && (t & 0x02)) {
            ok = var(len) && skip(len);
          } else if (ok) {
            i = n;
          }
        } else {
          ok = false;
        }
        break;
      }
      if (!ok) {
        return;
      }
    }
  }
};

// An ngtcp2 client with the relay's client TLS settings.
struct Agent {
  ngtcp2_conn* conn = nullptr;
  quic::SessionContext ctx;
  quic::TLSSession tls;
  Agent() = default;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  ~Agent() {
    if (conn != nullptr) {
      ngtcp2_conn_del(conn);
    }
  }
};

// Counts what the relay logs; nothing is written.
class QuietLogger : public EventLogger {
public:
  void Info(std::string_view m, const Fields&) override { note(m); }
  void Warn(std::string_view m, const Fields&) override { note(m); }
  void Error(std::string_view m, const Fields&) override { note(m); }
  uint64_t lines = 0;

private:
  void note(std::string_view m) {
    ++lines;
    if (std::getenv("QUIC_PACKETS_TRACE") != nullptr) {
      std::fprintf(stderr, "log: %.*s\n", static_cast<int>(m.size()), m.data());
    }
  }
};

struct Fixture {
  testing::TempDir dir;
  std::shared_ptr<const quic::TLSConfig> serverTLS;
  std::shared_ptr<const quic::TLSConfig> clientTLS;
  std::unique_ptr<metrics::Metrics> metrics;
  metrics::RelayMetrics relayMetrics;

  Fixture() {
    testing::TestCA ca("Kestal Test CA");
    testing::WriteFile(dir / "ca.pem", ca.CertPem());
    auto server = ca.Issue("relay-1");
    auto client = ca.Issue(std::string(kAgent));
    testing::WriteFile(dir / "server.pem", server.certPem);
    testing::WriteFile(dir / "server.key", server.keyPem);
    testing::WriteFile(dir / "client.pem", client.certPem);
    testing::WriteFile(dir / "client.key", client.keyPem);
    auto s = quic::NewServerTLSConfigFromFiles("KESTAL", (dir / "ca.pem").string(),
                                               (dir / "server.pem").string(),
                                               (dir / "server.key").string());
    FUZZ_CHECK(s.has_value());
    serverTLS = *s;
    auto c = quic::NewClientTLSConfigFromFiles(
        (dir / "ca.pem").string(), (dir / "client.pem").string(), (dir / "client.key").string());
    FUZZ_CHECK(c.has_value());
    clientTLS = *c;
    metrics = metrics::NewWithRegistry("relay", nullptr);
  }
};

Fixture* gFixture = nullptr;

quic::QUICConfig serverConfig() {
  quic::QUICConfig c;
  c.handshakeThread = false; // one thread: the harness drives the only loop
  c.gso = false;
  c.gro = false;
  c.retryAboveHalfOpen = 1 << 20; // the agent's handshake is never answered with a Retry
  c.retryAbovePerSecond = 1 << 20;
  return c;
}

struct Socket {
  int fd = -1;
  sockaddr_in addr{};
};

Socket openSocket(const char* ip) {
  Socket s;
  s.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(s.fd >= 0);
  s.addr.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &s.addr.sin_addr);
  FUZZ_CHECK(bind(s.fd, reinterpret_cast<sockaddr*>(&s.addr), sizeof(s.addr)) == 0);
  socklen_t len = sizeof(s.addr);
  getsockname(s.fd, reinterpret_cast<sockaddr*>(&s.addr), &len);
  return s;
}

// One input's world: the relay side and the agent.
class World {
public:
  World()
      : hub_(relay::NewHub(relay::HubConfig{}, gFixture->metrics.get(), &log_,
                           &gFixture->relayMetrics)) {
    auto ep = quic::NewEndpoint(gFixture->serverTLS, serverConfig());
    FUZZ_CHECK(ep.has_value());
    auto l = ep->Listen(io_->get_executor(), "127.0.0.1:0");
    FUZZ_CHECK(l.has_value());
    listener_ = *l;
    server_ = listener_->LocalEndpoint();
    asio::co_spawn(*io_, acceptLoop(), asio::detached);
    paths_[0] = openSocket("127.0.0.1");
    paths_[1] = openSocket("127.0.0.2");
    paths_[2] = openSocket("127.0.0.1");
    serverAddr_.sin_family = AF_INET;
    serverAddr_.sin_port = htons(server_.port());
    inet_pton(AF_INET, "127.0.0.1", &serverAddr_.sin_addr);
  }

  ~World() {
    listener_->CloseAll();
    lifetime_.request_stop();
    settle();
    // Closing connections wait out their closing period before they let go.
    for (int i = 0; i < 8 && listener_->ConnectionCount() > 0; ++i) {
      advance(std::chrono::seconds(30));
    }
    // The loop goes before the hub: handlers it still holds refer to the hub as they end.
    listener_.reset();
    io_.reset();
    hub_.reset();
    for (auto& p : paths_) {
      close(p.fd);
    }
  }

  // The agent's handshake; false when it did not complete.
  bool Handshake() {
    if (!initAgent(agent_, paths_[0])) {
      return false;
    }
    gnutls_session_set_keylog_function(agent_.tls.Native(), keylog);
    gKeylogWorld = this;
    for (int round = 0; round < 40; ++round) {
      clientWrite();
      settle();
      clientRead();
      if (ngtcp2_conn_get_handshake_completed(agent_.conn) && hub_->ConnectionCount() == 1 &&
          !clientSecret_.empty()) {
        clientWrite(); // the agent's acknowledgements and its last handshake flight
        settle();
        drainServer();
        const ngtcp2_cid* d = ngtcp2_conn_get_dcid(agent_.conn);
        dcid_.assign(d->data, d->data + d->datalen);
        tx_ = std::make_unique<Keys>(clientSecret_, clientSecret_);
        rx_ = std::make_unique<Keys>(serverSecret_, serverSecret_);
        return true;
      }
      advance(std::chrono::milliseconds(1));
    }
    return false;
  }

  void Step(Input& in) {
    const uint8_t op = in.U8();
    switch (op % 10) {
    case 0: // raw datagram
      sendRaw(in.Bytes(in.U16() % 1500));
      break;
    case 1:
      sendLongHeader(in);
      break;
    case 2:
      sendShortGarbage(in);
      break;
    case 3: { // clock
      const uint8_t kind = in.U8();
      const uint32_t n = in.U16();
      if (kind & 1) {
        advance(std::chrono::milliseconds(n % 60000));
      } else {
        advance(std::chrono::microseconds(n));
      }
      break;
    }
    case 4: { // another source address (or back), and maybe another of the relay's IDs
      const uint8_t k = in.U8();
      path_ = k % paths_.size();
      if ((k & 0x80) && !heard_.cids.empty()) {
        dcid_ = heard_.cids[(k >> 2) % heard_.cids.size()];
      }
      break;
    }
    default:
      sendPacket(in);
      break;
    }
    settle();
    drainServer();
    check();
  }

  // Lets the clock run until every connection must have ended; nothing may be left.
  void Finish() {
    for (int i = 0; i < 40 && (listener_->ConnectionCount() > 0 || hub_->ConnectionCount() > 0);
         ++i) {
      advance(std::chrono::seconds(30));
      drainServer();
    }
    FUZZ_CHECK(hub_->ConnectionCount() == 0);
    FUZZ_CHECK(listener_->ConnectionCount() == 0);
    const auto h = hub_->HealthSnapshot();
    FUZZ_CHECK(h.IdentifiedAgents == 0);
    Datagram d;
    FUZZ_CHECK(!hub_->ForwardDatagramToAgent(kAgent, std::move(d)));
  }

private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto c = co_await listener_->Accept();
      if (!c) {
        co_return;
      }
      ++accepted_;
      auto view = relay::WrapConn(*c);
      std::string id = hub_->Add(view);
      asio::co_spawn(*io_,
                     relay::handleRelayConn(*hub_, view, std::move(id), gFixture->metrics.get(),
                                            &log_, lifetime_.get_token()),
                     asio::detached);
    }
  }

  // Runs the loop until nothing is ready (bounded: a loop that never idles is a finding).
  void settle() {
    for (int i = 0; i < 10000; ++i) {
      io_->restart();
      if (io_->poll() == 0) {
        return;
      }
    }
    FUZZ_CHECK(!"the relay's loop never became idle");
  }

  void advance(std::chrono::nanoseconds d) {
    // In steps no larger than a second, so that timers fire in order as they would.
    while (d.count() > 0) {
      const auto step = std::min<std::chrono::nanoseconds>(d, std::chrono::seconds(1));
      gMonoNs += step.count();
      d -= step;
      settle();
    }
  }

  void check() {
    const int64_t conns = hub_->ConnectionCount();
    if (std::getenv("QUIC_PACKETS_TRACE") != nullptr) {
      const auto t = hub_->HealthSnapshot();
      const auto& st = listener_->Stats();
      std::fprintf(
          stderr,
          "step: conns %lld identified %lld dgrams in %llu out %llu dropped %llu | "
          "packets in %llu out %llu malformed %llu unknown %llu busy %llu | listener %zu seen %zu "
          "logs %llu\n",
          static_cast<long long>(conns), static_cast<long long>(t.IdentifiedAgents),
          static_cast<unsigned long long>(t.DatagramsInTotal),
          static_cast<unsigned long long>(t.DatagramsOutTotal),
          static_cast<unsigned long long>(t.DatagramsDroppedTotal),
          static_cast<unsigned long long>(st.packetsIn.load()),
          static_cast<unsigned long long>(st.packetsOut.load()),
          static_cast<unsigned long long>(st.droppedMalformed.load()),
          static_cast<unsigned long long>(st.droppedUnknown.load()),
          static_cast<unsigned long long>(st.droppedBusy.load()), listener_->ConnectionCount(),
          seen_.size(), static_cast<unsigned long long>(log_.lines));
    }
    FUZZ_CHECK(conns >= 0 && conns <= 1);
    FUZZ_CHECK(accepted_ == 1); // garbage never completes a handshake
    const auto h = hub_->HealthSnapshot();
    FUZZ_CHECK(h.IdentifiedAgents <= conns);
    FUZZ_CHECK(listener_->ConnectionCount() <= 1 + longHeaders_);
    if (conns == 0) {
      gone_ = true;
    }
    FUZZ_CHECK(!gone_ || conns == 0);
  }

  void sendTo(const std::vector<uint8_t>& d) {
    if (d.empty()) {
      return;
    }
    if (d[0] & 0x80) {
      ++longHeaders_; // it might open a connection
    }
    sendto(paths_[path_].fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&serverAddr_),
           sizeof(serverAddr_));
  }

  void sendRaw(const std::vector<uint8_t>& d) { sendTo(d); }

  // A long-header packet: chosen type, version and IDs (or the agent's), then input bytes,
  // optionally padded to the size of a client's first datagram.
  void sendLongHeader(Input& in) {
    const uint8_t flags = in.U8();
    if (flags >= 0xf0) {
      sendNewInitial(in);
      return;
    }
    if (flags >= 0xe0) {
      sendForgedInitial(in, flags);
      return;
    }
    std::vector<uint8_t> p;
    p.push_back(static_cast<uint8_t>(0xc0 | (flags & 0x3f)));
    const uint8_t v = in.U8();
    const uint32_t version = v < 200 ? 1 : v < 230 ? in.U32() : v < 240 ? 0 : 0x6b3343cf;
    for (int i = 3; i >= 0; --i) {
      p.push_back(static_cast<uint8_t>(version >> (8 * i)));
    }
    const uint8_t idKind = in.U8();
    if (idKind & 1) {
      p.push_back(static_cast<uint8_t>(dcid_.size()));
      append(p, dcid_);
    } else {
      const uint8_t n = in.U8() % 24;
      p.push_back(n);
      append(p, in.Bytes(n));
    }
    const uint8_t sn = in.U8() % 24;
    p.push_back(sn);
    append(p, in.Bytes(sn));
    append(p, in.Bytes(in.U16() % 1400));
    if (idKind & 2 && p.size() < 1200) {
      p.resize(1200);
    }
    sendTo(p);
  }

  // The first datagram of another agent's handshake (its Initial with the ClientHello), as it
  // is or with one byte changed: the relay opens a connection and answers, and the handshake
  // goes no further.
  void sendNewInitial(Input& in) {
    Agent other;
    FUZZ_CHECK(initAgent(other, paths_[path_]));
    uint8_t buf[1500];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    const ngtcp2_ssize n = ngtcp2_conn_write_pkt(other.conn, &ps.path, nullptr, buf, sizeof(buf),
                                                 static_cast<ngtcp2_tstamp>(gMonoNs));
    FUZZ_CHECK(n > 0);
    std::vector<uint8_t> d(buf, buf + n);
    const uint16_t at = in.U16();
    const uint8_t x = in.U8();
    d[at % d.size()] ^= x;
    sendTo(d);
  }

  // A ClientHello as the agent sends it, taken from a genuine Initial (once per process).
  std::vector<uint8_t> clientHello() {
    static std::vector<uint8_t> hello;
    if (hello.empty()) {
      Agent other;
      FUZZ_CHECK(initAgent(other, paths_[0]));
      uint8_t buf[1500];
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      const ngtcp2_ssize n = ngtcp2_conn_write_pkt(other.conn, &ps.path, nullptr, buf, sizeof(buf),
                                                   static_cast<ngtcp2_tstamp>(gMonoNs));
      FUZZ_CHECK(n > 6);
      std::vector<uint8_t> d(buf, buf + n);
      std::vector<uint8_t> dcid(d.begin() + 6, d.begin() + 6 + d[5]);
      hello = cryptoData(initialKeys(dcid)->OpenInitial(d));
      FUZZ_CHECK(hello.size() > 4 && hello[0] == 0x01); // a ClientHello
    }
    return hello;
  }

  // A client Initial sealed by the harness for an ID of the input's choosing: a ClientHello
  // changed by the input (edits, truncation, trailing bytes, split or at another offset), a
  // token, maybe another frame, padded or not. The relay decrypts it, parses it and hands the
  // ClientHello to GnuTLS and its own hello checks.
  void sendForgedInitial(Input& in, uint8_t flags) {
    std::vector<uint8_t> dcid = in.Bytes(in.U8() % 21);
    std::vector<uint8_t> scid = in.Bytes(in.U8() % 21);
    std::vector<uint8_t> token;
    const uint8_t t = in.U8();
    if (t & 1) {
      token = in.Bytes(t >> 1);
    }
    const uint8_t v = in.U8();
    const uint32_t version = v < 240 ? 1 : in.U32();
    std::vector<uint8_t> hello = clientHello();
    for (uint8_t edits = in.U8() % 8; edits > 0; --edits) {
      const uint16_t at = in.U16();
      hello[at % hello.size()] ^= in.U8();
    }
    if (flags & 1) {
      hello.resize(std::min<size_t>(hello.size(), in.U16() % (hello.size() + 1)));
    }
    if (flags & 2) {
      append(hello, in.Bytes(in.U8()));
    }
    const uint64_t offset = (flags & 4) ? in.Var() : 0;
    std::vector<uint8_t> payload;
    auto crypto = [&](uint64_t off, size_t from, size_t to) {
      payload.push_back(0x06);
      putVar(payload, off);
      putVar(payload, to - from);
      payload.insert(payload.end(), hello.begin() + static_cast<long>(from),
                     hello.begin() + static_cast<long>(to));
    };
    if ((flags & 8) && hello.size() > 1) { // in two frames, the second half first
      const size_t mid = 1 + in.U16() % (hello.size() - 1);
      crypto(offset + mid, mid, hello.size());
      crypto(offset, 0, mid);
    } else {
      crypto(offset, 0, hello.size());
    }
    const uint8_t more = in.U8();
    if (more & 1) {
      frame(in, payload);
    }
    // A client's first datagram carries at least 1200 bytes.
    std::vector<uint8_t> tokenLen;
    putVar(tokenLen, token.size());
    const size_t overhead =
        1 + 4 + 1 + dcid.size() + 1 + scid.size() + tokenLen.size() + token.size() + 2 + 4 + 16;
    if ((more & 2) == 0 && payload.size() + overhead < 1200) {
      payload.resize(1200 - overhead);
    }
    if (payload.size() > 1350) {
      payload.resize(1350);
    }
    sendTo(initialKeys(dcid)->SealInitial(version, dcid, scid, token, in.U8(), payload));
  }

  // A short header for the agent's connection whose body does not decrypt, or is cut short.
  void sendShortGarbage(Input& in) {
    std::vector<uint8_t> p;
    p.push_back(static_cast<uint8_t>(0x40 | (in.U8() & 0x3f)));
    append(p, dcid_);
    append(p, in.Bytes(in.U16() % 1400));
    const uint8_t cut = in.U8();
    if (cut & 1) {
      p.resize(std::min<size_t>(p.size(), cut >> 1));
    }
    sendTo(p);
  }

  // A 1-RTT packet of frames, sealed with the agent's keys.
  void sendPacket(Input& in) {
    const uint8_t opts = in.U8();
    const size_t frames = 1 + (opts & 7);
    std::vector<uint8_t> payload;
    for (size_t i = 0; i < frames && !in.Empty(); ++i) {
      frame(in, payload);
    }
    if (payload.empty()) {
      payload.push_back(0x01); // PING: a packet holds at least one frame
    }
    if (payload.size() > 1400) {
      payload.resize(1400);
    }
    uint64_t pn = nextPn_++;
    if (opts & 0x08) { // an earlier packet number again
      pn = nextPn_ - 1 - in.U8() % std::min<uint64_t>(nextPn_ - kFirstPn, 256);
    }
    if ((opts & 0xf0) == 0xe0) { // a key update: the next keys, the other phase
      tx_ = tx_->Next();
      keyPhase_ = !keyPhase_;
    }
    // Or the other phase's bit on this phase's keys.
    const bool wrongPhase = (opts & 0x30) == 0x30;
    sendTo(tx_->Seal(dcid_, pn, keyPhase_ != wrongPhase, payload));
  }

  static constexpr uint64_t kFirstPn = 1000; // above what the agent's ngtcp2 used

  // A stream ID: mostly the agent's first bidirectional streams, sometimes any.
  uint64_t streamID(Input& in) {
    const uint8_t k = in.U8();
    if (k < 192) {
      return 4 * (k % 8);
    }
    if (k < 224) {
      return 1 + 4 * (k % 4); // the relay's, as when it forwards a stream to this agent
    }
    return in.Var();
  }

  std::vector<uint8_t> streamPayload(Input& in) {
    const uint8_t k = in.U8();
    std::vector<uint8_t> data;
    switch (k % 8) {
    case 0:
      append(data, relay::EncodeStreamMessage({"IDENTIFY", std::string(kAgent), ""}));
      break;
    case 1:
      append(data, relay::EncodeStreamMessage({"FORWARD", "", std::string(kAgent)}));
      break;
    case 2:
      append(data, relay::EncodeStreamMessage({"FORWARD", "", "agent-zz"}));
      break;
    case 3:
      append(data, relay::EncodeStreamMessage({"IDENTIFY", "agent-zz", ""}));
      break;
    default:
      break;
    }
    append(data, in.Bytes(in.U16() % 1200));
    return data;
  }

  void frame(Input& in, std::vector<uint8_t>& out) {
    const uint8_t kind = in.U8();
    switch (kind % 24) {
    case 0: // PADDING
      out.insert(out.end(), 1 + in.U8() % 64, 0x00);
      break;
    case 1:
      out.push_back(0x01); // PING
      break;
    case 2:
      ackFrame(in, out, true);
      break;
    case 3:
      ackFrame(in, out, false);
      break;
    case 4: // RESET_STREAM
      out.push_back(0x04);
      putVar(out, streamID(in));
      putVar(out, in.Var());
      putVar(out, in.Var());
      break;
    case 5: // STOP_SENDING
      out.push_back(0x05);
      putVar(out, streamID(in));
      putVar(out, in.Var());
      break;
    case 6: { // CRYPTO
      out.push_back(0x06);
      putVar(out, in.Var());
      auto d = in.Bytes(in.U8());
      putVar(out, d.size());
      append(out, d);
      break;
    }
    case 7:
    case 8:
    case 9: { // STREAM, at the stream's next offset unless the input says otherwise
      const uint64_t id = streamID(in);
      const uint8_t f = in.U8();
      auto data = streamPayload(in);
      uint64_t& next = offsets_[id];
      const uint64_t offset = (f & 0x10) ? in.Var() : next;
      out.push_back(static_cast<uint8_t>(0x08 | 0x04 | 0x02 | (f & 1))); // OFF, LEN, FIN?
      putVar(out, id);
      putVar(out, offset);
      putVar(out, data.size());
      append(out, data);
      next = std::max(next, offset + data.size());
      break;
    }
    case 10: // MAX_DATA
      out.push_back(0x10);
      putVar(out, in.Var());
      break;
    case 11: // MAX_STREAM_DATA
      out.push_back(0x11);
      putVar(out, streamID(in));
      putVar(out, in.Var());
      break;
    case 12: // MAX_STREAMS (bidirectional or unidirectional)
      out.push_back(static_cast<uint8_t>(0x12 | (in.U8() & 1)));
      putVar(out, in.Var());
      break;
    case 13: // DATA_BLOCKED, STREAM_DATA_BLOCKED, STREAMS_BLOCKED
    {
      const uint8_t t = in.U8() % 4;
      if (t == 0) {
        out.push_back(0x14);
      } else if (t == 1) {
        out.push_back(0x15);
        putVar(out, streamID(in));
      } else {
        out.push_back(static_cast<uint8_t>(0x16 + (t - 2)));
      }
      putVar(out, in.Var());
      break;
    }
    case 14: { // NEW_CONNECTION_ID
      out.push_back(0x18);
      putVar(out, in.Var());
      putVar(out, in.Var());
      const uint8_t n = in.U8() % 22;
      out.push_back(n);
      append(out, in.Bytes(n));
      auto token = in.Bytes(16);
      token.resize(16);
      append(out, token);
      break;
    }
    case 15: // RETIRE_CONNECTION_ID
      out.push_back(0x19);
      putVar(out, in.Var());
      break;
    case 16:
    case 17: { // PATH_CHALLENGE, PATH_RESPONSE (to the relay's last challenge, or any)
      out.push_back(static_cast<uint8_t>(kind % 24 == 16 ? 0x1a : 0x1b));
      if (kind % 24 == 17 && heard_.challenge && (in.U8() & 1) == 0) {
        out.insert(out.end(), heard_.challenge->begin(), heard_.challenge->end());
        break;
      }
      auto d = in.Bytes(8);
      d.resize(8);
      append(out, d);
      break;
    }
    case 18: { // CONNECTION_CLOSE (transport or application)
      const bool app = in.U8() & 1;
      out.push_back(app ? 0x1d : 0x1c);
      putVar(out, in.Var());
      if (!app) {
        putVar(out, in.Var());
      }
      auto r = in.Bytes(in.U8() % 64);
      putVar(out, r.size());
      append(out, r);
      break;
    }
    case 19:
      out.push_back(0x1e); // HANDSHAKE_DONE: only servers send it
      break;
    case 20:
    case 21: { // DATAGRAM with an envelope (to the agent itself or nobody) or raw bytes
      const uint8_t t = in.U8();
      std::vector<uint8_t> d;
      auto body = in.Bytes(in.U16() % 1100);
      if (t % 3 != 2) {
        auto env = relay::WrapDatagram(t % 3 == 0 ? kAgent : std::string_view("agent-zz"), body);
        if (env) {
          d = std::move(*env);
        }
      } else {
        d = std::move(body);
      }
      if (t & 0x80) {
        out.push_back(0x30); // to the end of the packet
        append(out, d);
      } else {
        out.push_back(0x31);
        putVar(out, d.size());
        append(out, d);
      }
      break;
    }
    case 22: { // NEW_TOKEN (only servers send it)
      out.push_back(0x07);
      auto d = in.Bytes(in.U8() % 64);
      putVar(out, d.size());
      append(out, d);
      break;
    }
    default: // any bytes
      append(out, in.Bytes(in.U8() % 64));
      break;
    }
  }

  // An ACK of the relay's packets: what the agent received (exact ranges), or input values.
  void ackFrame(Input& in, std::vector<uint8_t>& out, bool received) {
    const uint8_t f = in.U8();
    out.push_back((f & 1) ? 0x03 : 0x02);
    if (received && !seen_.empty()) {
      // Ranges from the highest down.
      std::vector<std::pair<uint64_t, uint64_t>> ranges; // [lo, hi]
      for (auto it = seen_.rbegin(); it != seen_.rend(); ++it) {
        if (!ranges.empty() && ranges.back().first == *it + 1) {
          ranges.back().first = *it;
        } else {
          ranges.emplace_back(*it, *it);
        }
      }
      if (ranges.size() > 32) {
        ranges.resize(32);
      }
      putVar(out, ranges[0].second);
      putVar(out, in.Var()); // delay
      putVar(out, ranges.size() - 1);
      putVar(out, ranges[0].second - ranges[0].first);
      for (size_t i = 1; i < ranges.size(); ++i) {
        putVar(out, ranges[i - 1].first - ranges[i].second - 2); // gap
        putVar(out, ranges[i].second - ranges[i].first);
      }
    } else {
      putVar(out, in.Var());
      putVar(out, in.Var());
      const uint8_t n = in.U8() % 4;
      putVar(out, n);
      putVar(out, in.Var());
      for (uint8_t i = 0; i < n; ++i) {
        putVar(out, in.Var());
        putVar(out, in.Var());
      }
    }
    if (f & 1) { // ECN counts
      putVar(out, in.Var());
      putVar(out, in.Var());
      putVar(out, in.Var());
    }
  }

  // Reads what the relay sent on every path: short-header packets' numbers are noted for
  // acknowledgements.
  void drainServer() {
    uint8_t buf[65536];
    for (auto& p : paths_) {
      for (int i = 0; i < 4096; ++i) {
        ssize_t n = recv(p.fd, buf, sizeof(buf), 0);
        if (n <= 0) {
          break;
        }
        if (rx_ && (buf[0] & 0x80) == 0) {
          const uint64_t largest = seen_.empty() ? 0 : *seen_.rbegin();
          auto o = rx_->Open(buf, static_cast<size_t>(n), clientSCIDLen_, largest);
          if (!o) { // the relay may have moved to the next keys after the agent did
            auto next = rx_->Next();
            if ((o = next->Open(buf, static_cast<size_t>(n), clientSCIDLen_, largest))) {
              rx_ = std::move(next);
            }
          }
          if (o) {
            heard_.Scan(o->payload);
            seen_.insert(o->pn);
            if (seen_.size() > 4096) {
              seen_.erase(seen_.begin());
            }
          }
        }
      }
    }
  }

  // Starts `a` from the address of `from`.
  bool initAgent(Agent& a, const Socket& from) {
    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
      gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
    };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                                  void*) {
      cid->datalen = cidlen;
      gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen);
      gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = static_cast<ngtcp2_tstamp>(gMonoNs);
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = 256 * 1024;
    params.initial_max_stream_data_bidi_remote = 256 * 1024;
    params.initial_max_data = 1024 * 1024;
    params.initial_max_streams_bidi = 16;
    params.max_idle_timeout = 120 * NGTCP2_SECONDS;
    params.max_datagram_frame_size = 65535;
    params.active_connection_id_limit = 4;

    ngtcp2_cid dcid, scid;
    dcid.datalen = 18;
    gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
    scid.datalen = clientSCIDLen_;
    gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
    ngtcp2_path path{
        {reinterpret_cast<sockaddr*>(const_cast<sockaddr_in*>(&from.addr)), sizeof(sockaddr_in)},
        {reinterpret_cast<sockaddr*>(&serverAddr_), sizeof(sockaddr_in)},
        nullptr};
    if (ngtcp2_conn_client_new(&a.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                               &params, nullptr, this) != 0) {
      a.conn = nullptr;
      return false;
    }
    a.ctx.cfg = gFixture->clientTLS;
    a.ctx.server = false;
    a.ctx.ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
      return static_cast<Agent*>(ref->user_data)->conn;
    };
    a.ctx.ref.user_data = &a;
    if (!a.tls.Init(&a.ctx)) {
      return false;
    }
    ngtcp2_conn_set_tls_native_handle(a.conn, a.tls.Native());
    return true;
  }

  static inline World* gKeylogWorld = nullptr;
  static int keylog(gnutls_session_t, const char* label, const gnutls_datum_t* secret) {
    World* w = gKeylogWorld;
    const std::string_view l(label);
    std::vector<uint8_t> s(secret->data, secret->data + secret->size);
    if (l == "CLIENT_TRAFFIC_SECRET_0") {
      w->clientSecret_ = std::move(s);
    } else if (l == "SERVER_TRAFFIC_SECRET_0") {
      w->serverSecret_ = std::move(s);
    }
    return 0;
  }

  void clientWrite() {
    uint8_t buf[1500];
    for (int i = 0; i < 16; ++i) {
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_ssize n = ngtcp2_conn_write_pkt(agent_.conn, &ps.path, nullptr, buf, sizeof(buf),
                                             static_cast<ngtcp2_tstamp>(gMonoNs));
      if (n <= 0) {
        return;
      }
      sendto(paths_[0].fd, buf, static_cast<size_t>(n), 0,
             reinterpret_cast<const sockaddr*>(&serverAddr_), sizeof(serverAddr_));
    }
  }

  void clientRead() {
    uint8_t buf[65536];
    for (int i = 0; i < 256; ++i) {
      sockaddr_in from{};
      socklen_t fromLen = sizeof(from);
      ssize_t n =
          recvfrom(paths_[0].fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n <= 0) {
        return;
      }
      ngtcp2_path path{{reinterpret_cast<sockaddr*>(&paths_[0].addr), sizeof(sockaddr_in)},
                       {reinterpret_cast<sockaddr*>(&from), fromLen},
                       nullptr};
      ngtcp2_pkt_info pi{};
      ngtcp2_conn_read_pkt(agent_.conn, &path, &pi, buf, static_cast<size_t>(n),
                           static_cast<ngtcp2_tstamp>(gMonoNs));
    }
  }

  QuietLogger log_;
  std::unique_ptr<asio::io_context> io_ = std::make_unique<asio::io_context>(1);
  std::unique_ptr<relay::Hub> hub_;
  std::shared_ptr<quic::Listener> listener_;
  asio::ip::udp::endpoint server_;
  sockaddr_in serverAddr_{};
  std::stop_source lifetime_;
  std::array<Socket, 3> paths_;
  size_t path_ = 0;
  int accepted_ = 0;
  bool gone_ = false;
  size_t longHeaders_ = 0;

  Agent agent_;
  ServerFrames heard_;
  static constexpr size_t clientSCIDLen_ = 16;
  std::vector<uint8_t> clientSecret_, serverSecret_;
  std::vector<uint8_t> dcid_;
  std::unique_ptr<Keys> tx_, rx_;
  bool keyPhase_ = false;
  uint64_t nextPn_ = kFirstPn;
  std::map<uint64_t, uint64_t> offsets_;
  std::set<uint64_t> seen_;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gMonoNs = kStartNs;
  gFixture = new Fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) {
    return -1;
  }
  // The clock carries on from the last input (it never goes back); the generator starts over.
  gRandState = 1;
  Input in(data, size);
  {
    World w;
    FUZZ_CHECK(w.Handshake());
    for (int i = 0; i < 256 && !in.Empty(); ++i) {
      w.Step(in);
    }
    w.Finish();
  }
  return 0;
}
