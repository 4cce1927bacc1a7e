/*
 * Converts between PEM text and DER, and turns certificates and private keys into OpenSSL objects
 * held by shared pointers. Text flows from nextBlock, which finds and decodes one block, through
 * DecodePEMBlocks to ParseCertificate and LoadKeyPairPEM. OpenSSL keeps errors in a per-thread
 * queue, so the parsing code clears it beforehand and drains it after a failure, which keeps stale
 * errors out of later messages.
 */
#include "pki/x509.h"

#include "pki/file_util.h"

#include <cctype>
#include <ctime>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kestal::pki {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// Strips whitespace first, because EVP_DecodeBlock works on whole groups of four characters. A
// length that is not a multiple of 4 gives nullopt, but an empty body is valid and gives no bytes.
std::optional<Bytes> decodeBase64(std::string_view body) {
  std::string clean;
  clean.reserve(body.size());
  for (char c : body) {
    if (!std::isspace(static_cast<unsigned char>(c))) {
      clean.push_back(c);
    }
  }
  if (clean.size() % 4 != 0) {
    return std::nullopt;
  }
  Bytes out(clean.size() / 4 * 3 + 1);
  if (clean.empty()) {
    return Bytes{};
  }
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  if (n < 0) {
    return std::nullopt;
  }
  // EVP_DecodeBlock counts padding as zero bytes; drop them.
  size_t pad = 0;
  // For "TQ==" the decoder reports 3 bytes; a pad of 2 leaves the single byte 'M'.
  if (clean.ends_with("==")) {
    pad = 2;
  } else if (clean.ends_with("=")) {
    pad = 1;
  }
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Finds the next block at or after `pos`; returns the position after it, or npos.
size_t nextBlock(std::string_view text, size_t pos, PEMBlock& block) {
  // A BEGIN marker that does not lead to a complete block only moves pos past itself, so a real
  // block further on is still found.
  while (pos < text.size()) {
    size_t begin = text.find(kBegin, pos);
    if (begin == std::string_view::npos) {
      return std::string_view::npos;
    }
    // The BEGIN marker must start a line.
    if (begin != 0 && text[begin - 1] != '\n') {
      pos = begin + kBegin.size();
      continue;
    }
    size_t typeStart = begin + kBegin.size();
    size_t lineEnd = text.find('\n', typeStart);
    std::string_view line =
        text.substr(typeStart, lineEnd == std::string_view::npos ? std::string_view::npos
                                                                 : lineEnd - typeStart);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    if (lineEnd == std::string_view::npos || !line.ends_with(kDashes)) {
      pos = typeStart;
      continue;
    }
    std::string type(line.substr(0, line.size() - kDashes.size()));
    // The END marker must repeat the type exactly, so a block is not closed by the END line of
    // another type.
    std::string endMarker = std::string(kEnd) + type + std::string(kDashes);
    size_t end = text.find(endMarker, lineEnd + 1);
    if (end == std::string_view::npos) {
      pos = typeStart;
      continue;
    }
    std::string_view body = text.substr(lineEnd + 1, end - lineEnd - 1);
    // Skip RFC 1421 headers ("Key: value" lines ended by an empty line).
    if (size_t colon = body.find(':'); colon != std::string_view::npos) {
      size_t blank = body.find("\n\n");
      if (blank == std::string_view::npos) {
        blank = body.find("\r\n\r\n");
      }
      // A colon is not a base64 character, so one before the blank line means headers. The
      // newlines left at the front of body are dropped by decodeBase64.
      if (blank != std::string_view::npos && colon < blank) {
        body = body.substr(blank);
      }
    }
    block.type = std::move(type);
    // Bad base64 still yields a block, with valid false and no bytes, so the caller decides
    // whether to skip it or fail.
    auto decoded = decodeBase64(body);
    block.valid = decoded.has_value();
    block.bytes = decoded ? std::move(*decoded) : Bytes{};
    return end + endMarker.size();
  }
  return std::string_view::npos;
}

// A null or unreadable time gives the epoch. timegm takes the fields as UTC, where mktime would
// shift them by the local zone.
std::chrono::system_clock::time_point asn1Time(const ASN1_TIME* t) {
  struct tm tmv {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tmv) != 1) {
    return {};
  }
  return std::chrono::system_clock::from_time_t(timegm(&tmv));
}

std::string subjectCommonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  // Starting from -1 makes the search include entry 0.
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) {
    return "";
  }
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) {
    return "";
  }
  // The explicit length keeps any embedded NUL. OpenSSL allocated utf8, so it is freed once
  // copied.
  std::string cn(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return cn;
}

} // namespace

std::string OpenSSLError() {
  std::string out;
  // ERR_get_error removes the oldest entry and returns 0 once the queue is empty, so this loop
  // both collects and drains.
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) {
      out += "; ";
    }
    out += buf;
  }
  return out;
}

std::vector<PEMBlock> DecodePEMBlocks(std::string_view text) {
  std::vector<PEMBlock> blocks;
  size_t pos = 0;
  for (;;) {
    PEMBlock block;
    pos = nextBlock(text, pos, block);
    if (pos == std::string_view::npos) {
      break;
    }
    blocks.push_back(std::move(block));
  }
  return blocks;
}

std::optional<PEMBlock> FirstPEMBlock(std::string_view text) {
  PEMBlock block;
  if (nextBlock(text, 0, block) == std::string_view::npos) {
    return std::nullopt;
  }
  return block;
}

std::string EncodePEM(std::string_view type, const Bytes& der) {
  // Three bytes become four characters, rounded up, plus one for the NUL that EVP_EncodeBlock
  // writes. For 4 bytes that is 4 * 2 + 1 = 9, trimmed to 8 below.
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der.data(),
                          static_cast<int>(der.size()));
  b64.resize(static_cast<size_t>(n));
  std::string out;
  out.reserve(b64.size() + b64.size() / 64 + 64);
  out.append("-----BEGIN ").append(type).append("-----\n");
  // append stops at the end of b64, so 100 characters give lines of 64 and 36.
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64).push_back('\n');
  }
  out.append("-----END ").append(type).append("-----\n");
  return out;
}

Result<Certificate> ParseCertificate(const Bytes& der) {
  ERR_clear_error();
  const unsigned char* p = der.data();
  X509* raw = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (raw == nullptr) {
    std::string why = OpenSSLError();
    return Fail("x509: malformed certificate" + (why.empty() ? "" : " (" + why + ")"));
  }
  Certificate cert;
  // Ownership passes to cert before the next check, so its early return frees raw.
  cert.x509_ = std::shared_ptr<X509>(raw, X509_free);
  // d2i_X509 moved p past the bytes it parsed; anything short of the end is trailing data.
  if (p != der.data() + der.size()) {
    return Fail("x509: trailing data after certificate");
  }
  cert.der_ = der;
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(raw);
  ERR_clear_error(); // the lookup above may queue benign extension-cache errors
  if (ski != nullptr && ASN1_STRING_length(ski) > 0) {
    // d points into the certificate's own memory, so the bytes are copied.
    const unsigned char* d = ASN1_STRING_get0_data(ski);
    cert.identity_.assign(d, d + ASN1_STRING_length(ski));
  } else {
    cert.identity_ = der;
  }
  cert.notAfter_ = asn1Time(X509_get0_notAfter(raw));
  cert.commonName_ = subjectCommonName(raw);
  return cert;
}

Result<KeyPair> LoadKeyPairPEM(std::string_view certPEM, std::string_view keyPEM) {
  KeyPair pair;
  bool haveLeaf = false;
  for (const auto& block : DecodePEMBlocks(certPEM)) {
    if (block.type != "CERTIFICATE") {
      continue;
    }
    if (!block.valid) {
      return Fail("invalid base64 in certificate PEM block");
    }
    auto cert = ParseCertificate(block.bytes);
    if (!cert) {
      return std::unexpected(cert.error());
    }
    // Position alone picks the leaf: the first certificate block is it, and later ones join chain
    // in input order.
    if (!haveLeaf) {
      pair.leaf = *cert;
      haveLeaf = true;
    } else {
      pair.chain.push_back(*cert);
    }
  }
  if (!haveLeaf) {
    return Fail("failed to find any PEM data in certificate input");
  }
  ERR_clear_error();
  // The BIO reads keyPEM in place without copying it, so that text must stay alive while the key
  // is parsed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())), BIO_free);
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (key == nullptr) {
    // Called only to empty the queue; its text is dropped in favour of the fixed message.
    OpenSSLError();
    return Fail("failed to find any PEM data in key input");
  }
  // pair owns the key from here on, so the mismatch return below frees it.
  pair.key = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
  if (X509_check_private_key(pair.leaf.Native(), key) != 1) {
    OpenSSLError();
    return Fail("private key does not match public key");
  }
  return pair;
}

// The certificate is read first, so when both files are missing the error names certPath.
Result<KeyPair> LoadKeyPairFiles(const std::string& certPath, const std::string& keyPath) {
  auto cert = ReadFile(certPath);
  if (!cert) {
    return std::unexpected(cert.error());
  }
  auto key = ReadFile(keyPath);
  if (!key) {
    return std::unexpected(key.error());
  }
  return LoadKeyPairPEM(*cert, *key);
}

} // namespace kestal::pki
