#pragma once

#include "common/error.h"
#include "pki/x509.h"

#include <string>
#include <string_view>
#include <vector>

namespace kestal::pki {

// ParsePEMCertificates returns the "CERTIFICATE" blocks of `pem` in input order, keeping only
// the first certificate of each identity key. Other block types and text are ignored.
Result<std::vector<Certificate>> ParsePEMCertificates(std::string_view pem);

// MergePEMBundles unites both bundles (existing certificates win over new ones with the same
// identity key), sorted by not-after then DER bytes, as concatenated PEM blocks.
Result<std::string> MergePEMBundles(std::string_view existingPEM, std::string_view newPEM);

// BundleContainsAllCerts is true when both texts hold certificates and every certificate of
// `newPEM` is in `onDiskPEM` (by identity key). Any parse failure gives false.
bool BundleContainsAllCerts(std::string_view onDiskPEM, std::string_view newPEM);

// UpdateTrustBundleFile merges `newPEM` into the bundle at `targetPath` and replaces the file
// atomically with bits 0600; a missing file counts as an empty bundle.
Status UpdateTrustBundleFile(const std::string& targetPath, std::string_view newPEM);

} // namespace kestal::pki
