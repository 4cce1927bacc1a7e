#include "quic/stateless_replies.h"

#include "quic/connection.h"

#include <algorithm>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

namespace kestal::quic {

namespace {

constexpr size_t kMinResetLen =
    NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;

size_t written(ngtcp2_ssize n) {
  return n > 0 ? static_cast<size_t>(n) : 0;
}

} // namespace

size_t WriteVersionNegotiation(std::span<uint8_t> buf, const ngtcp2_version_cid& vc) {
  uint32_t reserved = 0;
  gnutls_rnd(GNUTLS_RND_NONCE, &reserved, sizeof(reserved));
  reserved = (reserved & 0xf0f0f0f0u) | 0x0a0a0a0au;
  std::array<uint32_t, 2> sv{reserved, NGTCP2_PROTO_VER_V1};
  uint8_t unused = 0;
  gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
  return written(ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid,
                                                      vc.scidlen, vc.dcid, vc.dcidlen, sv.data(),
                                                      sv.size()));
}

size_t WriteRetry(std::span<uint8_t> buf, const ngtcp2_pkt_hd& hd, const sockaddr* to,
                  socklen_t tolen, const ngtcp2_cid& scid, const Secret& secret) {
  std::array<uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  const auto tokenLen = ngtcp2_crypto_generate_retry_token(
      token.data(), secret.data(), secret.size(), hd.version, to,
      static_cast<ngtcp2_socklen>(tolen), &scid, &hd.dcid, NowTs());
  if (tokenLen < 0) {
    return 0;
  }
  return written(ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &scid,
                                           &hd.dcid, token.data(), static_cast<size_t>(tokenLen)));
}

bool VerifyRetryToken(const ngtcp2_pkt_hd& hd, const sockaddr* from, socklen_t fromlen,
                      const Secret& secret, ngtcp2_cid& odcid) {
  return ngtcp2_crypto_verify_retry_token(
             &odcid, hd.token, hd.tokenlen, secret.data(), secret.size(), hd.version, from,
             static_cast<ngtcp2_socklen>(fromlen), &hd.dcid,
             static_cast<ngtcp2_duration>(kRetryTokenLife.count()), NowTs()) == 0;
}

size_t WriteInitialClose(std::span<uint8_t> buf, const ngtcp2_pkt_hd& hd, uint64_t code,
                         std::string_view reason) {
  return written(ngtcp2_crypto_write_connection_close(
      buf.data(), buf.size(), hd.version, &hd.scid, &hd.dcid, code,
      reinterpret_cast<const uint8_t*>(reason.data()), reason.size()));
}

size_t StatelessResetLength(size_t triggerLen, size_t dcidLen) {
  if (triggerLen <= kMinResetLen || dcidLen == 0) {
    return 0;
  }
  return std::min(kMaxStatelessReset, triggerLen - 1);
}

size_t WriteStatelessReset(std::span<uint8_t> buf, size_t len, const uint8_t* dcid, size_t dcidLen,
                           const Secret& secret) {
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, dcid, dcidLen);
  std::array<uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token;
  if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), secret.data(), secret.size(),
                                                   &cid) != 0) {
    return 0;
  }
  // The random part includes the first byte, whose form bits the writer sets.
  std::array<uint8_t, kMaxStatelessReset> rand;
  const size_t randLen = len - token.size();
  gnutls_rnd(GNUTLS_RND_NONCE, rand.data(), randLen);
  return written(
      ngtcp2_pkt_write_stateless_reset(buf.data(), len, token.data(), rand.data(), randLen));
}

} // namespace kestal::quic
