#include "quic/tls.h"

#include "common/strings.h"
#include "quic/tls_session.h"

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gnutls/x509.h>
#include <map>
#include <mutex>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <unordered_map>

namespace kestal::quic {

namespace asio = boost::asio;

namespace {

// TLS 1.3 only; the middlebox compatibility mode has no place in QUIC. Every group and cipher of
// NORMAL stays allowed, but X25519 and AES-128-GCM (SHA-256 key schedule) come first: they cost
// the server far less CPU per handshake than P-256 key exchange and the SHA-384 schedule. The
// server's order wins: an agent that lists P-256 first also sends an X25519 share (a GnuTLS
// client sends shares for its first two kinds of group), so it gets X25519 without a retry.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:%SERVER_PRECEDENCE:NORMAL:-VERS-ALL:+VERS-TLS1.3:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-ALL:-CIPHER-ALL:+AES-128-GCM:+CIPHER-ALL";

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Fail(fmt::format("open {}: {}", path, ErrnoText(errno)));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    return Fail(fmt::format("read {}: {}", path, ErrnoText(errno)));
  }
  return ss.str();
}

std::string gnutlsError(int rv) {
  return gnutls_strerror(rv);
}

// Checks on peer certificates: the verification profile that the NORMAL priority gives a
// session (at least 80-bit keys and signatures), as GnuTLS applied it to its own peer check.
constexpr unsigned kVerifyFlags = GNUTLS_PROFILE_TO_VFLAGS(GNUTLS_PROFILE_LOW);

// One parsed priority cache for every session: parsing it per handshake cost ~8 KiB per
// connection and CPU. Sessions hold a reference; this one lives as long as the process.
gnutls_priority_t sharedPriority() {
  static gnutls_priority_t prio = [] {
    gnutls_priority_t p = nullptr;
    if (gnutls_priority_init(&p, kPriority, nullptr) != GNUTLS_E_SUCCESS) {
      p = nullptr;
    }
    return p;
  }();
  return prio;
}

// FileID identifies one version of a file: replacing or rewriting it changes at least one field.
struct FileID {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  bool operator==(const FileID&) const = default;
};

FileID statFile(const std::string& path) {
  FileID id;
  if (path.empty()) {
    return id;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return id;
  }
  id.present = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  id.ctimeNs = int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return id;
}

struct CacheEntry {
  std::array<FileID, 3> ids;
  std::shared_ptr<const Credentials> creds;
};

std::mutex cacheMu;
std::map<std::tuple<std::string, std::string, std::string>, CacheEntry> cache; // guarded
constexpr size_t kMaxCacheEntries = 32;

// certCN returns the raw text of the subject (or issuer) Common Name; with several, the last
// one counts. The raw value matters: the escaped DN form would turn a blank name into "\ ".
std::string certCN(gnutls_x509_crt_t crt, bool issuer) {
  gnutls_x509_dn_t dn = nullptr;
  int rv = issuer ? gnutls_x509_crt_get_issuer(crt, &dn) : gnutls_x509_crt_get_subject(crt, &dn);
  if (rv < 0 || dn == nullptr) {
    return {};
  }
  std::string cn;
  for (int irdn = 0;; ++irdn) {
    gnutls_x509_ava_st ava{};
    if (gnutls_x509_dn_get_rdn_ava(dn, irdn, 0, &ava) < 0) {
      break;
    }
    for (int iava = 0; gnutls_x509_dn_get_rdn_ava(dn, irdn, iava, &ava) == 0; ++iava) {
      std::string_view oid(reinterpret_cast<const char*>(ava.oid.data), ava.oid.size);
      if (!oid.empty() && oid.back() == '\0') {
        oid.remove_suffix(1);
      }
      if (oid == GNUTLS_OID_X520_COMMON_NAME) {
        cn.assign(reinterpret_cast<const char*>(ava.value.data), ava.value.size);
      }
    }
  }
  return cn;
}

SessionContext* contextOf(gnutls_session_t session) {
  return static_cast<SessionContext*>(gnutls_session_get_ptr(session));
}

// A peer sends at most this many certificates (leaf first), GnuTLS's default verify depth.
constexpr unsigned kMaxPeerChain = 16;

// PeerChain holds the peer's certificates, parsed once for the chain check and the names.
struct PeerChain {
  std::array<gnutls_x509_crt_t, kMaxPeerChain> crts{};
  unsigned n = 0;

  PeerChain() = default;
  PeerChain(const PeerChain&) = delete;
  PeerChain& operator=(const PeerChain&) = delete;
  ~PeerChain() {
    for (unsigned i = 0; i < n; ++i) {
      gnutls_x509_crt_deinit(crts[i]);
    }
  }

  // Import parses the first `count` (at most kMaxPeerChain) DER certificates.
  bool Import(const gnutls_datum_t* certs, unsigned count) {
    for (unsigned i = 0; i < count && i < kMaxPeerChain; ++i) {
      if (gnutls_x509_crt_init(&crts[n]) < 0) {
        return false;
      }
      ++n;
      if (gnutls_x509_crt_import(crts[i], &certs[i], GNUTLS_X509_FMT_DER) < 0) {
        return false;
      }
    }
    return true;
  }
};

// verifyPeer runs inside the handshake as soon as the peer's Certificate message arrived.
int verifyPeer(gnutls_session_t session) {
  SessionContext* ctx = contextOf(session);
  if (ctx == nullptr || !ctx->cfg) {
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (certs == nullptr || n == 0) {
    if (ctx->server && !ctx->cfg->requireClientCert) {
      return 0;
    }
    ctx->failure = "no verified peer certificate";
    return GNUTLS_E_NO_CERTIFICATE_FOUND;
  }
  const bool verify = ctx->server || !ctx->cfg->caCertPath.empty();
  PeerChain chain;
  if (n > kMaxPeerChain || !chain.Import(certs, verify ? n : 1)) {
    ctx->failure = "no verified peer certificate";
    return verify ? GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR : GNUTLS_E_CERTIFICATE_ERROR;
  }
  if (verify) {
    unsigned status = 0;
    const Credentials* creds = ctx->cfg->creds.get();
    int rv = creds != nullptr ? creds->VerifyChain(chain.crts.data(), chain.n, certs[0], &status)
                              : GNUTLS_E_INSUFFICIENT_CREDENTIALS;
    if (rv < 0 || status != 0) {
      gnutls_datum_t text{};
      if (rv >= 0 &&
          gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
        ctx->failure = fmt::format("peer certificate verification failed: {}",
                                   std::string_view(reinterpret_cast<char*>(text.data), text.size));
        gnutls_free(text.data);
      } else {
        ctx->failure = "no verified peer certificate";
      }
      return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
    }
  }
  std::string cn = certCN(chain.crts[0], false);
  if (ctx->cfg->requirePeerCN && TrimSpace(cn).empty()) {
    ctx->failure = "peer certificate has empty CN";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  ctx->facts.hasCert = true;
  ctx->facts.subjectCN = std::move(cn);
  ctx->facts.issuerCN = certCN(chain.crts[0], true);
  return 0;
}

// The server refuses a client hello that does not select our protocol (GnuTLS alone lets a
// client that offers no ALPN at all through) or that carries no QUIC transport parameters:
// GnuTLS does not require that extension, and ngtcp2 would go on to write the server's first
// packets without a negotiated version, which its assertions turn into an abort of the whole
// process.
int clientHelloHook(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  SessionContext* ctx = contextOf(session);
  if (ctx != nullptr) {
    ngtcp2_conn* conn = ctx->ref.get_conn != nullptr ? ctx->ref.get_conn(&ctx->ref) : nullptr;
    if (conn == nullptr || ngtcp2_conn_get_remote_transport_params(conn) == nullptr) {
      ctx->failure = "no quic transport parameters";
      return GNUTLS_E_MISSING_EXTENSION;
    }
  }
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0 || ctx == nullptr) {
    if (ctx != nullptr) {
      ctx->failure = "no application protocol";
    }
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  std::string_view got(reinterpret_cast<const char*>(selected.data), selected.size);
  for (const auto& p : ctx->cfg->alpn) {
    if (p == got) {
      return 0;
    }
  }
  ctx->failure = "no application protocol";
  return GNUTLS_E_NO_APPLICATION_PROTOCOL;
}

// parsePemCerts imports every PEM certificate block, skipping blocks that do not parse.
std::vector<std::vector<uint8_t>> parsePemCerts(const std::string& pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<std::vector<uint8_t>> out;
  size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string::npos) {
    size_t end = pem.find(kEnd, pos);
    if (end == std::string::npos) {
      break;
    }
    end += kEnd.size();
    gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data() + pos)),
                      static_cast<unsigned>(end - pos)};
    gnutls_x509_crt_t crt = nullptr;
    if (gnutls_x509_crt_init(&crt) == 0) {
      if (gnutls_x509_crt_import(crt, &in, GNUTLS_X509_FMT_PEM) == 0) {
        gnutls_datum_t der{};
        if (gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der) == 0) {
          out.emplace_back(der.data, der.data + der.size);
          gnutls_free(der.data);
        }
      }
      gnutls_x509_crt_deinit(crt);
    }
    pos = end;
  }
  return out;
}

Result<std::shared_ptr<const Credentials>> buildCredentials(const std::string& caCertPath,
                                                            const std::string& certPath,
                                                            const std::string& keyPath) {
  auto creds = std::make_shared<Credentials>();
  if (!certPath.empty() || !keyPath.empty()) {
    auto cert = readFile(certPath);
    if (!cert) {
      return Fail(cert.error());
    }
    auto key = readFile(keyPath);
    if (!key) {
      return Fail(key.error());
    }
    if (auto st = creds->LoadKeyPair(*cert, *key); !st) {
      return Fail(st.error());
    }
  }
  if (!caCertPath.empty()) {
    auto pool = loadCertPool(caCertPath);
    if (!pool) {
      return Fail(pool.error());
    }
    if (auto st = creds->SetTrust(*pool); !st) {
      return Fail(st.error());
    }
  }
  return std::shared_ptr<const Credentials>(std::move(creds));
}

} // namespace

struct Credentials::Anchors {
  // Every authority, the general check's input.
  gnutls_x509_trust_list_t list = nullptr;
  // The same authorities parsed once more, with their DER and raw subject name, for the direct
  // check of a lone leaf.
  struct CA {
    gnutls_x509_crt_t crt = nullptr;
    std::vector<uint8_t> der;
    std::vector<uint8_t> subject;
  };
  std::vector<CA> cas;

  // Leaves that passed the direct check, by their exact DER, with their validity period. An
  // agent reconnects with the same certificate many times; its authority's signature on it is
  // checked once per certificate change, not once per handshake (the handshake still proves
  // the agent holds the key). Bounded; the oldest entries go first.
  static constexpr size_t kVerifiedCap = 4096;
  struct Validity {
    time_t notBefore = 0;
    time_t notAfter = 0;
  };
  mutable std::mutex verifiedMu;
  mutable std::unordered_map<std::string, Validity, StringHash, std::equal_to<>>
      verified; // guarded by verifiedMu
  // The keys of verified, oldest first: views into the map's nodes, which never move, so each
  // certificate is held once.
  mutable std::deque<std::string_view> verifiedOrder; // guarded by verifiedMu

  bool WasVerified(std::string_view der, time_t now) const {
    std::lock_guard lock(verifiedMu);
    auto it = verified.find(der);
    return it != verified.end() && now >= it->second.notBefore && now <= it->second.notAfter;
  }

  // The entry is valid while the leaf and every authority it may have been checked against
  // are.
  void RememberVerified(std::string_view der, gnutls_x509_crt_t leaf,
                        std::span<const gnutls_x509_crt_t> issuers) const {
    Validity v{gnutls_x509_crt_get_activation_time(leaf),
               gnutls_x509_crt_get_expiration_time(leaf)};
    for (auto ca : issuers) {
      v.notBefore = std::max(v.notBefore, gnutls_x509_crt_get_activation_time(ca));
      v.notAfter = std::min(v.notAfter, gnutls_x509_crt_get_expiration_time(ca));
    }
    if (v.notBefore == static_cast<time_t>(-1) || v.notAfter == static_cast<time_t>(-1) ||
        v.notAfter < v.notBefore) {
      return;
    }
    std::lock_guard lock(verifiedMu);
    auto [it, inserted] = verified.try_emplace(std::string(der), v);
    if (!inserted) {
      return;
    }
    verifiedOrder.emplace_back(it->first);
    if (verifiedOrder.size() > kVerifiedCap) {
      auto oldest = verified.find(verifiedOrder.front());
      verifiedOrder.pop_front();
      verified.erase(oldest);
    }
  }

  Anchors() = default;
  Anchors(const Anchors&) = delete;
  Anchors& operator=(const Anchors&) = delete;
  ~Anchors() {
    if (list != nullptr) {
      gnutls_x509_trust_list_deinit(list, 1);
    }
    for (auto& ca : cas) {
      gnutls_x509_crt_deinit(ca.crt);
    }
  }
};

Credentials::Credentials() {
  if (gnutls_certificate_allocate_credentials(&cred_) != 0) {
    throw std::bad_alloc();
  }
  gnutls_certificate_set_verify_function(cred_, verifyPeer);
}

Credentials::~Credentials() {
  gnutls_certificate_free_credentials(cred_);
}

Status Credentials::LoadKeyPair(const std::string& certPem, const std::string& keyPem) {
  gnutls_datum_t c{reinterpret_cast<unsigned char*>(const_cast<char*>(certPem.data())),
                   static_cast<unsigned>(certPem.size())};
  gnutls_datum_t k{reinterpret_cast<unsigned char*>(const_cast<char*>(keyPem.data())),
                   static_cast<unsigned>(keyPem.size())};
  int rv = gnutls_certificate_set_x509_key_mem2(cred_, &c, &k, GNUTLS_X509_FMT_PEM, nullptr, 0);
  if (rv < 0) {
    return Fail(fmt::format("tls: failed to load key pair: {}", gnutlsError(rv)));
  }
  hasKeyPair_ = true;
  return {};
}

Status Credentials::SetTrust(const CertPool& pool) {
  auto anchors = std::make_unique<Anchors>();
  if (gnutls_x509_trust_list_init(&anchors->list, 0) < 0) {
    anchors->list = nullptr;
    return Fail("tls: out of memory");
  }
  std::vector<gnutls_x509_crt_t> list;
  list.reserve(pool.certs.size());
  for (const auto& der : pool.certs) {
    gnutls_x509_crt_t crt = nullptr;
    if (gnutls_x509_crt_init(&crt) != 0) {
      continue;
    }
    gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    if (gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER) != 0) {
      gnutls_x509_crt_deinit(crt);
      continue;
    }
    list.push_back(crt);
  }
  // The list owns the certificates it took.
  int rv = list.empty() ? 0
                        : gnutls_x509_trust_list_add_cas(anchors->list, list.data(),
                                                         static_cast<unsigned>(list.size()), 0);
  if (rv <= 0) {
    return Fail("failed to load ca certs");
  }
  for (const auto& der : pool.certs) {
    Anchors::CA ca;
    gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    gnutls_datum_t dn{};
    if (gnutls_x509_crt_init(&ca.crt) != 0) {
      continue;
    }
    if (gnutls_x509_crt_import(ca.crt, &d, GNUTLS_X509_FMT_DER) != 0 ||
        gnutls_x509_crt_get_raw_dn(ca.crt, &dn) != 0) {
      gnutls_x509_crt_deinit(ca.crt);
      continue;
    }
    ca.der = der;
    ca.subject.assign(dn.data, dn.data + dn.size);
    gnutls_free(dn.data);
    anchors->cas.push_back(std::move(ca));
  }
  trusted_ = static_cast<size_t>(rv);
  anchors_ = std::move(anchors);
  return {};
}

int Credentials::VerifyChain(const gnutls_x509_crt_t* chain, unsigned n,
                             const gnutls_datum_t& leafDER, unsigned* status) const {
  if (!anchors_) {
    return GNUTLS_E_INSUFFICIENT_CREDENTIALS;
  }
  // An agent sends its leaf alone, signed by an authority of the bundle under the very name the
  // leaf names as issuer. That leaf is checked against those authorities directly: the general
  // check below would copy the issuer out of the list, sort and shorten the chain, and compare
  // the leaf with the authorities by their names' text forms. A leaf that is itself one of the
  // authorities, or that does not pass here, gets the general check, whose answer counts.
  if (n == 1) {
    const std::string_view der(reinterpret_cast<const char*>(leafDER.data), leafDER.size);
    const time_t now = std::time(nullptr);
    if (anchors_->WasVerified(der, now)) {
      *status = 0;
      return 0;
    }
    std::array<gnutls_x509_crt_t, 4> issuers{};
    size_t found = 0;
    bool direct = true;
    gnutls_datum_t idn{};
    if (gnutls_x509_crt_get_raw_issuer_dn(chain[0], &idn) == 0) {
      for (const auto& ca : anchors_->cas) {
        if (ca.der.size() == leafDER.size &&
            std::memcmp(ca.der.data(), leafDER.data, leafDER.size) == 0) {
          direct = false;
          break;
        }
        if (ca.subject.size() == idn.size &&
            std::memcmp(ca.subject.data(), idn.data, idn.size) == 0) {
          if (found == issuers.size()) {
            direct = false;
            break;
          }
          issuers[found++] = ca.crt;
        }
      }
      gnutls_free(idn.data);
    }
    if (direct && found > 0) {
      unsigned st = 0;
      if (gnutls_x509_crt_verify(chain[0], issuers.data(), static_cast<unsigned>(found),
                                 kVerifyFlags | GNUTLS_VERIFY_DO_NOT_ALLOW_SAME, &st) == 0 &&
          st == 0) {
        anchors_->RememberVerified(der, chain[0], std::span(issuers.data(), found));
        *status = 0;
        return 0;
      }
    }
  }
  return gnutls_x509_trust_list_verify_crt2(anchors_->list, const_cast<gnutls_x509_crt_t*>(chain),
                                            n, nullptr, 0, kVerifyFlags, status, nullptr);
}

Result<std::string> CertificateCN(const std::string& certPath) {
  auto pem = readFile(certPath);
  if (!pem) {
    return Fail(pem.error());
  }
  auto certs = parsePemCerts(*pem);
  if (certs.empty()) {
    return Fail(fmt::format("{}: no certificate", certPath));
  }
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) < 0) {
    return Fail("tls: out of memory");
  }
  gnutls_datum_t d{certs[0].data(), static_cast<unsigned>(certs[0].size())};
  std::string cn;
  if (gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER) == 0) {
    cn = certCN(crt, false);
  }
  gnutls_x509_crt_deinit(crt);
  return cn;
}

Result<CertPool> loadCertPool(const std::string& path) {
  auto pem = readFile(path);
  if (!pem) {
    return Fail(pem.error());
  }
  CertPool pool{parsePemCerts(*pem)};
  if (pool.certs.empty()) {
    return Fail("failed to load ca certs");
  }
  return pool;
}

Result<std::shared_ptr<const Credentials>> LoadCredentials(const std::string& caCertPath,
                                                           const std::string& certPath,
                                                           const std::string& keyPath) {
  std::array<FileID, 3> ids{statFile(caCertPath), statFile(certPath), statFile(keyPath)};
  auto key = std::make_tuple(caCertPath, certPath, keyPath);
  const bool cacheable = ids[0].present == !caCertPath.empty() &&
                         ids[1].present == !certPath.empty() && ids[2].present == !keyPath.empty();
  if (cacheable) {
    std::lock_guard lock(cacheMu);
    auto it = cache.find(key);
    if (it != cache.end() && it->second.ids == ids) {
      return it->second.creds;
    }
  }
  auto creds = buildCredentials(caCertPath, certPath, keyPath);
  if (!creds) {
    return creds;
  }
  if (cacheable) {
    std::lock_guard lock(cacheMu);
    if (cache.size() >= kMaxCacheEntries && !cache.contains(key)) {
      cache.clear();
    }
    cache[key] = CacheEntry{ids, *creds};
  }
  return creds;
}

namespace {

std::shared_ptr<TLSConfig> serverConfig(std::string_view serverName, const std::string& caCertPath,
                                        const std::string& certPath, const std::string& keyPath,
                                        std::shared_ptr<const Credentials> creds) {
  auto cfg = std::make_shared<TLSConfig>();
  cfg->serverName = std::string(serverName);
  cfg->alpn = {std::string(kALPN)};
  cfg->caCertPath = caCertPath;
  cfg->certPath = certPath;
  cfg->keyPath = keyPath;
  cfg->requireClientCert = true;
  cfg->requirePeerCN = true;
  cfg->creds = std::move(creds);
  return cfg;
}

} // namespace

Result<std::shared_ptr<TLSConfig>> NewServerTLSConfigFromFiles(std::string_view serverName,
                                                               const std::string& caCertPath,
                                                               const std::string& certPath,
                                                               const std::string& keyPath) {
  if (caCertPath.empty() || certPath.empty() || keyPath.empty()) {
    return Fail("tls file paths are required");
  }
  // Key pair first, then the pool, so each failure reports its own cause.
  auto creds = LoadCredentials(caCertPath, certPath, keyPath);
  if (!creds) {
    return Fail(creds.error());
  }
  return serverConfig(serverName, caCertPath, certPath, keyPath, *creds);
}

struct ServerTLSFiles::State {
  std::atomic<std::shared_ptr<const TLSConfig>> current;
  std::atomic<uint64_t> generation{0};
  std::mutex mu;                // serialises Refresh; never taken by handshakes
  std::array<FileID, 3> ids;    // guarded by mu: the file versions `current` was built from
  std::optional<Error> failure; // guarded by mu: why those versions do not load
  std::chrono::steady_clock::time_point failedAt{}; // guarded by mu: when they last failed
};

// How often files that failed to load are read again while they stay the same.
constexpr std::chrono::seconds kRetryFailedLoad{1};

ServerTLSFiles::ServerTLSFiles(std::string_view serverName, std::string ca, std::string cert,
                               std::string key)
    : serverName_(serverName), caCertPath_(std::move(ca)), certPath_(std::move(cert)),
      keyPath_(std::move(key)), st_(std::make_unique<State>()) {}

ServerTLSFiles::~ServerTLSFiles() = default;

Result<std::shared_ptr<ServerTLSFiles>> ServerTLSFiles::Open(std::string_view serverName,
                                                             const std::string& caCertPath,
                                                             const std::string& certPath,
                                                             const std::string& keyPath) {
  std::shared_ptr<ServerTLSFiles> f(new ServerTLSFiles(serverName, caCertPath, certPath, keyPath));
  if (auto st = f->Refresh(); !st) {
    return Fail(st.error());
  }
  return f;
}

std::shared_ptr<const TLSConfig> ServerTLSFiles::Current() const {
  return st_->current.load(std::memory_order_acquire);
}

uint64_t ServerTLSFiles::Generation() const {
  return st_->generation.load(std::memory_order_acquire);
}

Status ServerTLSFiles::Refresh() {
  std::lock_guard lock(st_->mu);
  const std::array<FileID, 3> ids{statFile(caCertPath_), statFile(certPath_), statFile(keyPath_)};
  if (st_->generation.load(std::memory_order_relaxed) > 0 && ids == st_->ids) {
    if (!st_->failure) {
      return {};
    }
    // The cause may pass (descriptors or memory short just as a renewal landed): unchanged
    // files that failed are read again, at most once a second, instead of refusing every
    // handshake until the next renewal.
    if (std::chrono::steady_clock::now() - st_->failedAt < kRetryFailedLoad) {
      return Fail(*st_->failure);
    }
  }
  st_->ids = ids;
  std::shared_ptr<const TLSConfig> next;
  auto cfg = NewServerTLSConfigFromFiles(serverName_, caCertPath_, certPath_, keyPath_);
  if (cfg) {
    next = std::move(*cfg);
    st_->failure.reset();
  } else {
    st_->failure = cfg.error();
    st_->failedAt = std::chrono::steady_clock::now();
  }
  st_->current.store(std::move(next), std::memory_order_release);
  st_->generation.fetch_add(1, std::memory_order_release);
  if (st_->failure) {
    return Fail(*st_->failure);
  }
  return {};
}

Result<std::shared_ptr<TLSConfig>> NewFollowingServerTLSConfig(std::string_view serverName,
                                                               const std::string& caCertPath,
                                                               const std::string& certPath,
                                                               const std::string& keyPath) {
  auto files = ServerTLSFiles::Open(serverName, caCertPath, certPath, keyPath);
  if (!files) {
    return Fail(files.error());
  }
  auto cfg = std::make_shared<TLSConfig>(*(*files)->Current());
  cfg->files = std::move(*files);
  return cfg;
}

struct TLSFilesWatch::Loop : std::enable_shared_from_this<Loop> {
  Loop(const asio::any_io_executor& ex, std::shared_ptr<ServerTLSFiles> f)
      : desc(ex), timer(ex), files(std::move(f)) {}

  // Watches the directories (a renewal usually replaces a file by renaming another onto it);
  // false when the kernel cannot.
  bool watch() {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
      return false;
    }
    std::set<std::string> dirs;
    for (const std::string* p : {&files->CACertPath(), &files->CertPath(), &files->KeyPath()}) {
      std::filesystem::path path(*p);
      names.insert(path.filename().string());
      dirs.insert(path.has_parent_path() ? path.parent_path().string() : std::string("."));
    }
    constexpr uint32_t kEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                 IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
    for (const auto& d : dirs) {
      if (::inotify_add_watch(fd, d.c_str(), kEvents) < 0) {
        ::close(fd);
        return false;
      }
    }
    boost::system::error_code ec;
    desc.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return false;
    }
    return true;
  }

  // Whether queued events name one of the files (or the watched directory itself).
  bool drain() {
    bool relevant = false;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(desc.native_handle(), buf, sizeof(buf));
      if (n <= 0) {
        return relevant;
      }
      for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        if (ev->len == 0 || (ev->mask & IN_Q_OVERFLOW) != 0 ||
            names.contains(std::string(ev->name))) {
          relevant = true;
        }
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    watching = watch();
    // A change between building the first settings and watching is not missed.
    (void)files->Refresh();
    while (!stopped.load()) {
      boost::system::error_code ec;
      if (watching) {
        co_await desc.async_wait(asio::posix::stream_descriptor::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
        if (ec || stopped.load()) {
          co_return;
        }
        if (!drain()) {
          continue;
        }
      } else {
        timer.expires_after(std::chrono::seconds(1));
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (stopped.load()) {
          co_return;
        }
      }
      (void)files->Refresh();
    }
  }

  asio::posix::stream_descriptor desc;
  asio::steady_timer timer;
  std::shared_ptr<ServerTLSFiles> files;
  std::set<std::string> names;
  bool watching = false; // inotify in use (set on the loop's executor)
  std::atomic<bool> stopped{false};
};

TLSFilesWatch::TLSFilesWatch(const asio::any_io_executor& ex, std::shared_ptr<ServerTLSFiles> files)
    : loop_(std::make_shared<Loop>(ex, std::move(files))) {
  asio::co_spawn(
      ex, [l = loop_]() { return l->run(); }, asio::detached);
}

void TLSFilesWatch::Poll() {
  if (loop_->stopped.load()) {
    return;
  }
  if (loop_->watching && loop_->drain()) {
    (void)loop_->files->Refresh();
  } else if (!loop_->files->Current()) {
    (void)loop_->files->Refresh(); // a failed load is retried (at most once a second)
  }
}

TLSFilesWatch::~TLSFilesWatch() {
  loop_->stopped = true;
  boost::system::error_code ec;
  loop_->desc.close(ec);
  loop_->timer.cancel();
}

Result<std::shared_ptr<TLSConfig>> NewClientTLSConfigFromFiles(const std::string& caCertPath,
                                                               const std::string& certPath,
                                                               const std::string& keyPath) {
  if (certPath.empty() != keyPath.empty()) {
    return Fail("tls: certificate and key must be given together");
  }
  auto creds = LoadCredentials(caCertPath, certPath, keyPath);
  if (!creds) {
    return Fail(creds.error());
  }
  auto cfg = std::make_shared<TLSConfig>();
  cfg->serverName = std::string(kALPN);
  cfg->alpn = {std::string(kALPN)};
  cfg->caCertPath = caCertPath;
  cfg->certPath = certPath;
  cfg->keyPath = keyPath;
  cfg->requireClientCert = false;
  cfg->requirePeerCN = false;
  cfg->creds = *creds;
  return cfg;
}

TLSSession::~TLSSession() {
  if (session_ != nullptr) {
    gnutls_deinit(session_);
  }
}

Status TLSSession::Init(SessionContext* ctx) {
  const TLSConfig& cfg = *ctx->cfg;
  unsigned flags = ctx->server ? (GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET) : GNUTLS_CLIENT;
  flags |= GNUTLS_NO_END_OF_EARLY_DATA;
  if (int rv = gnutls_init(&session_, flags); rv != 0) {
    session_ = nullptr;
    return Fail(fmt::format("tls: init: {}", gnutlsError(rv)));
  }
  gnutls_priority_t prio = sharedPriority();
  if (prio == nullptr) {
    return Fail("tls: priority: invalid priority string");
  }
  if (int rv = gnutls_priority_set(session_, prio); rv != 0) {
    return Fail(fmt::format("tls: priority: {}", gnutlsError(rv)));
  }
  int rv = ctx->server ? ngtcp2_crypto_gnutls_configure_server_session(session_)
                       : ngtcp2_crypto_gnutls_configure_client_session(session_);
  if (rv != 0) {
    return Fail("tls: configure quic session failed");
  }
  gnutls_session_set_ptr(session_, ctx);
  if (cfg.creds) {
    if (int r = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cfg.creds->Get());
        r != 0) {
      return Fail(fmt::format("tls: credentials: {}", gnutlsError(r)));
    }
  } else {
    return Fail("tls: no credentials");
  }
  std::vector<gnutls_datum_t> protos;
  for (const auto& p : cfg.alpn) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                      static_cast<unsigned>(p.size())});
  }
  if (!protos.empty()) {
    unsigned aflags = GNUTLS_ALPN_MANDATORY;
    if (ctx->server) {
      aflags |= GNUTLS_ALPN_SERVER_PRECEDENCE;
    }
    gnutls_alpn_set_protocols(session_, protos.data(), static_cast<unsigned>(protos.size()),
                              aflags);
  }
  if (ctx->server) {
    gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                       clientHelloHook);
    gnutls_certificate_server_set_request(session_, cfg.requireClientCert ? GNUTLS_CERT_REQUIRE
                                                                          : GNUTLS_CERT_REQUEST);
    // No list of acceptable CA names in the certificate request: agents hold one certificate,
    // and a large bundle would only grow the first flight (which is paced before any RTT
    // sample exists).
    gnutls_certificate_send_x509_rdn_sequence(session_, 1);
  } else if (!cfg.serverName.empty()) {
    gnutls_server_name_set(session_, GNUTLS_NAME_DNS, cfg.serverName.data(), cfg.serverName.size());
  }
  return {};
}

void TLSSession::CollectFacts(SessionContext* ctx) const {
  if (session_ == nullptr) {
    return;
  }
  switch (gnutls_protocol_get_version(session_)) {
  case GNUTLS_TLS1_3:
    ctx->facts.tlsVersion = kTLSVersion13;
    break;
  case GNUTLS_TLS1_2:
    ctx->facts.tlsVersion = 0x0303;
    break;
  default:
    ctx->facts.tlsVersion = 0;
  }
  gnutls_datum_t alpn{};
  if (gnutls_alpn_get_selected_protocol(session_, &alpn) == 0) {
    ctx->facts.alpn.assign(reinterpret_cast<const char*>(alpn.data), alpn.size);
  }
  if (const char* g = gnutls_group_get_name(gnutls_group_get(session_)); g != nullptr) {
    ctx->facts.group = g;
  }
  if (const char* c = gnutls_cipher_get_name(gnutls_cipher_get(session_)); c != nullptr) {
    ctx->facts.cipher = c;
  }
}

} // namespace kestal::quic
