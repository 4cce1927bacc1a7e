// PEM bundles and certificates as the trust-bundle code receives them: the bundle on disk and
// the one that arrives are the input's two parts (split at the first NUL byte; without one,
// the input is the arriving bundle and the disk holds none). The whole input is also tried
// as a DER certificate and as a certificate chain plus private key.

#include "fuzz_check.h"
#include "pki/pem_bundle.h"
#include "pki/x509.h"

#include <set>
#include <string>

using namespace kestal;
using namespace kestal::pki;

namespace {

void blocks(std::string_view text) {
  const auto all = DecodePEMBlocks(text);
  const auto first = FirstPEMBlock(text);
  FUZZ_CHECK(first.has_value() == !all.empty());
  if (first) {
    FUZZ_CHECK(first->type == all[0].type && first->bytes == all[0].bytes &&
               first->valid == all[0].valid);
  }
  for (const auto& b : all) {
    if (!b.valid) {
      FUZZ_CHECK(b.bytes.empty());
      continue;
    }
    // A block written back in the standard form reads the same.
    const std::string pem = EncodePEM(b.type, b.bytes);
    const auto again = DecodePEMBlocks(pem);
    FUZZ_CHECK(again.size() == 1 && again[0].valid && again[0].type == b.type &&
               again[0].bytes == b.bytes);
  }
}

std::set<Bytes> identities(const std::vector<Certificate>& certs) {
  std::set<Bytes> out;
  for (const auto& c : certs) {
    out.insert(c.IdentityKey());
  }
  return out;
}

void merge(std::string_view onDisk, std::string_view incoming) {
  auto existing = ParsePEMCertificates(onDisk);
  auto arriving = ParsePEMCertificates(incoming);
  auto merged = MergePEMBundles(onDisk, incoming);
  FUZZ_CHECK(merged.has_value() == (existing.has_value() && arriving.has_value()));
  const bool covered = BundleContainsAllCerts(onDisk, incoming);
  if (!merged) {
    FUZZ_CHECK(!covered);
    return;
  }
  for (const auto* list : {&*existing, &*arriving}) {
    FUZZ_CHECK(identities(*list).size() == list->size()); // one certificate per identity
  }
  auto result = ParsePEMCertificates(*merged);
  FUZZ_CHECK(result.has_value());
  std::set<Bytes> want = identities(*existing);
  want.merge(identities(*arriving));
  FUZZ_CHECK(identities(*result) == want && result->size() == want.size());
  // Merging is idempotent, and the merged bundle covers what arrived.
  auto again = MergePEMBundles(*merged, incoming);
  FUZZ_CHECK(again && *again == *merged);
  FUZZ_CHECK(BundleContainsAllCerts(*merged, incoming) == !arriving->empty());
  bool all = !arriving->empty() && !existing->empty();
  for (const auto& id : identities(*arriving)) {
    all = all && identities(*existing).contains(id);
  }
  FUZZ_CHECK(covered == all);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  std::string_view onDisk;
  std::string_view incoming = input;
  if (size_t nul = input.find('\0'); nul != std::string_view::npos) {
    onDisk = input.substr(0, nul);
    incoming = input.substr(nul + 1);
  }
  blocks(onDisk);
  blocks(incoming);
  merge(onDisk, incoming);

  if (auto cert = ParseCertificate(Bytes(data, data + size)); cert) {
    FUZZ_CHECK(cert->DER() == Bytes(data, data + size));
    FUZZ_CHECK(!cert->IdentityKey().empty());
  }
  // A certificate file and a key file: any outcome but a crash is fine.
  (void)LoadKeyPairPEM(onDisk, incoming);
  OpenSSLError();
  return 0;
}
