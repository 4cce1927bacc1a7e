/*
 * Produces the cryptographic material for ACME on top of OpenSSL: P-256 keys, the JWK and its
 * thumbprint, signed JWS requests, certificate requests and the self-signed certificate that
 * answers a TLS-ALPN challenge. Public key coordinates pass through JWKJSON into JWKThumbprint,
 * and signatures and digests become text through Base64URL. Certificate requests and challenge
 * certificates share one builder for their DNS names and are signed last, once their contents are
 * complete. The functions keep no state between calls and report failure as an Error that carries
 * OpenSSL's own text when there is some.
 */
#include "mgmt/acme_crypto.h"

#include <ctime>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kestal::mgmt {

namespace {

template <class T, void (*F)(T*)> struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using MDCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using OctetPtr =
    std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using ObjPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;

// The separator is added only when OpenSSL has something to say, so a failure without queued
// detail reads just "jwk: public key is not P-256".
std::unexpected<Error> sslFail(std::string_view what) {
  std::string detail = pki::OpenSSLError();
  if (detail.empty()) {
    return Fail(std::string(what));
  }
  return Fail(std::string(what) + ": " + detail);
}

// Returns one affine coordinate as base64url of exactly 32 big-endian bytes. BN_bn2binpad pads on
// the left, so a coordinate that needs only 31 bytes gets a leading zero and still encodes to 43
// characters; a value too large for 32 bytes is an error.
Result<std::string> coordinate(EVP_PKEY* key, const char* param) {
  // Must start as null: OpenSSL then allocates the BIGNUM, and the caller has to free it.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, param, &raw) != 1) {
    return sslFail("jwk: read public key");
  }
  BNPtr bn(raw);
  unsigned char buf[32];
  if (BN_bn2binpad(bn.get(), buf, sizeof buf) != sizeof buf) {
    return sslFail("jwk: public key is not P-256");
  }
  return Base64URL(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

// The result is 32 raw bytes, not hex, and may contain zero bytes, hence the explicit length.
std::string sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

// sanExtension builds a subjectAltName extension with the DNS names.
Result<ExtPtr> sanExtension(const std::vector<std::string>& names) {
  GENERAL_NAMES* gens = sk_GENERAL_NAME_new_null();
  if (gens == nullptr) {
    return sslFail("san");
  }
  for (const std::string& n : names) {
    GENERAL_NAME* gen = GENERAL_NAME_new();
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    // Until the value is attached, gen and ia5 are separate allocations and are freed one by one;
    // the OpenSSL free functions accept null, so it doesn't matter which of them failed.
    if (gen == nullptr || ia5 == nullptr ||
        ASN1_STRING_set(ia5, n.data(), static_cast<int>(n.size())) != 1) {
      GENERAL_NAME_free(gen);
      ASN1_IA5STRING_free(ia5);
      GENERAL_NAMES_free(gens);
      return sslFail("san");
    }
    // Ownership moves here: gen takes ia5, then the stack takes gen, so a single
    // GENERAL_NAMES_free releases all of it.
    GENERAL_NAME_set0_value(gen, GEN_DNS, ia5);
    sk_GENERAL_NAME_push(gens, gen);
  }
  // The 0 marks the extension as not critical. The names are encoded into the extension, which is
  // why the list can be freed straight afterwards.
  X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, gens);
  GENERAL_NAMES_free(gens);
  if (ext == nullptr) {
    return sslFail("san");
  }
  return ExtPtr(ext);
}

// A null or unreadable time yields the epoch instead of an error.
std::chrono::system_clock::time_point asn1Time(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    return {};
  }
  // timegm reads the fields as UTC; mktime would shift the result by the local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

} // namespace

// Unpadded base64 with the URL alphabet: n bytes give 4 characters per full group of three, plus 2
// or 3 for a remainder of one or two bytes. 32 bytes become 43 characters, 64 become 86, and empty
// input stays empty.
std::string Base64URL(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Without the unsigned cast, bytes from 0x80 up could be sign-extended where char is signed and
  // spill into the neighbouring bits.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // A single byte fills two characters, with the missing low bits zero: 0xff gives v = 0xff0000,
  // indexes 63 and 48, so "_w".
  if (data.size() - i == 1) {
    unsigned v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (data.size() - i == 2) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::shared_ptr<EVP_PKEY>> GenerateP256Key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) {
    return sslFail("generate key");
  }
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// The null cipher means the PEM is written unencrypted, so the returned string is the bare private
// key.
Result<std::string> PrivateKeyPEM(EVP_PKEY* key) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return sslFail("encode private key");
  }
  char* data = nullptr;
  // data points into the BIO's own buffer, so it has to be copied before bio is released on
  // return.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Result<std::shared_ptr<EVP_PKEY>> ParsePrivateKeyPEM(std::string_view pem) {
  BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (key == nullptr) {
    return sslFail("parse private key");
  }
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// The members stand in alphabetical order without whitespace because JWKThumbprint hashes this
// exact text; reordering or reformatting it would change the account's thumbprint.
Result<std::string> JWKJSON(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC || EVP_PKEY_get_bits(key) != 256) {
    return Fail("jwk: key is not ECDSA P-256");
  }
  Result<std::string> x = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X);
  if (!x) {
    return x;
  }
  Result<std::string> y = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!y) {
    return y;
  }
  return R"({"crv":"P-256","kty":"EC","x":")" + *x + R"(","y":")" + *y + R"("})";
}

Result<std::string> JWKThumbprint(EVP_PKEY* key) {
  Result<std::string> jwk = JWKJSON(key);
  if (!jwk) {
    return jwk;
  }
  return Base64URL(sha256(*jwk));
}

// Signs the encoded text "protected.payload", not the raw JSON. An empty payload encodes to
// nothing, so the signed input then ends in the dot and the payload member is "".
Result<std::string> SignJWS(EVP_PKEY* key, std::string_view protectedJSON,
                            std::string_view payload) {
  const std::string prot = Base64URL(protectedJSON);
  const std::string body = Base64URL(payload);
  const std::string input = prot + "." + body;

  MDCtxPtr md(EVP_MD_CTX_new());
  std::size_t derLen = 0;
  // With a null output buffer, EVP_DigestSign only reports the largest possible signature size.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &derLen,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return sslFail("jws: sign");
  }
  std::vector<unsigned char> der(derLen);
  // This call overwrites derLen with the real length, which can be shorter than the buffer because
  // DER integers vary in size; the decoding below therefore uses derLen, not der.size().
  if (EVP_DigestSign(md.get(), der.data(), &derLen,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return sslFail("jws: sign");
  }
  // JWS wants the fixed-width r||s form, not the DER sequence OpenSSL produces.
  const unsigned char* p = der.data();
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)));
  if (!sig) {
    return sslFail("jws: decode signature");
  }
  unsigned char raw[64];
  // Each half is left-padded to 32 bytes, so a short r can't shift s out of its place at offset
  // 32.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw + 32, 32) != 32) {
    return sslFail("jws: encode signature");
  }
  const std::string signature =
      Base64URL(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  // No JSON escaping is needed, as base64url text never contains quotes or backslashes.
  return R"({"protected":")" + prot + R"(","payload":")" + body + R"(","signature":")" + signature +
         R"("})";
}

// Returns a DER request that carries each name as a subjectAltName, including the first. An empty
// list is refused up front, since the subject is taken from names.front().
Result<pki::Bytes> CreateCSR(EVP_PKEY* key, const std::vector<std::string>& names) {
  if (names.empty()) {
    return Fail("csr: no names");
  }
  ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) {
    return sslFail("csr");
  }
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  // X.509 limits a common name to 64 characters. A longer first name leaves the subject empty and
  // appears only among the alternative names.
  if (names.front().size() <= 64 &&
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(names.front().data()),
                                 static_cast<int>(names.front().size()), -1, 0) != 1) {
    return sslFail("csr: subject");
  }
  Result<ExtPtr> san = sanExtension(names);
  if (!san) {
    return std::unexpected(san.error());
  }
  // The stack only borrows the extension: sk_X509_EXTENSION_free drops the stack but not its
  // element, which san still owns. Using pop_free here would free it twice.
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  sk_X509_EXTENSION_push(exts, san->get());
  int added = X509_REQ_add_extensions(req.get(), exts);
  sk_X509_EXTENSION_free(exts);
  // The signature covers the extensions and public key, so both must be set first. X509_REQ_sign
  // returns the signature size, hence the test against 0 rather than 1.
  if (added != 1 || X509_REQ_set_pubkey(req.get(), key) != 1 ||
      X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
    return sslFail("csr: sign");
  }
  int len = i2d_X509_REQ(req.get(), nullptr);
  if (len <= 0) {
    return sslFail("csr: encode");
  }
  pki::Bytes der(static_cast<std::size_t>(len));
  // i2d advances the pointer it is given, so it gets a scratch copy.
  unsigned char* out = der.data();
  i2d_X509_REQ(req.get(), &out);
  return der;
}

// Builds the certificate around a fresh key on each call, independent of the account key; the
// account enters only through keyAuthorization, whose digest goes into the certificate.
Result<pki::KeyPair> TLSALPNChallengeCert(const std::string& domain,
                                          const std::string& keyAuthorization) {
  Result<std::shared_ptr<EVP_PKEY>> key = GenerateP256Key();
  if (!key) {
    return std::unexpected(key.error());
  }
  X509Ptr cert(X509_new());
  // Version fields count from zero, so 2 means X.509 v3, the version that allows extensions.
  if (!cert || X509_set_version(cert.get(), 2) != 1) {
    return sslFail("challenge cert");
  }
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) {
    return sslFail("challenge cert: serial");
  }
  // Clearing the top bit keeps the serial within 16 DER bytes, as a first byte of 0x80 or more
  // would need an extra zero in front to stay positive.
  serial[0] &= 0x7f;
  BNPtr sn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!sn || BN_to_ASN1_INTEGER(sn.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return sslFail("challenge cert: serial");
  }
  // Starting an hour in the past lets a peer with a slightly slow clock accept the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("ACME challenge"), -1, -1, 0);
  // Issuer equals subject because the certificate is signed with its own key.
  X509_set_issuer_name(cert.get(), name);
  if (X509_set_pubkey(cert.get(), key->get()) != 1) {
    return sslFail("challenge cert");
  }

  Result<ExtPtr> san = sanExtension({domain});
  if (!san) {
    return std::unexpected(san.error());
  }
  X509_add_ext(cert.get(), san->get(), -1);

  // id-pe-acmeIdentifier: its extnValue is the DER OCTET STRING of the 32-byte digest.
  const std::string digest = sha256(keyAuthorization);
  // Tag 0x04 and length 0x20 (32) precede the digest, 34 bytes in all. This inner OCTET STRING is
  // then wrapped by the extension's own one, so both layers are needed.
  std::string inner = std::string("\x04\x20", 2) + digest;
  OctetPtr value(ASN1_OCTET_STRING_new());
  ObjPtr oid(OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1));
  if (!value || !oid ||
      ASN1_OCTET_STRING_set(value.get(), reinterpret_cast<const unsigned char*>(inner.data()),
                            static_cast<int>(inner.size())) != 1) {
    return sslFail("challenge cert: acme identifier");
  }
  // The 1 marks the extension critical, as the TLS-ALPN challenge requires.
  ExtPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, value.get()));
  if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) {
    return sslFail("challenge cert: acme identifier");
  }
  if (X509_sign(cert.get(), key->get(), EVP_sha256()) <= 0) {
    return sslFail("challenge cert: sign");
  }
  int len = i2d_X509(cert.get(), nullptr);
  // A negative length is mapped to 0 before the cast, which would otherwise turn it into a huge
  // allocation; the error itself is reported below.
  pki::Bytes der(static_cast<std::size_t>(len > 0 ? len : 0));
  unsigned char* out = der.data();
  if (len <= 0 || i2d_X509(cert.get(), &out) != len) {
    return sslFail("challenge cert: encode");
  }
  Result<pki::Certificate> parsed = pki::ParseCertificate(der);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  pki::KeyPair pair;
  pair.leaf = *parsed;
  pair.key = *key;
  return pair;
}

std::chrono::system_clock::time_point NotBefore(const pki::Certificate& cert) {
  return asn1Time(X509_get0_notBefore(cert.Native()));
}

// X509_check_host returns 0 for a mismatch and a negative value for an error, so comparing with 1
// makes both count as no match, as does a certificate without a native handle.
bool CertMatchesHost(const pki::Certificate& cert, const std::string& host) {
  return cert.Native() != nullptr &&
         X509_check_host(cert.Native(), host.data(), host.size(), 0, nullptr) == 1;
}

} // namespace kestal::mgmt
