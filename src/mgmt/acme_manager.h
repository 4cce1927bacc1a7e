#pragma once

// ACMEManager keeps the certificates of a fixed set of host names: it loads them from its
// cache directory, obtains missing ones from an ACME server on first demand (one order per name
// however many handshakes wait for it), renews them ahead of expiry while the old certificate
// keeps being served, and answers the HTTP-01 and TLS-ALPN-01 challenges of its orders.

#include "common/error.h"
#include "log/logger.h"
#include "mgmt/acme_client.h"
#include "mgmt/http.h"
#include "pki/x509.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace kestal::mgmt {

// Clock gives the wall-clock time that certificate validity is judged by; tests replace it.
class Clock {
public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
};
const Clock& SystemClock();

// RenewalDue reports whether a certificate valid from `notBefore` to `notAfter` is to be
// renewed at `now`: once a third of its lifetime or 30 days remain, whichever is reached
// first. For lifetimes of 60 days or less only the third counts, so that a short-lived
// certificate is not renewed again the moment it is issued.
bool RenewalDue(std::chrono::system_clock::time_point notBefore,
                std::chrono::system_clock::time_point notAfter,
                std::chrono::system_clock::time_point now);

inline constexpr const char* kChallengeHTTP01 = "http-01";
inline constexpr const char* kChallengeTLSALPN01 = "tls-alpn-01";

struct ACMEManagerOptions {
  std::vector<std::string> hosts; // the host policy: only these names get certificates
  std::string cacheDir;           // "" keeps everything in memory only
  std::string email;              // account contact, may be empty
  std::string directoryURL;       // "" means DefaultACMEDirectoryURL()
  std::string caFile;             // extra roots trusted for the ACME server (tests)
  // Challenge types in order of preference; an order whose challenge fails is retried with the
  // next type.
  std::vector<std::string> challengeTypes{kChallengeTLSALPN01, kChallengeHTTP01};
  const Clock* clock = nullptr;  // null: SystemClock()
  EventLogger* logger = nullptr; // may be null
  // After a failed order, handshakes for that name fail at once until this back-off (doubled
  // per further failure, up to failureBackoffMax) has passed.
  std::chrono::milliseconds failureBackoff{std::chrono::seconds(30)};
  std::chrono::milliseconds failureBackoffMax{std::chrono::hours(1)};
  // How often cached certificates are checked for renewal in the background.
  std::chrono::milliseconds renewCheckInterval{std::chrono::hours(1)};
  ACMEClientOptions client; // directoryURL, caFile and logger are filled from the fields above
};

using CertPtr = std::shared_ptr<const pki::KeyPair>;

class ACMEManager {
public:
  explicit ACMEManager(ACMEManagerOptions opts);
  // Stops orders in flight and waits for their threads.
  ~ACMEManager();
  ACMEManager(const ACMEManager&) = delete;
  ACMEManager& operator=(const ACMEManager&) = delete;

  // NormalizeHost lower-cases a name and drops one trailing dot.
  static std::string NormalizeHost(std::string_view host);

  // HostPolicy accepts exactly the configured names.
  Status HostPolicy(const std::string& host) const;

  // Cached returns the certificate held for `host` if it is still valid, without waiting; when
  // it is due for renewal a renewal is started in the background. Any thread.
  CertPtr Cached(const std::string& host);

  // Obtain calls `done` with a valid certificate for `host`: at once (on the calling thread)
  // when one is held, the name is refused or a recent order failed; otherwise from the order's
  // thread when it ends. Concurrent calls for one name share one order.
  void Obtain(const std::string& host, std::function<void(Result<CertPtr>)> done);

  // Get is Obtain waited for; it gives up when `st` is stopped.
  Result<CertPtr> Get(std::stop_token st, const std::string& host);

  // ChallengeCert is the TLS-ALPN-01 answer certificate for `host` while its challenge is
  // open, null otherwise.
  CertPtr ChallengeCert(const std::string& host) const;

  // HTTPHandler serves HTTP-01 challenges under "/.well-known/acme-challenge/" (403 for a
  // name outside the policy, 404 for an unknown token) and sends everything else to HTTPS:
  // GET and HEAD get a 302 to the same host on port 443, other methods 400 "Use HTTPS".
  Handler HTTPHandler();

  // OrdersStarted counts the orders placed with the ACME server since construction.
  int OrdersStarted() const;

private:
  struct Flight;
  struct Failure {
    std::chrono::steady_clock::time_point retryAt;
    std::chrono::milliseconds backoff{0};
    Error err{""};
  };

  void loadCache();
  void startFlight(const std::string& host, std::function<void(Result<CertPtr>)> done);
  void runFlight(std::stop_token st, const std::string& host);
  Result<CertPtr> order(std::stop_token st, const std::string& host);
  Result<CertPtr> orderWith(std::stop_token st, const std::string& host,
                            const std::string& challengeType);
  Result<ACMEClient*> client(std::stop_token st);
  void renewLoop(std::stop_token st);
  bool validNow(const pki::KeyPair& pair, const std::string& host) const;
  void pruneFinished();

  ACMEManagerOptions opts_;
  const Clock& clock_;

  mutable std::mutex mu_; // guards everything below
  std::map<std::string, CertPtr> certs_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
  std::vector<std::shared_ptr<Flight>> finished_;
  std::map<std::string, Failure> failures_;
  std::map<std::string, std::string> httpTokens_; // token -> key authorisation
  std::map<std::string, CertPtr> alpnCerts_;      // host -> TLS-ALPN-01 answer
  std::unique_ptr<ACMEClient> client_;
  int ordersStarted_ = 0;
  bool stopping_ = false;

  std::mutex clientMu_; // serialises creating the account key and client
  std::jthread renewer_;
};

} // namespace kestal::mgmt
