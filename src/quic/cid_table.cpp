/*
 * Draws a random 64-bit hash key from GnuTLS for CIDHash.
 */
#include "quic/cid_table.h"

#include <gnutls/crypto.h>

namespace kestal::quic {

uint64_t CIDHash::Key() {
  uint64_t k = 0;
  gnutls_rnd(GNUTLS_RND_NONCE, &k, sizeof(k));
  return k;
}

} // namespace kestal::quic
