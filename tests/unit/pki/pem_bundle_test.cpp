/*
 * Checks the trust bundle code from the bottom up: parsing PEM text into distinct certificates,
 * merging two bundles, asking whether one covers another, and updating a bundle file on disk. One
 * identity rule runs through all of it: certificates with the same SKI are the same, and without
 * an SKI the whole DER encoding decides. Keys are therefore reused across calls when a re-issue is
 * wanted and made anew when it is not. Results are mostly compared as DER, so that surrounding
 * text does not matter.
 */
#include "fixtures/test_certs.h"
#include "pki/file_util.h"
#include "pki/pem_bundle.h"
#include "unit/pki/cert_maker.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kestal::pki {
namespace {

using kestal::testing::MadeKey;
using kestal::testing::MakeSelfSignedPEM;
using kestal::testing::SelfSignedOptions;
using kestal::testing::TempDir;
using std::chrono::hours;

std::string readAll(const std::filesystem::path& p) {
  return ReadFile(p).value();
}

// Keeps the parser's order and its deduplication, so comparing two results checks order as well as
// content.
std::vector<Bytes> ders(std::string_view pem) {
  std::vector<Bytes> out;
  auto certs = ParsePEMCertificates(pem);
  for (const auto& c : certs.value()) {
    out.push_back(c.DER());
  }
  return out;
}

// For text that holds at least one certificate; the first one is taken.
Bytes derOf(const std::string& pem) {
  auto certs = ParsePEMCertificates(pem);
  return certs.value().at(0).DER();
}

TEST(ParsePEMCertificates, EmptyInputIsEmptyList) {
  auto certs = ParsePEMCertificates("");
  ASSERT_TRUE(certs.has_value());
  EXPECT_TRUE(certs->empty());
}

TEST(ParsePEMCertificates, DeduplicatesAndSkipsOtherBlocksAndText) {
  kestal::testing::TestCA ca("Mesh CA");
  kestal::testing::TestCA other("Other CA");
  // Four blocks of interest: three certificates, one of them repeated, and a private key. Two
  // remain, in the order of their first appearance.
  std::string text = "leading words\n" + ca.CertPem() + ca.KeyPem() + "between\n" +
                     other.CertPem() + ca.CertPem() + "trailing";
  auto certs = ParsePEMCertificates(text);
  ASSERT_TRUE(certs.has_value()) << certs.error().Message();
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ((*certs)[0].CommonName(), "Mesh CA");
  EXPECT_EQ((*certs)[1].CommonName(), "Other CA");
}

TEST(ParsePEMCertificates, SameSKIWithNewValidityCountsAsSameCertificate) {
  MadeKey key;
  std::string first = MakeSelfSignedPEM(key, {.notAfter = hours(24), .serial = 1});
  std::string reissued = MakeSelfSignedPEM(key, {.notAfter = hours(48), .serial = 2});
  // Guards the test itself: if both encodings were equal, comparing DER alone would also give one
  // certificate.
  ASSERT_NE(derOf(first), derOf(reissued));
  auto certs = ParsePEMCertificates(first + reissued).value();
  ASSERT_EQ(certs.size(), 1u);
  // The first occurrence is kept, although the second one expires later.
  EXPECT_EQ(certs[0].DER(), derOf(first));
}

TEST(ParsePEMCertificates, WithoutSKITheWholeEncodingIsTheIdentity) {
  MadeKey key;
  // Same key, other serial: without an SKI these count as two. The third entry reuses the string a
  // because an ECDSA signature is randomised, so building it again would give other bytes and a
  // third identity.
  std::string a = MakeSelfSignedPEM(key, {.withSKI = false, .serial = 1});
  std::string b = MakeSelfSignedPEM(key, {.withSKI = false, .serial = 2});
  EXPECT_EQ(ParsePEMCertificates(a + b + a).value().size(), 2u);
}

TEST(ParsePEMCertificates, CorruptCertificateBlockFails) {
  // Valid base64, but not a certificate.
  std::string bad = EncodePEM("CERTIFICATE", Bytes{0x30, 0x03, 0x02, 0x01, 0x01});
  // A broken CERTIFICATE block fails the whole parse, whereas blocks of other types are skipped.
  auto certs = ParsePEMCertificates(bad);
  ASSERT_FALSE(certs.has_value());
  EXPECT_TRUE(certs.error().Message().starts_with("parse certificate: "))
      << certs.error().Message();
}

TEST(MergePEMBundles, RotationPairAddsOnlyTheNewCAAndSortsByExpiry) {
  MadeKey oldKey, newKey;
  std::string oldCA = MakeSelfSignedPEM(oldKey, {.commonName = "old", .notAfter = hours(100)});
  std::string newCA = MakeSelfSignedPEM(newKey, {.commonName = "new", .notAfter = hours(50)});
  // The old CA is on both sides and must appear once. The new one expires after 50 hours against
  // 100, so it has to come out first even though it arrives second; plain appending would fail the
  // checks below.
  auto merged = MergePEMBundles(oldCA, newCA + "\n" + oldCA);
  ASSERT_TRUE(merged.has_value()) << merged.error().Message();
  auto certs = ParsePEMCertificates(*merged).value();
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(certs[0].CommonName(), "new"); // earliest expiry first
  EXPECT_EQ(certs[1].CommonName(), "old");
  // Output is plain concatenated standard blocks.
  EXPECT_EQ(*merged,
            EncodePEM("CERTIFICATE", certs[0].DER()) + EncodePEM("CERTIFICATE", certs[1].DER()));
}

TEST(MergePEMBundles, ExistingWinsOverNewWithSameKey) {
  MadeKey key;
  std::string existing = MakeSelfSignedPEM(key, {.notAfter = hours(24), .serial = 1});
  // The re-issue lives 99 hours against 24 and still loses: merging does not refresh a certificate
  // whose SKI is already present.
  std::string reissued = MakeSelfSignedPEM(key, {.notAfter = hours(99), .serial = 2});
  auto merged = MergePEMBundles(existing, reissued).value();
  EXPECT_EQ(ders(merged), std::vector<Bytes>{derOf(existing)});
}

TEST(MergePEMBundles, EqualExpiryOrdersByDERBytes) {
  MadeKey k1, k2, k3;
  // Whole seconds so that all three share one not-after time.
  auto notAfter = std::chrono::seconds(90000);
  std::vector<std::string> pems = {
      MakeSelfSignedPEM(k1, {.commonName = "a", .notAfter = notAfter}),
      MakeSelfSignedPEM(k2, {.commonName = "b", .notAfter = notAfter}),
      MakeSelfSignedPEM(k3, {.commonName = "c", .notAfter = notAfter})};
  std::vector<Bytes> expected;
  for (const auto& p : pems) {
    expected.push_back(derOf(p));
  }
  auto certs = ParsePEMCertificates(pems[0] + pems[1] + pems[2]).value();
  // Each certificate reads the clock for itself. They are built in order and the parser keeps that
  // order, so if the first and last expiry agree, the middle one agrees too.
  if (certs[0].NotAfter() != certs[2].NotAfter()) {
    GTEST_SKIP() << "clock crossed a second while building the certificates";
  }
  std::sort(expected.begin(), expected.end());
  // The inputs are shuffled and split over both sides, so the expected order can only come from
  // sorting.
  EXPECT_EQ(ders(MergePEMBundles(pems[2] + pems[0], pems[1]).value()), expected);
}

TEST(MergePEMBundles, ErrorsNameTheFailingSide) {
  std::string bad = EncodePEM("CERTIFICATE", Bytes{0x01, 0x02});
  kestal::testing::TestCA ca;
  auto e1 = MergePEMBundles(bad, ca.CertPem());
  ASSERT_FALSE(e1.has_value());
  EXPECT_TRUE(e1.error().Message().starts_with("parse existing: parse certificate: "));
  auto e2 = MergePEMBundles(ca.CertPem(), bad);
  ASSERT_FALSE(e2.has_value());
  EXPECT_TRUE(e2.error().Message().starts_with("parse new: parse certificate: "));
  // Two empty bundles merge into an empty one; that is not an error.
  EXPECT_EQ(MergePEMBundles("", "").value(), "");
}

TEST(BundleContainsAllCerts, Cases) {
  MadeKey a, b, c;
  std::string caA = MakeSelfSignedPEM(a, {.commonName = "a"});
  std::string caB = MakeSelfSignedPEM(b, {.commonName = "b"});
  std::string caC = MakeSelfSignedPEM(c, {.commonName = "c"});
  // The common name is left at its default, so this differs from caA in name, serial and expiry.
  // Only the key, and with it the SKI, links the two.
  std::string caAReissued = MakeSelfSignedPEM(a, {.notAfter = hours(500), .serial = 9});
  std::string bad = EncodePEM("CERTIFICATE", Bytes{0x01});
  // The answer is a bare bool, so a parse failure on either side reads as false, even for bad +
  // caA, where the wanted certificate is on disk. Order within a bundle plays no part: caB + caA
  // is found in caA + caB + caC.
  struct Case {
    const char* name;
    std::string onDisk, incoming;
    bool want;
  } cases[] = {
      {"empty new is not vacuously true", caA, "", false},
      {"new without certificates", caA, "just text", false},
      {"empty on-disk", "", caA, false},
      {"superset on disk", caA + caB + caC, caB + caA, true},
      {"one missing", caA + caB, caA + caC, false},
      {"same SKI, other validity", caA, caAReissued, true},
      {"unparseable new", caA, bad, false},
      {"unparseable on-disk", bad + caA, caA, false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(BundleContainsAllCerts(tc.onDisk, tc.incoming), tc.want) << tc.name;
  }
}

// Googletest builds a new fixture object for each test, so each one starts with its own directory.
class UpdateTrustBundleFileTest : public ::testing::Test {
protected:
  std::vector<std::string> dirEntries() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) {
      names.push_back(e.path().filename().string());
    }
    // directory_iterator promises no order, so names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }
  TempDir dir_;
};

TEST_F(UpdateTrustBundleFileTest, MissingFileIsCreatedWith0600) {
  MadeKey k;
  std::string ca = MakeSelfSignedPEM(k);
  auto path = dir_ / "ca.pem";
  ASSERT_TRUE(UpdateTrustBundleFile(path.string(), ca).has_value());
  EXPECT_EQ(ders(readAll(path)), ders(ca));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(dirEntries(), std::vector<std::string>{"ca.pem"});
}

TEST_F(UpdateTrustBundleFileTest, MergesIntoExistingAndResetsMode) {
  MadeKey k1, k2;
  std::string oldCA = MakeSelfSignedPEM(k1, {.commonName = "old", .notAfter = hours(10)});
  std::string newCA = MakeSelfSignedPEM(k2, {.commonName = "new", .notAfter = hours(20)});
  auto path = dir_ / "ca.pem";
  // Starts with wider bits than wanted: the update must set 0600 rather than keep 0644.
  kestal::testing::WriteFile(path, "comment\n" + oldCA, 0644);
  ASSERT_TRUE(UpdateTrustBundleFile(path.string(), newCA + "\n" + oldCA).has_value());
  auto certs = ParsePEMCertificates(readAll(path)).value();
  // Two, not three: the old CA is in the file and in the incoming text.
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(certs[0].CommonName(), "old");
  EXPECT_EQ(certs[1].CommonName(), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(dirEntries(), std::vector<std::string>{"ca.pem"});
}

TEST_F(UpdateTrustBundleFileTest, CorruptInputLeavesFileUnchanged) {
  MadeKey k;
  std::string ca = MakeSelfSignedPEM(k);
  auto path = dir_ / "ca.pem";
  kestal::testing::WriteFile(path, ca);
  // Each layer puts its own prefix before the error, so the text reads from the outermost step to
  // the innermost.
  auto st = UpdateTrustBundleFile(path.string(), EncodePEM("CERTIFICATE", Bytes{0x30, 0x00}));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("merge bundle: parse new: parse certificate: "))
      << st.error().Message();
  // Compares raw text, not DER, so even a rewrite with equal certificates would have to reproduce
  // the same bytes.
  EXPECT_EQ(readAll(path), ca);
  EXPECT_EQ(dirEntries(), std::vector<std::string>{"ca.pem"});
}

TEST_F(UpdateTrustBundleFileTest, FailureTexts) {
  MadeKey k;
  std::string ca = MakeSelfSignedPEM(k);
  auto empty = UpdateTrustBundleFile("", ca);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "target path is empty");

  // A directory in place of the file cannot be read as a bundle.
  std::filesystem::create_directory(dir_ / "isdir");
  // Only a missing file counts as an empty bundle. Other read failures stop the update, since
  // going on would replace content that was never merged.
  auto unreadable = UpdateTrustBundleFile((dir_ / "isdir").string(), ca);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().Message().starts_with("read existing bundle at " +
                                                       (dir_ / "isdir").string() + ": "))
      << unreadable.error().Message();
}

TEST_F(UpdateTrustBundleFileTest, MissingDirectoryFailsAtTempFile) {
  MadeKey k;
  // A missing directory looks like a missing file to the read step, so the update gets as far as
  // creating its temporary file and fails there.
  auto st = UpdateTrustBundleFile((dir_ / "absent" / "ca.pem").string(), MakeSelfSignedPEM(k));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("create tmp file: ")) << st.error().Message();
  // The update does not create the directory on the way.
  EXPECT_EQ(dirEntries(), std::vector<std::string>{});
}

} // namespace
} // namespace kestal::pki
