/*
 * Checks the cryptographic parts of certificate issuance by reading their output back with OpenSSL
 * or Boost.JSON. It covers base64url text, ES256 request signatures, key storage as PEM, the
 * TLS-ALPN challenge certificate and certificate requests. Tests that need a key generate a fresh
 * P-256 one, so they verify signatures and structure instead of comparing fixed bytes.
 */
#include "mgmt/acme_crypto.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

namespace kestal::mgmt {
namespace {

// Reverses Base64URL: maps the URL alphabet back to the standard one and restores the padding that
// EVP_DecodeBlock needs.
std::string unBase64URL(std::string s) {
  for (char& c : s) {
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  while (s.size() % 4 != 0) {
    s += '=';
  }
  std::string out(s.size(), '\0');
  int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  // EVP_DecodeBlock counts padding as decoded zero bytes. "Zg" becomes "Zg==" and decodes to 3
  // bytes; taking off the two padding signs leaves 1.
  out.resize(static_cast<std::size_t>(n) - std::count(s.begin(), s.end(), '='));
  return out;
}

TEST(ACMECrypto, Base64URLHasNoPaddingAndTheURLAlphabet) {
  EXPECT_EQ(Base64URL(""), "");
  EXPECT_EQ(Base64URL("f"), "Zg");
  EXPECT_EQ(Base64URL("fo"), "Zm8");
  EXPECT_EQ(Base64URL("foo"), "Zm9v");
  // These bytes split into the 6-bit values 62, 63, 62, 63, the two places where the URL alphabet
  // differs from the standard one.
  EXPECT_EQ(Base64URL("\xfb\xff\xbf"), "-_-_");
}

// The signature is r||s and verifies against the key, over "<protected>.<payload>".
TEST(ACMECrypto, JWSSignatureVerifiesAsES256) {
  auto key = GenerateP256Key();
  ASSERT_TRUE(key);
  auto jws = SignJWS(key->get(), R"({"alg":"ES256","nonce":"n","url":"https://a/b"})", "{}");
  ASSERT_TRUE(jws);
  auto obj = boost::json::parse(*jws).as_object();
  const std::string prot(obj["protected"].as_string());
  const std::string payload(obj["payload"].as_string());
  const std::string sig = unBase64URL(std::string(obj["signature"].as_string()));
  // r and s take 32 bytes each; the code below relies on this length.
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_EQ(unBase64URL(payload), "{}");

  ECDSA_SIG* es = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes ownership of both numbers, so ECDSA_SIG_free releases them too.
  ECDSA_SIG_set0(es, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // EVP_DigestVerify expects a DER signature, while the JWS carries the raw pair, so it is
  // converted first.
  int derLen = i2d_ECDSA_SIG(es, &der);
  const std::string input = prot + "." + payload;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key->get());
  EXPECT_EQ(EVP_DigestVerify(md, der, static_cast<std::size_t>(derLen),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()),
            1);
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  ECDSA_SIG_free(es);

  // The key survives a PEM round trip with the same thumbprint.
  auto pem = PrivateKeyPEM(key->get());
  ASSERT_TRUE(pem);
  auto back = ParsePrivateKeyPEM(*pem);
  ASSERT_TRUE(back);
  EXPECT_EQ(*JWKThumbprint(back->get()), *JWKThumbprint(key->get()));
  // A SHA-256 digest has 256 bits; at 6 bits a character without padding, that makes 43
  // characters.
  EXPECT_EQ(JWKThumbprint(key->get())->size(), 43u);
}

TEST(ACMECrypto, TLSALPNCertificateCarriesTheCriticalDigest) {
  auto pair = TLSALPNChallengeCert("relay.test", "token.thumb");
  ASSERT_TRUE(pair);
  X509* x = pair->leaf.Native();
  EXPECT_TRUE(CertMatchesHost(pair->leaf, "relay.test"));
  EXPECT_FALSE(CertMatchesHost(pair->leaf, "other.test"));
  // The 1 makes OpenSSL accept the dotted number form alone, not names.
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  int idx = X509_get_ext_by_OBJ(x, oid, -1);
  ASN1_OBJECT_free(oid);
  ASSERT_GE(idx, 0);
  X509_EXTENSION* ext = X509_get_ext(x, idx);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(ext);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // 11 is the length of "token.thumb" without the terminating zero.
  SHA256(reinterpret_cast<const unsigned char*>("token.thumb"), 11, digest);
  // The extension value is itself DER: tag 4 for an octet string, length 0x20 for 32, then the
  // digest.
  std::string want = std::string("\x04\x20", 2) + std::string(reinterpret_cast<char*>(digest), 32);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                        static_cast<std::size_t>(ASN1_STRING_length(v))),
            want);
  EXPECT_EQ(X509_check_private_key(x, pair->key.get()), 1);
}

TEST(ACMECrypto, CSRNamesEveryHostAndIsSigned) {
  auto key = GenerateP256Key();
  ASSERT_TRUE(key);
  auto der = CreateCSR(key->get(), {"relay.test", "www.relay.test"});
  ASSERT_TRUE(der);
  // d2i_X509_REQ advances the pointer it is given, so it gets a separate variable.
  const unsigned char* p = der->data();
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size()));
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(X509_REQ_verify(req, key->get()), 1);
  // Returns a new stack that the caller owns, hence the pop_free below.
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  auto* names =
      static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 2);
  auto name = [&](int i) {
    const ASN1_IA5STRING* s = sk_GENERAL_NAME_value(names, i)->d.dNSName;
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<std::size_t>(ASN1_STRING_length(s)));
  };
  EXPECT_EQ(name(0), "relay.test");
  EXPECT_EQ(name(1), "www.relay.test");
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(req);
  // A request without hosts is refused.
  EXPECT_FALSE(CreateCSR(key->get(), {}));
}

} // namespace
} // namespace kestal::mgmt
