#pragma once

#include "common/error.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace kestal::pki {

using Bytes = std::vector<uint8_t>;

// PEMBlock is one "-----BEGIN <Type>-----" ... "-----END <Type>-----" block, decoded.
struct PEMBlock {
  std::string type;
  Bytes bytes;
  bool valid = true; // false when the body is not valid base64
};

// DecodePEMBlocks finds the PEM blocks of `text` in order, ignoring any text around them.
std::vector<PEMBlock> DecodePEMBlocks(std::string_view text);
// FirstPEMBlock is the first block of `text`, if any.
std::optional<PEMBlock> FirstPEMBlock(std::string_view text);

// EncodePEM renders one block in the standard form: no headers, base64 in 64-character lines,
// each line (and the END line) ending with a newline.
std::string EncodePEM(std::string_view type, const Bytes& der);

// Certificate is an immutable parsed X.509 certificate (cheap to copy).
class Certificate {
public:
  const Bytes& DER() const { return der_; }
  // IdentityKey is the Subject Key Identifier when the certificate has a non-empty one, else
  // the whole DER encoding; certificates with equal keys count as the same certificate.
  const Bytes& IdentityKey() const { return identity_; }
  std::chrono::system_clock::time_point NotAfter() const { return notAfter_; }
  // CommonName is the first subject CN, or "" when there is none.
  const std::string& CommonName() const { return commonName_; }
  X509* Native() const { return x509_.get(); }

  friend Result<Certificate> ParseCertificate(const Bytes& der);

private:
  std::shared_ptr<X509> x509_;
  Bytes der_;
  Bytes identity_;
  std::chrono::system_clock::time_point notAfter_{};
  std::string commonName_;
};

// ParseCertificate parses one DER certificate; trailing bytes are an error.
Result<Certificate> ParseCertificate(const Bytes& der);

// KeyPair is a certificate (plus any further certificates of its chain) and its private key.
struct KeyPair {
  Certificate leaf;
  std::vector<Certificate> chain;
  std::shared_ptr<EVP_PKEY> key;
};

// LoadKeyPairPEM parses a PEM certificate chain and a PEM private key and checks that the key
// belongs to the first certificate.
Result<KeyPair> LoadKeyPairPEM(std::string_view certPEM, std::string_view keyPEM);
// LoadKeyPairFiles reads both files, then works as LoadKeyPairPEM.
Result<KeyPair> LoadKeyPairFiles(const std::string& certPath, const std::string& keyPath);

// OpenSSLError renders and clears the thread's OpenSSL error queue ("" when empty).
std::string OpenSSLError();

} // namespace kestal::pki
