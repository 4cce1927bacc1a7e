#pragma once

// TLS settings of the QUIC transport (GnuTLS underneath; nothing outside src/quic sees GnuTLS).

#include "common/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestal::quic {

// The application protocol every relay connection negotiates.
inline constexpr std::string_view kALPN = "KESTAL";

// TLSVersion13 is the protocol number of TLS 1.3 as reported by Connection::TLSVersion.
inline constexpr uint16_t kTLSVersion13 = 0x0304;

// Credentials is an immutable, shareable set of loaded key material: the own certificate chain
// and key, and the trusted authorities used to verify the peer.
class Credentials;
class ServerTLSFiles;

// CertPool is the parsed content of a CA bundle: the DER of every certificate it holds.
struct CertPool {
  std::vector<std::vector<uint8_t>> certs;
};

// loadCertPool reads the PEM file at `path` and keeps every certificate in it. A read error is
// returned as it is; a file without any certificate gives "failed to load ca certs".
Result<CertPool> loadCertPool(const std::string& path);

// TLSConfig describes one side's TLS settings. Both sides use TLS 1.3 only.
struct TLSConfig {
  std::string serverName;        // sent by clients; servers ignore it
  std::vector<std::string> alpn; // offered (client) or accepted (server) protocols
  std::string caCertPath;        // trusted authorities for the peer's certificate
  std::string certPath;          // own certificate (chain)
  std::string keyPath;           // own private key
  bool requireClientCert = true; // server: a verified client certificate is mandatory
  bool requirePeerCN = true;     // the peer leaf must have a non-empty (trimmed) Common Name
  // Loaded key material; absent for a client that presents no certificate and trusts nobody.
  std::shared_ptr<const Credentials> creds;
  // Server only: when set, every new handshake uses files->Current() instead of this config,
  // so renewed files apply to new connections (a listener keeps the files watched).
  std::shared_ptr<ServerTLSFiles> files;
};

// ServerTLSFiles keeps the server settings built from a CA bundle, a certificate and a key
// current. The settings are rebuilt only when a file's identity (inode, size, times) changed
// and are published whole, so a handshake takes them with one atomic load: no file access and
// no lock per handshake.
class ServerTLSFiles {
public:
  // Open builds the first settings (NewServerTLSConfigFromFiles's errors).
  static Result<std::shared_ptr<ServerTLSFiles>> Open(std::string_view serverName,
                                                      const std::string& caCertPath,
                                                      const std::string& certPath,
                                                      const std::string& keyPath);
  ~ServerTLSFiles();
  ServerTLSFiles(const ServerTLSFiles&) = delete;
  ServerTLSFiles& operator=(const ServerTLSFiles&) = delete;

  // Current is the settings for a new handshake; null while the files do not load (each new
  // handshake is then refused). Any thread.
  std::shared_ptr<const TLSConfig> Current() const;
  // Refresh re-checks the files and, when one changed, rebuilds and publishes the settings
  // (null when they no longer load; the error is returned). Any thread; rebuilds are serialised.
  Status Refresh();
  // Generation counts published changes (tests and diagnostics).
  uint64_t Generation() const;
  const std::string& CACertPath() const { return caCertPath_; }
  const std::string& CertPath() const { return certPath_; }
  const std::string& KeyPath() const { return keyPath_; }

private:
  struct State;
  ServerTLSFiles(std::string_view serverName, std::string ca, std::string cert, std::string key);

  const std::string serverName_, caCertPath_, certPath_, keyPath_;
  std::unique_ptr<State> st_;
};

// TLSFilesWatch refreshes a ServerTLSFiles whenever one of its files is written, replaced or
// removed (inotify on the files' directories), and once a second where the kernel cannot
// watch them. It runs on `ex`; destroying it (on any thread) ends the watch.
class TLSFilesWatch {
public:
  TLSFilesWatch(const boost::asio::any_io_executor& ex, std::shared_ptr<ServerTLSFiles> files);
  ~TLSFilesWatch();
  TLSFilesWatch(const TLSFilesWatch&) = delete;
  TLSFilesWatch& operator=(const TLSFilesWatch&) = delete;

  // Poll applies file changes the kernel has already reported but the watch has not yet read,
  // so a handshake that starts after a renewal finished never gets the old settings. One
  // non-blocking read; while the files fail to load it also reads them again, at most once a
  // second. Call it on `ex` before starting a new handshake.
  void Poll();

  struct Loop;

private:
  std::shared_ptr<Loop> loop_;
};

// NewServerTLSConfigFromFiles builds the server settings: own key pair from certPath/keyPath,
// client authorities from caCertPath, ALPN exactly `serverName`'s protocol kALPN, client
// certificate required and verified, peer leaf with a non-empty Common Name. Files are re-read
// only when their identity (inode, size, times) changed since the last call with the same paths.
// A listener that must follow renewed files uses ServerTLSFiles instead.
Result<std::shared_ptr<TLSConfig>> NewServerTLSConfigFromFiles(std::string_view serverName,
                                                               const std::string& caCertPath,
                                                               const std::string& certPath,
                                                               const std::string& keyPath);

// NewFollowingServerTLSConfig is NewServerTLSConfigFromFiles whose `files` keeps following the
// three files: a listener built with it presents renewed certificates and trusts rotated
// authorities on new connections without a restart.
Result<std::shared_ptr<TLSConfig>> NewFollowingServerTLSConfig(std::string_view serverName,
                                                               const std::string& caCertPath,
                                                               const std::string& certPath,
                                                               const std::string& keyPath);

// NewClientTLSConfigFromFiles builds agent-side settings: ALPN kALPN, the relay verified against
// caCertPath, and the own certificate from certPath/keyPath (both empty: no client certificate;
// caCertPath empty: the relay certificate is not verified).
Result<std::shared_ptr<TLSConfig>> NewClientTLSConfigFromFiles(const std::string& caCertPath,
                                                               const std::string& certPath,
                                                               const std::string& keyPath);

// LoadCredentials loads (or returns the cached) key material for the three paths; empty
// paths are skipped. Exposed for tests and benchmarks.
Result<std::shared_ptr<const Credentials>> LoadCredentials(const std::string& caCertPath,
                                                           const std::string& certPath,
                                                           const std::string& keyPath);

// CertificateCN returns the subject Common Name of the first certificate in a PEM file.
Result<std::string> CertificateCN(const std::string& certPath);

// PeerFacts are what the handshake established about the peer.
struct PeerFacts {
  bool hasCert = false;
  std::string subjectCN;
  std::string issuerCN;
  uint16_t tlsVersion = 0;
  std::string alpn;
  std::string group;  // key exchange group, e.g. "X25519"
  std::string cipher; // record cipher, e.g. "AES-128-GCM"
};

} // namespace kestal::quic
