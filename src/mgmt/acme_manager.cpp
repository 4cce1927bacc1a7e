#include "mgmt/acme_manager.h"

#include "common/strings.h"
#include "common/wait.h"
#include "mgmt/acme_crypto.h"
#include "pki/file_util.h"

#include <algorithm>
#include <filesystem>
#include <future>

namespace kestal::mgmt {

namespace {

using SysTime = std::chrono::system_clock::time_point;
constexpr auto kDay = std::chrono::hours(24);
constexpr const char* kAccountKeyFile = "acme_account.key";
constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";

class RealClock final : public Clock {
public:
  SysTime Now() const override { return std::chrono::system_clock::now(); }
};

// hostOnly strips the port from a Host header value ("a.test:80", "[::1]:80").
std::string hostOnly(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    std::size_t end = host.find(']');
    return std::string(end == std::string_view::npos ? host : host.substr(0, end + 1));
  }
  std::size_t colon = host.find(':');
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return std::string(host);
}

// A cache file name must stay inside the cache directory whatever the configured name is.
bool safeFileName(const std::string& host) {
  return !host.empty() && host != "." && host != ".." &&
         host.find_first_of("/\\") == std::string::npos && host.find('\0') == std::string::npos;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '&':
      out += "&amp;";
      break;
    case '"':
      out += "&#34;";
      break;
    case '\'':
      out += "&#39;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

// Carried by an order that failed in its challenge, which another challenge type may pass.
const Error kChallengeFailed{"acme: challenge failed"};

} // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

bool RenewalDue(SysTime notBefore, SysTime notAfter, SysTime now) {
  const auto lifetime = notAfter - notBefore;
  const auto third = lifetime / 3;
  auto threshold = std::max<SysTime::duration>(third, 30 * kDay);
  if (lifetime <= 60 * kDay) {
    threshold = third;
  }
  return notAfter - now <= threshold;
}

struct ACMEManager::Flight {
  std::vector<std::function<void(Result<CertPtr>)>> waiters;
  std::jthread thread;
  bool done = false;
};

ACMEManager::ACMEManager(ACMEManagerOptions opts)
    : opts_(std::move(opts)), clock_(opts_.clock != nullptr ? *opts_.clock : SystemClock()) {
  for (std::string& h : opts_.hosts) {
    h = NormalizeHost(h);
  }
  opts_.email = std::string(TrimSpace(opts_.email));
  if (opts_.directoryURL.empty()) {
    opts_.directoryURL = DefaultACMEDirectoryURL();
  }
  opts_.client.directoryURL = opts_.directoryURL;
  opts_.client.caFile = opts_.caFile;
  opts_.client.logger = opts_.logger;
  loadCache();
  renewer_ = std::jthread([this](std::stop_token st) { renewLoop(st); });
}

ACMEManager::~ACMEManager() {
  renewer_.request_stop();
  if (renewer_.joinable()) {
    renewer_.join();
  }
  std::vector<std::shared_ptr<Flight>> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& [h, f] : flights_) {
      all.push_back(f);
    }
    all.insert(all.end(), finished_.begin(), finished_.end());
  }
  for (auto& f : all) {
    f->thread.request_stop();
  }
  for (auto& f : all) {
    if (f->thread.joinable()) {
      f->thread.join();
    }
  }
}

std::string ACMEManager::NormalizeHost(std::string_view host) {
  std::string h = ToLower(TrimSpace(host));
  if (!h.empty() && h.back() == '.') {
    h.pop_back();
  }
  return h;
}

Status ACMEManager::HostPolicy(const std::string& host) const {
  const std::string h = NormalizeHost(host);
  if (!h.empty() && std::ranges::find(opts_.hosts, h) != opts_.hosts.end()) {
    return {};
  }
  return Fail("acme: host " + Quote(host) + " is not allowed by the host policy");
}

bool ACMEManager::validNow(const pki::KeyPair& pair, const std::string& host) const {
  return clock_.Now() < pair.leaf.NotAfter() && CertMatchesHost(pair.leaf, host);
}

void ACMEManager::loadCache() {
  if (opts_.cacheDir.empty()) {
    return;
  }
  for (const std::string& host : opts_.hosts) {
    if (!safeFileName(host)) {
      continue;
    }
    Result<std::string> pem = pki::ReadFile(std::filesystem::path(opts_.cacheDir) / host);
    if (!pem) {
      if (!Is(pem.error(), pki::ErrNotExist) && opts_.logger != nullptr) {
        opts_.logger->Warn("acme_cache_read_failed", {{"host", host}, {"error", pem.error()}});
      }
      continue;
    }
    Result<pki::KeyPair> pair = pki::LoadKeyPairPEM(*pem, *pem);
    if (!pair || !CertMatchesHost(pair->leaf, host)) {
      if (opts_.logger != nullptr) {
        opts_.logger->Warn("acme_cache_invalid",
                           {{"host", host},
                            {"error", pair ? std::string("certificate does not match host")
                                           : pair.error().Message()}});
      }
      continue;
    }
    certs_[host] = std::make_shared<const pki::KeyPair>(std::move(*pair));
  }
}

CertPtr ACMEManager::Cached(const std::string& rawHost) {
  const std::string host = NormalizeHost(rawHost);
  CertPtr cert;
  {
    std::lock_guard lock(mu_);
    auto it = certs_.find(host);
    if (it == certs_.end()) {
      return nullptr;
    }
    cert = it->second;
  }
  if (!validNow(*cert, host)) {
    return nullptr;
  }
  if (RenewalDue(NotBefore(cert->leaf), cert->leaf.NotAfter(), clock_.Now())) {
    startFlight(host, nullptr);
  }
  return cert;
}

void ACMEManager::Obtain(const std::string& rawHost, std::function<void(Result<CertPtr>)> done) {
  const std::string host = NormalizeHost(rawHost);
  if (Status p = HostPolicy(host); !p) {
    done(std::unexpected(p.error()));
    return;
  }
  if (CertPtr c = Cached(host)) {
    done(c);
    return;
  }
  startFlight(host, std::move(done));
}

void ACMEManager::startFlight(const std::string& host, std::function<void(Result<CertPtr>)> done) {
  pruneFinished();
  std::unique_lock lock(mu_);
  if (stopping_) {
    lock.unlock();
    if (done) {
      done(Fail("acme: certificate manager is stopping"));
    }
    return;
  }
  if (auto it = flights_.find(host); it != flights_.end()) {
    if (done) {
      it->second->waiters.push_back(std::move(done));
    }
    return;
  }
  if (auto it = failures_.find(host);
      it != failures_.end() && std::chrono::steady_clock::now() < it->second.retryAt) {
    Error err = it->second.err;
    lock.unlock();
    if (done) {
      done(std::unexpected(err));
    }
    return;
  }
  auto flight = std::make_shared<Flight>();
  if (done) {
    flight->waiters.push_back(std::move(done));
  }
  flights_[host] = flight;
  flight->thread = std::jthread([this, host](std::stop_token st) { runFlight(st, host); });
}

void ACMEManager::pruneFinished() {
  std::vector<std::shared_ptr<Flight>> done;
  {
    std::lock_guard lock(mu_);
    done.swap(finished_);
  }
  for (auto& f : done) {
    if (f->thread.joinable()) {
      f->thread.join();
    }
  }
}

void ACMEManager::runFlight(std::stop_token st, const std::string& host) {
  Result<CertPtr> res = order(st, host);
  std::vector<std::function<void(Result<CertPtr>)>> waiters;
  {
    std::lock_guard lock(mu_);
    auto it = flights_.find(host);
    if (it != flights_.end()) {
      waiters.swap(it->second->waiters);
      it->second->done = true;
      finished_.push_back(it->second);
      flights_.erase(it);
    }
    if (res) {
      certs_[host] = *res;
      failures_.erase(host);
    } else {
      Failure& f = failures_[host];
      f.backoff = f.backoff.count() == 0 ? opts_.failureBackoff
                                         : std::min(f.backoff * 2, opts_.failureBackoffMax);
      f.retryAt = std::chrono::steady_clock::now() + f.backoff;
      f.err = res.error();
    }
  }
  if (opts_.logger != nullptr) {
    if (res) {
      opts_.logger->Info("acme_certificate_obtained",
                         {{"host", host},
                          {"not_after", static_cast<int64_t>(std::chrono::system_clock::to_time_t(
                                            (*res)->leaf.NotAfter()))}});
    } else {
      opts_.logger->Error("acme_certificate_failed", {{"host", host}, {"error", res.error()}});
    }
  }
  for (auto& w : waiters) {
    w(res);
  }
}

Result<CertPtr> ACMEManager::Get(std::stop_token st, const std::string& host) {
  auto promise = std::make_shared<std::promise<Result<CertPtr>>>();
  std::future<Result<CertPtr>> fut = promise->get_future();
  Obtain(host, [promise](Result<CertPtr> r) { promise->set_value(std::move(r)); });
  while (fut.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (st.stop_requested()) {
      return Fail("acme: context canceled");
    }
  }
  return fut.get();
}

CertPtr ACMEManager::ChallengeCert(const std::string& host) const {
  std::lock_guard lock(mu_);
  auto it = alpnCerts_.find(NormalizeHost(host));
  return it == alpnCerts_.end() ? nullptr : it->second;
}

int ACMEManager::OrdersStarted() const {
  std::lock_guard lock(mu_);
  return ordersStarted_;
}

Result<ACMEClient*> ACMEManager::client(std::stop_token /*st*/) {
  std::lock_guard clientLock(clientMu_);
  {
    std::lock_guard lock(mu_);
    if (client_) {
      return client_.get();
    }
  }
  std::shared_ptr<EVP_PKEY> key;
  const std::filesystem::path keyPath =
      opts_.cacheDir.empty() ? std::filesystem::path()
                             : std::filesystem::path(opts_.cacheDir) / kAccountKeyFile;
  if (!keyPath.empty()) {
    if (Result<std::string> pem = pki::ReadFile(keyPath); pem) {
      Result<std::shared_ptr<EVP_PKEY>> k = ParsePrivateKeyPEM(*pem);
      if (!k) {
        return FailWrap("acme: account key " + keyPath.string(), k.error());
      }
      key = *k;
    } else if (!Is(pem.error(), pki::ErrNotExist)) {
      return FailWrap("acme: account key", pem.error());
    }
  }
  if (!key) {
    Result<std::shared_ptr<EVP_PKEY>> k = GenerateP256Key();
    if (!k) {
      return std::unexpected(k.error());
    }
    key = *k;
    if (!keyPath.empty()) {
      Result<std::string> pem = PrivateKeyPEM(key.get());
      if (!pem) {
        return std::unexpected(pem.error());
      }
      if (Status d = pki::MakeDirs(opts_.cacheDir, 0700); !d) {
        return FailWrap("acme: cache dir", d.error());
      }
      if (Status w = pki::ReplaceFile(keyPath, *pem, 0600); !w) {
        return FailWrap("acme: write account key", w.error());
      }
    }
  }
  std::lock_guard lock(mu_);
  client_ = std::make_unique<ACMEClient>(opts_.client, key);
  return client_.get();
}

Result<CertPtr> ACMEManager::order(std::stop_token st, const std::string& host) {
  if (opts_.challengeTypes.empty()) {
    return Fail("acme: no challenge types enabled");
  }
  std::optional<Error> last;
  for (const std::string& type : opts_.challengeTypes) {
    Result<CertPtr> r = orderWith(st, host, type);
    if (r || st.stop_requested()) {
      return r;
    }
    last = r.error();
    // Only a failed challenge is worth another try with a different type.
    if (!Is(r.error(), kChallengeFailed)) {
      break;
    }
  }
  return std::unexpected(*last);
}

Result<CertPtr> ACMEManager::orderWith(std::stop_token st, const std::string& host,
                                       const std::string& type) {
  Result<ACMEClient*> c = client(st);
  if (!c) {
    return std::unexpected(c.error());
  }
  ACMEClient& cl = **c;
  if (Status reg = cl.Register(st, opts_.email); !reg) {
    return std::unexpected(reg.error());
  }
  {
    std::lock_guard lock(mu_);
    ++ordersStarted_;
  }
  Result<ACMEOrder> ord = cl.NewOrder(st, {host});
  if (!ord) {
    return std::unexpected(ord.error());
  }
  for (const std::string& authzURL : ord->authorizations) {
    Result<ACMEAuthorization> a = cl.GetAuthorization(st, authzURL);
    if (!a) {
      return std::unexpected(a.error());
    }
    if (a->status == "valid") {
      continue;
    }
    auto chal = std::ranges::find_if(a->challenges,
                                     [&](const ACMEChallenge& ch) { return ch.type == type; });
    if (chal == a->challenges.end()) {
      return Fail(Error::WithCause("acme: no " + type + " challenge offered for " + host,
                                   kChallengeFailed));
    }
    const std::string keyAuth = cl.KeyAuthorization(chal->token);
    // The answer is published before the server is told to look, and withdrawn afterwards.
    if (type == kChallengeHTTP01) {
      std::lock_guard lock(mu_);
      httpTokens_[chal->token] = keyAuth;
    } else if (type == kChallengeTLSALPN01) {
      Result<pki::KeyPair> cert = TLSALPNChallengeCert(host, keyAuth);
      if (!cert) {
        return std::unexpected(cert.error());
      }
      std::lock_guard lock(mu_);
      alpnCerts_[host] = std::make_shared<const pki::KeyPair>(std::move(*cert));
    } else {
      return Fail("acme: unsupported challenge type " + type);
    }
    Status accepted = cl.Accept(st, *chal);
    Result<ACMEAuthorization> done =
        accepted ? cl.WaitAuthorization(st, authzURL) : Result<ACMEAuthorization>();
    {
      std::lock_guard lock(mu_);
      httpTokens_.erase(chal->token);
      alpnCerts_.erase(host);
    }
    if (!accepted) {
      return std::unexpected(accepted.error());
    }
    if (!done) {
      return Fail(Error::WithCause(done.error().Message(), kChallengeFailed));
    }
  }

  Result<std::shared_ptr<EVP_PKEY>> certKey = GenerateP256Key();
  if (!certKey) {
    return std::unexpected(certKey.error());
  }
  Result<pki::Bytes> csr = CreateCSR(certKey->get(), {host});
  if (!csr) {
    return std::unexpected(csr.error());
  }
  Result<ACMEOrder> fin =
      cl.Finalize(st, *ord, std::string(reinterpret_cast<const char*>(csr->data()), csr->size()));
  if (!fin) {
    return std::unexpected(fin.error());
  }
  if (fin->certificate.empty()) {
    return Fail("acme: order is valid but names no certificate");
  }
  Result<std::string> chain = cl.Download(st, fin->certificate);
  if (!chain) {
    return std::unexpected(chain.error());
  }
  Result<std::string> keyPEM = PrivateKeyPEM(certKey->get());
  if (!keyPEM) {
    return std::unexpected(keyPEM.error());
  }
  Result<pki::KeyPair> pair = pki::LoadKeyPairPEM(*chain, *keyPEM);
  if (!pair) {
    return FailWrap("acme: issued certificate", pair.error());
  }
  if (!CertMatchesHost(pair->leaf, host)) {
    return Fail("acme: issued certificate does not cover " + host);
  }
  if (!opts_.cacheDir.empty() && safeFileName(host)) {
    Status w = pki::MakeDirs(opts_.cacheDir, 0700);
    if (w) {
      w = pki::ReplaceFile(std::filesystem::path(opts_.cacheDir) / host, *keyPEM + *chain, 0600);
    }
    // The certificate is good even when it cannot be kept; the next start orders again.
    if (!w && opts_.logger != nullptr) {
      opts_.logger->Error("acme_cache_write_failed", {{"host", host}, {"error", w.error()}});
    }
  }
  return std::make_shared<const pki::KeyPair>(std::move(*pair));
}

void ACMEManager::renewLoop(std::stop_token st) {
  while (SleepFor(st, opts_.renewCheckInterval)) {
    std::vector<std::string> hosts;
    {
      std::lock_guard lock(mu_);
      for (const auto& [h, c] : certs_) {
        hosts.push_back(h);
      }
    }
    for (const std::string& h : hosts) {
      Cached(h); // starts a renewal when one is due
    }
  }
}

Handler ACMEManager::HTTPHandler() {
  return [this](ResponseWriter& w, Request& r) {
    const std::string host = hostOnly(r.header.Get("Host"));
    if (r.path.starts_with(kChallengePrefix)) {
      if (Status p = HostPolicy(host); !p) {
        HTTPError(w, p.error().Message(), 403);
        return;
      }
      const std::string token = r.path.substr(kChallengePrefix.size());
      std::string keyAuth;
      {
        std::lock_guard lock(mu_);
        auto it = httpTokens_.find(token);
        if (it != httpTokens_.end()) {
          keyAuth = it->second;
        }
      }
      if (keyAuth.empty()) {
        HTTPError(w, "acme: unknown challenge token", 404);
        return;
      }
      w.HeaderMap().Set("Content-Type", "text/plain");
      w.Write(keyAuth);
      return;
    }
    if (r.method != "GET" && r.method != "HEAD") {
      HTTPError(w, "Use HTTPS", 400);
      return;
    }
    std::string uri = r.target;
    if (uri.empty() || uri.front() != '/') {
      uri = r.path + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
    }
    const std::string target = "https://" + host + uri;
    w.HeaderMap().Set("Location", target);
    if (r.method == "GET") {
      w.HeaderMap().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(302);
      w.Write("<a href=\"" + htmlEscape(target) + "\">Found</a>.\n\n");
      return;
    }
    w.WriteHeader(302);
  };
}

} // namespace kestal::mgmt
