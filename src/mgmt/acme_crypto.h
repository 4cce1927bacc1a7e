#pragma once

// Key, signature and certificate operations of the ACME client: ECDSA P-256 keys, JWK and its
// thumbprint, flattened JWS with ES256, certificate signing requests and the TLS-ALPN-01
// answer certificate.

#include "common/error.h"
#include "pki/x509.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestal::mgmt {

// Base64URL encodes without padding.
std::string Base64URL(std::string_view data);

// GenerateP256Key makes a fresh ECDSA P-256 private key.
Result<std::shared_ptr<EVP_PKEY>> GenerateP256Key();
// PrivateKeyPEM renders a private key as PKCS#8 PEM.
Result<std::string> PrivateKeyPEM(EVP_PKEY* key);
// ParsePrivateKeyPEM reads the first private key of a PEM text.
Result<std::shared_ptr<EVP_PKEY>> ParsePrivateKeyPEM(std::string_view pem);

// JWKJSON is the public key of a P-256 key as a JWK with its members in lexicographic order
// (the form the thumbprint is computed over).
Result<std::string> JWKJSON(EVP_PKEY* key);
// JWKThumbprint is the base64url SHA-256 thumbprint of the key's JWK.
Result<std::string> JWKThumbprint(EVP_PKEY* key);

// SignJWS returns the flattened JSON serialisation of a JWS over `payload` with the protected
// header `protectedJSON`, signed with ES256 (the signature is r||s, 32 bytes each).
Result<std::string> SignJWS(EVP_PKEY* key, std::string_view protectedJSON,
                            std::string_view payload);

// CreateCSR returns a DER certificate signing request for `names` (the first is also the
// Common Name), signed with `key`.
Result<pki::Bytes> CreateCSR(EVP_PKEY* key, const std::vector<std::string>& names);

// TLSALPNChallengeCert makes the self-signed certificate answering a TLS-ALPN-01 challenge for
// `domain`: the name as its only subjectAltName and a critical id-pe-acmeIdentifier extension
// holding the SHA-256 digest of `keyAuthorization`.
Result<pki::KeyPair> TLSALPNChallengeCert(const std::string& domain,
                                          const std::string& keyAuthorization);

// NotBefore is the start of a certificate's validity.
std::chrono::system_clock::time_point NotBefore(const pki::Certificate& cert);

// CertMatchesHost reports whether the certificate is valid for the DNS name `host`.
bool CertMatchesHost(const pki::Certificate& cert, const std::string& host);

} // namespace kestal::mgmt
