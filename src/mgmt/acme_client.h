#pragma once

// ACMEClient speaks the ACME protocol (RFC 8555) to one certificate authority: directory,
// nonces, account, orders, authorisations, challenges, finalisation and certificate download.
// All requests go over HTTPS, verified against the system trust store (or SSL_CERT_FILE /
// SSL_CERT_DIR) plus an optional extra CA file.

#include "common/error.h"
#include "log/logger.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace kestal::mgmt {

// The public production directory, used unless KESTAL_ACME_DIRECTORY_URL names another one (a
// staging or private ACME server).
inline constexpr const char* kDefaultACMEDirectoryURL =
    "https://acme-v02.api.letsencrypt.org/directory";
// DefaultACMEDirectoryURL is $KESTAL_ACME_DIRECTORY_URL when set and not empty, otherwise the
// production directory.
std::string DefaultACMEDirectoryURL();

// ErrACMEProblem is carried by every error that comes from a problem document of the server.
inline const Error ErrACMEProblem{"acme: problem document"};

inline constexpr const char* kBadNonceProblem = "urn:ietf:params:acme:error:badNonce";

// ACMEProblem is a problem document (RFC 7807) returned by the server.
struct ACMEProblem {
  int status = 0;
  std::string type;
  std::string detail;
};

struct ACMEClientOptions {
  std::string directoryURL;
  // Extra trusted roots for the server's certificate (PEM file), besides the system store.
  std::string caFile;
  std::chrono::milliseconds requestTimeout{30000};
  // How often one request is sent again with a fresh nonce after "badNonce".
  int nonceRetries = 5;
  // Polling of authorisations and orders: first delay, its doubling cap, the whole limit.
  std::chrono::milliseconds pollInitial{250};
  std::chrono::milliseconds pollMax{5000};
  std::chrono::milliseconds pollTimeout{std::chrono::minutes(3)};
  EventLogger* logger = nullptr; // may be null
};

struct ACMEChallenge {
  std::string type;
  std::string url;
  std::string token;
  std::string status;
  // The problem document of a failed challenge (empty otherwise).
  std::string errorType;
  std::string errorDetail;
};

struct ACMEAuthorization {
  std::string url;
  std::string status;
  std::string identifier; // the DNS name
  std::vector<ACMEChallenge> challenges;
};

struct ACMEOrder {
  std::string url;
  std::string status;
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;
};

class ACMEClient {
public:
  // `accountKey` is an ECDSA P-256 key; the account is registered on first use.
  ACMEClient(ACMEClientOptions opts, std::shared_ptr<EVP_PKEY> accountKey);
  ~ACMEClient();
  ACMEClient(const ACMEClient&) = delete;
  ACMEClient& operator=(const ACMEClient&) = delete;

  // Register creates (or finds) the account for the key, agreeing to the terms of service,
  // with `email` as contact when not empty. Later calls return at once.
  Status Register(std::stop_token st, const std::string& email);

  Result<ACMEOrder> NewOrder(std::stop_token st, const std::vector<std::string>& domains);
  Result<ACMEAuthorization> GetAuthorization(std::stop_token st, const std::string& url);
  // Accept tells the server the challenge is ready to be validated.
  Status Accept(std::stop_token st, const ACMEChallenge& chal);
  // WaitAuthorization polls until the authorisation is no longer pending; error unless valid.
  Result<ACMEAuthorization> WaitAuthorization(std::stop_token st, const std::string& url);
  // Finalize sends the CSR and polls the order until it is valid (certificate ready).
  Result<ACMEOrder> Finalize(std::stop_token st, const ACMEOrder& order, const std::string& csrDER);
  // Download fetches the certificate chain (PEM).
  Result<std::string> Download(std::stop_token st, const std::string& url);

  // KeyAuthorization is "<token>.<account key thumbprint>".
  std::string KeyAuthorization(const std::string& token) const;

  struct Response {
    int status = 0;
    std::string body;
    std::string location;
    std::string nonce;
    std::string contentType;
    std::chrono::seconds retryAfter{0};
  };

private:
  Result<Response> httpDo(std::stop_token st, const std::string& method, const std::string& url,
                          const std::string& body);
  Status loadDirectory(std::stop_token st);
  Result<std::string> nonce(std::stop_token st);
  // post sends a signed request (payload "" is POST-as-GET); a problem answer is an error,
  // "badNonce" is retried with the nonce that came with it.
  Result<Response> post(std::stop_token st, const std::string& url, const std::string& payload,
                        bool withJWK = false);
  Result<ACMEOrder> getOrder(std::stop_token st, const std::string& url);
  Result<ACMEOrder> waitOrder(std::stop_token st, const std::string& url);

  const ACMEClientOptions opts_;
  const std::shared_ptr<EVP_PKEY> key_;
  std::string jwk_;
  std::string thumbprint_;

  std::mutex mu_; // guards everything below
  bool haveDirectory_ = false;
  std::string newNonceURL_;
  std::string newAccountURL_;
  std::string newOrderURL_;
  std::string kid_; // the account URL once registered
  std::vector<std::string> nonces_;
};

// ParseProblem reads a problem document; nullopt when `body` is not one.
std::optional<ACMEProblem> ParseProblem(int status, const std::string& body);

} // namespace kestal::mgmt
