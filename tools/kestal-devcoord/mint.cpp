/*
 * Mints P-256 key pairs with X.509 certificates and returns both as PEM text, keeping nothing
 * between calls. Both entry points generate a key, have a shared helper fill in the common fields,
 * then set the issuer, add extensions, sign with SHA-256 and encode. The CA signs itself, while a
 * leaf is signed with the key parsed back from the CA's PEM. Failed checks throw
 * std::runtime_error, and the smart pointers release the OpenSSL objects during unwinding.
 */
#include "mint.h"

#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace kestal::devcoord {

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

void check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("mint: ") + what);
  }
}

// The pointer from BIO_get_mem_data refers to memory the BIO still owns, so the text is copied out
// before the BIO is freed.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

Minted encode(X509* cert, EVP_PKEY* key) {
  Bio c(BIO_new(BIO_s_mem()), BIO_free);
  Bio k(BIO_new(BIO_s_mem()), BIO_free);
  check(PEM_write_bio_X509(c.get(), cert) == 1, "write cert");
  // The null cipher means the private key is written as unencrypted PEM.
  check(PEM_write_bio_PrivateKey(k.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write key");
  return {bioText(c.get()), bioText(k.get())};
}

// X509_add_ext stores its own copy, so the extension built here is still ours to free. The
// subject's public key must already be set, because "hash" is computed from it.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert newCert(EVP_PKEY* key, const std::string& cn, long seconds) {
  Cert cert(X509_new(), X509_free);
  // The field is zero-based: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit (0xFF becomes 0x7F) keeps the serial within 16 DER octets, with no
  // leading zero byte.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour back tolerates peers with slow clocks; a 24-hour leaf thus spans 25 hours.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), seconds);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

} // namespace

Minted MintCA(const std::string& commonName, int days) {
  PKey key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "key");
  Cert cert = newCert(key.get(), commonName, static_cast<long>(days) * 86400);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  addExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExt(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  // The signature covers the issuer and extensions, so it must come after them.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");
  return encode(cert.get(), key.get());
}

Minted MintLeaf(const Minted& ca, const std::string& commonName, int hours,
                const std::vector<std::string>& dnsNames,
                const std::vector<std::string>& ipAddresses) {
  Bio cb(BIO_new_mem_buf(ca.certPem.data(), static_cast<int>(ca.certPem.size())), BIO_free);
  Bio kb(BIO_new_mem_buf(ca.keyPem.data(), static_cast<int>(ca.keyPem.size())), BIO_free);
  Cert caCert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
  PKey caKey(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  check(caCert && caKey, "read CA");
  PKey key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "key");
  Cert cert = newCert(key.get(), commonName, static_cast<long>(hours) * 3600);
  // Verifiers find the issuer by name, so this must match the CA's subject exactly.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get()));
  addExt(cert.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExt(cert.get(), caCert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  addExt(cert.get(), caCert.get(), NID_ext_key_usage, "serverAuth,clientAuth");
  std::string san;
  for (const auto& d : dnsNames) {
    san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  }
  for (const auto& ip : ipAddresses) {
    san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  }
  if (!san.empty()) {
    addExt(cert.get(), caCert.get(), NID_subject_alt_name, san);
  }
  check(X509_sign(cert.get(), caKey.get(), EVP_sha256()) > 0, "sign");
  return encode(cert.get(), key.get());
}

} // namespace kestal::devcoord
