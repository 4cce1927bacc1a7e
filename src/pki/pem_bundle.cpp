/*
 * Parses, merges and compares sets of PEM certificates and updates a bundle file on disk. The
 * other functions build on ParsePEMCertificates, and two certificates count as equal when their
 * IdentityKey matches, even if their bytes differ. An update reads the old text, merges, and only
 * then replaces the file, so an earlier failure leaves it untouched.
 */
#include "pki/pem_bundle.h"

#include "pki/file_util.h"

#include <algorithm>
#include <set>

namespace kestal::pki {

namespace {

// Passing the same seen set to successive calls makes certificates from the earlier call win.
void appendUnique(std::vector<Certificate>& list, std::set<Bytes>& seen,
                  const std::vector<Certificate>& certs) {
  for (const auto& cert : certs) {
    if (seen.insert(cert.IdentityKey()).second) {
      list.push_back(cert);
    }
  }
}

} // namespace

// One bad certificate block fails the whole parse, while text without certificate blocks gives an
// empty list, not an error.
Result<std::vector<Certificate>> ParsePEMCertificates(std::string_view pem) {
  std::vector<Certificate> certs;
  std::set<Bytes> seen;
  for (const auto& block : DecodePEMBlocks(pem)) {
    if (block.type != "CERTIFICATE") {
      continue;
    }
    if (!block.valid) {
      return Fail("parse certificate: invalid base64 in PEM block");
    }
    auto cert = ParseCertificate(block.bytes);
    if (!cert) {
      return FailWrap("parse certificate", cert.error());
    }
    if (seen.insert(cert->IdentityKey()).second) {
      certs.push_back(std::move(*cert));
    }
  }
  return certs;
}

Result<std::string> MergePEMBundles(std::string_view existingPEM, std::string_view newPEM) {
  auto existing = ParsePEMCertificates(existingPEM);
  if (!existing) {
    return FailWrap("parse existing", existing.error());
  }
  auto incoming = ParsePEMCertificates(newPEM);
  if (!incoming) {
    return FailWrap("parse new", incoming.error());
  }
  std::vector<Certificate> all;
  std::set<Bytes> seen;
  appendUnique(all, seen, *existing);
  appendUnique(all, seen, *incoming);
  // The DER tie-break makes the output depend only on which certificates were kept, not on their
  // input order.
  std::stable_sort(all.begin(), all.end(), [](const Certificate& a, const Certificate& b) {
    if (a.NotAfter() != b.NotAfter()) {
      return a.NotAfter() < b.NotAfter();
    }
    return a.DER() < b.DER(); // std::vector<uint8_t> compares as unsigned bytes
  });
  std::string out;
  for (const auto& cert : all) {
    out += EncodePEM("CERTIFICATE", cert.DER());
  }
  return out;
}

bool BundleContainsAllCerts(std::string_view onDiskPEM, std::string_view newPEM) {
  auto incoming = ParsePEMCertificates(newPEM);
  // all_of over an empty list would be true, so empty input is turned into false first.
  if (!incoming || incoming->empty()) {
    return false;
  }
  auto onDisk = ParsePEMCertificates(onDiskPEM);
  if (!onDisk || onDisk->empty()) {
    return false;
  }
  std::set<Bytes> have;
  for (const auto& cert : *onDisk) {
    have.insert(cert.IdentityKey());
  }
  return std::all_of(incoming->begin(), incoming->end(),
                     [&](const Certificate& c) { return have.contains(c.IdentityKey()); });
}

Status UpdateTrustBundleFile(const std::string& targetPath, std::string_view newPEM) {
  if (targetPath.empty()) {
    return Fail("target path is empty");
  }
  std::string existing;
  if (auto read = ReadFile(targetPath); read) {
    existing = std::move(*read);
  } else if (!Is(read.error(), ErrNotExist)) {
    // Only a missing file counts as empty. Going on after another read error would replace the
    // bundle without its existing certificates.
    return Fail(Error::Wrap("read existing bundle at " + targetPath, read.error()));
  }
  auto merged = MergePEMBundles(existing, newPEM);
  if (!merged) {
    return FailWrap("merge bundle", merged.error());
  }
  return ReplaceFile(targetPath, *merged, 0600);
}

} // namespace kestal::pki
