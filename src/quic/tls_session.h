#pragma once

// GnuTLS session glue shared by the server and client connection code (internal to src/quic).

#include "common/error.h"
#include "quic/tls.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <memory>
#include <ngtcp2/ngtcp2_crypto.h>
#include <string>

namespace kestal::quic {

// SessionContext is what a GnuTLS session's user pointer refers to. `ref` must stay the first
// member: ngtcp2's crypto layer reads the session pointer as an ngtcp2_crypto_conn_ref.
struct SessionContext {
  ngtcp2_crypto_conn_ref ref{};
  std::shared_ptr<const TLSConfig> cfg; // settings this handshake runs with
  bool server = false;
  PeerFacts facts;
  std::string failure; // why this side refused the handshake, when it did
};

class Credentials {
public:
  Credentials();
  ~Credentials();
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  gnutls_certificate_credentials_t Get() const { return cred_; }
  bool HasTrust() const { return trusted_ > 0; }
  bool HasKeyPair() const { return hasKeyPair_; }

  Status LoadKeyPair(const std::string& certPem, const std::string& keyPem);
  // SetTrust parses the authorities once into the list that every peer check reads.
  Status SetTrust(const CertPool& pool);
  // VerifyChain checks a peer chain (leaf first; `leafDER` is the leaf as received) against the
  // trusted authorities at the current time; GnuTLS's verification status lands in `status`.
  // Any thread.
  int VerifyChain(const gnutls_x509_crt_t* chain, unsigned n, const gnutls_datum_t& leafDER,
                  unsigned* status) const;

private:
  struct Anchors;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::unique_ptr<Anchors> anchors_;
  size_t trusted_ = 0;
  bool hasKeyPair_ = false;
};

// TLSSession owns one gnutls_session_t configured for QUIC.
class TLSSession {
public:
  TLSSession() = default;
  ~TLSSession();
  TLSSession(const TLSSession&) = delete;
  TLSSession& operator=(const TLSSession&) = delete;

  // Init configures the session for `ctx->cfg`; `ctx` must outlive the session.
  Status Init(SessionContext* ctx);
  gnutls_session_t Native() const { return session_; }
  // Fills ctx->facts once the handshake has completed.
  void CollectFacts(SessionContext* ctx) const;

private:
  gnutls_session_t session_ = nullptr;
};

} // namespace kestal::quic
