/*
 * Turns a key and a few options into the PEM text of one certificate that is its own issuer. The
 * steps depend on their order: the public key must be set before the extensions, because the
 * hashed SKI is computed from it, and signing comes last because the signature covers every other
 * field. A failed extension or signature throws.
 */
#pragma once

// Builds self-signed certificates with a chosen key, validity and Subject Key Identifier, for
// cases the shared test CA cannot express (re-issued CA, equal expiry, no SKI).

#include <chrono>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <string>

namespace kestal::testing {

struct MadeKey {
  // Copies share one key. Passing the same MadeKey to two calls gives two certificates with equal
  // public keys, and so equal SKIs.
  std::shared_ptr<EVP_PKEY> key{EVP_EC_gen("P-256"), EVP_PKEY_free};
};

struct SelfSignedOptions {
  std::string commonName = "Mesh CA";
  std::chrono::seconds notBefore{-3600}; // from now
  std::chrono::seconds notAfter{86400};  // from now
  bool withSKI = true;                   // hash-derived SKI of the public key
  long serial = 1;
};

inline std::string MakeSelfSignedPEM(const MadeKey& key, const SelfSignedOptions& o = {}) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // The encoded version counts from zero: 2 means v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), o.serial);
  // Offsets are added to the clock at this call, so certificates built in different seconds differ
  // even with equal options.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(o.notBefore.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(o.notAfter.count()));
  X509_set_pubkey(cert.get(), key.key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(o.commonName.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) {
      throw std::runtime_error("extension");
    }
    // X509_add_ext stores a copy, so ext is still ours to free.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, "critical,CA:TRUE");
  if (o.withSKI) {
    add(NID_subject_key_identifier, "hash");
  }
  if (X509_sign(cert.get(), key.key.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("sign");
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

} // namespace kestal::testing
