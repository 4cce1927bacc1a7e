/*
 * Builds the TLS context of a management server step by step. NewServerTLS creates it with its
 * protocol floor and ALPN choice, SetClientCA optionally adds client certificate checks, and
 * LoadKeyPair installs the server's own identity, at start and again on a reload. OpenSSL keeps
 * its errors in a per-thread queue, so parsing and loading failures clear it here, lest a later
 * call report a stale entry.
 */
#include "mgmt/tls_config.h"

#include "pki/file_util.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kestal::mgmt {

namespace {

// opensslError drains the thread's OpenSSL error queue into one text.
std::string opensslError() {
  std::string out;
  // ERR_get_error removes the oldest entry and returns 0 once the queue is empty, so several
  // errors come out in order, joined by "; ".
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) {
      out += "; ";
    }
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

int selectALPN(SSL* /*ssl*/, const unsigned char** out, unsigned char* outlen,
               const unsigned char* in, unsigned int inlen, void* arg) {
  // Both lists are in wire form, a length byte followed by the name. "http/1.1" is the byte 8 and
  // 8 characters, so a list with only that entry ends when `i` reaches 9.
  const auto* wire = static_cast<const std::string*>(arg);
  // Server preference: walk our list and take the first protocol the client also offers.
  for (std::size_t i = 0; i < wire->size();) {
    auto len = static_cast<unsigned char>((*wire)[i]);
    const auto* ours = reinterpret_cast<const unsigned char*>(wire->data() + i + 1);
    for (unsigned int j = 0; j < inlen;) {
      unsigned char clen = in[j];
      // A length that runs past the client's list ends the scan: with `inlen` 9 and `j` 0, a
      // length of 8 just fits and 9 does not.
      if (j + 1 + clen > inlen) {
        break;
      }
      // On a match the result points into the client's list, which OpenSSL permits, so nothing has
      // to be kept alive for it.
      if (clen == len && std::equal(ours, ours + len, in + j + 1)) {
        *out = in + j + 1;
        *outlen = clen;
        return SSL_TLSEXT_ERR_OK;
      }
      j += 1 + clen;
    }
    i += 1 + len;
  }
  // Ends the handshake when no protocol is shared. OpenSSL calls this function only for clients
  // that send an ALPN list, so one that sends none is not refused here.
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

} // namespace

Result<std::shared_ptr<ServerTLS>> NewServerTLS(const std::vector<std::string>& alpn) {
  auto tls = std::make_shared<ServerTLS>();
  SSL_CTX* ctx = tls->ctx.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return Fail("tls: set minimum version: " + opensslError());
  }
  for (const std::string& p : alpn) {
    // The wire form has a single length byte, so 255 is the longest name; 256 would be stored as
    // 0.
    if (p.empty() || p.size() > 255) {
      return Fail("tls: invalid application protocol");
    }
    tls->alpnWire.push_back(static_cast<char>(p.size()));
    tls->alpnWire += p;
  }
  if (!tls->alpnWire.empty()) {
    // The context keeps this pointer, so `alpnWire` must stay at its address as long as the
    // context is used. ServerTLS cannot be copied and lives behind a shared_ptr, which ensures
    // that. With an empty list no callback is set and no protocol is negotiated.
    SSL_CTX_set_alpn_select_cb(ctx, selectALPN, &tls->alpnWire);
  }
  return tls;
}

Status SetClientCA(ServerTLS& tls, const std::string& caCertFile) {
  Result<std::string> pem = pki::ReadFile(caCertFile);
  if (!pem) {
    return FailWrap("read ca cert", pem.error());
  }
  // Take every CERTIFICATE block that parses; other blocks and broken certificates are
  // skipped rather than failing the whole file.
  std::vector<std::unique_ptr<X509, X509Free>> certs;
  // The BIO reads from the string's memory without copying it, so `pem` must outlive it.
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (bio == nullptr) {
    return Fail("invalid ca cert");
  }
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Each successful read allocates three buffers, which are released at the end of the round.
    // Reaching the end of the text also counts as a failed read and leaves an error in the queue,
    // hence the clearing after the loop.
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
      break;
    }
    if (std::string_view(name) == "CERTIFICATE") {
      const unsigned char* p = data;
      X509* x = d2i_X509(nullptr, &p, len);
      // d2i_X509 moves `p` past what it parsed, so this also rejects a block with extra bytes
      // behind the certificate.
      if (x != nullptr && p == data + len) {
        certs.emplace_back(x);
      } else {
        X509_free(x);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();
  if (certs.empty()) {
    return Fail("invalid ca cert");
  }

  SSL_CTX* ctx = tls.ctx.native_handle();
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  for (const auto& c : certs) {
    // The store takes its own reference, so `certs` can release its certificates on return.
    if (X509_STORE_add_cert(store, c.get()) != 1) {
      // A duplicate certificate in the file is harmless.
      ERR_clear_error();
    }
    if (names != nullptr) {
      // The list owns its names, so each is a copy. The server sends them to clients as a hint
      // which issuers it accepts.
      if (X509_NAME* n = X509_NAME_dup(X509_get_subject_name(c.get())); n != nullptr) {
        sk_X509_NAME_push(names, n);
      }
    }
  }
  if (names != nullptr) {
    // The context takes ownership of the list, so it must not be freed here.
    SSL_CTX_set_client_CA_list(ctx, names);
  }
  // A presented certificate must be valid for client authentication; none at all is fine.
  SSL_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return {};
}

Status LoadKeyPair(ServerTLS& tls, const std::string& certFile, const std::string& keyFile) {
  Result<std::string> certPem = pki::ReadFile(certFile);
  if (!certPem) {
    return Fail(certPem.error());
  }
  Result<std::string> keyPem = pki::ReadFile(keyFile);
  if (!keyPem) {
    return Fail(keyPem.error());
  }
  // Both files have been read by now, so an unreadable one leaves the context untouched. From here
  // on it is changed in place, and a bad key leaves the new chain installed.
  boost::system::error_code ec;
  tls.ctx.use_certificate_chain(boost::asio::buffer(*certPem), ec);
  if (ec) {
    ERR_clear_error();
    return Fail("tls: failed to load certificate chain from " + certFile + ": " + ec.message());
  }
  // The chain must go in first: OpenSSL compares a key with the certificate already present, so on
  // a reload the new key would be held against the old certificate.
  tls.ctx.use_private_key(boost::asio::buffer(*keyPem), boost::asio::ssl::context::pem, ec);
  if (ec) {
    ERR_clear_error();
    return Fail("tls: failed to load private key from " + keyFile + ": " + ec.message());
  }
  if (SSL_CTX_check_private_key(tls.ctx.native_handle()) != 1) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }
  return {};
}

} // namespace kestal::mgmt
