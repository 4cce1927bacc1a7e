#include "fixtures/test_certs.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace kestal::testing {
namespace {

X509* parse(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return c;
}

// The fixture's leaves must verify against their CA and not against a foreign one.
TEST(TestCertsTest, LeafVerifiesOnlyAgainstItsCA) {
  TestCA ca("Mesh CA");
  TestCA other("Other CA");
  TestCert leaf = ca.Issue("agent-1", {.dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1"}});
  auto verify = [&](const TestCA& root) {
    X509_STORE* store = X509_STORE_new();
    X509* rootCert = parse(root.CertPem());
    X509_STORE_add_cert(store, rootCert);
    X509* leafCert = parse(leaf.certPem);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leafCert, nullptr);
    int ok = X509_verify_cert(ctx);
    X509_STORE_CTX_free(ctx);
    X509_free(leafCert);
    X509_free(rootCert);
    X509_STORE_free(store);
    return ok == 1;
  };
  EXPECT_TRUE(verify(ca));
  EXPECT_FALSE(verify(other));
  EXPECT_NE(leaf.keyPem.find("PRIVATE KEY"), std::string::npos);
}

} // namespace
} // namespace kestal::testing
