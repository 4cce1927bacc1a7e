#include "fixtures/acme_pebble.h"
#include "mgmt/acme_crypto.h"
#include "mgmt/acme_manager.h"
#include "mgmt/server.h"
#include "pki/file_util.h"
#include "test_support.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <thread>

namespace kestal::mgmt {
namespace {

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;
using testing::FakeLogger;
using testing::Pebble;

constexpr auto kDay = std::chrono::hours(24);

TEST(ACMERenewal, DueAtAThirdOrThirtyDaysWhicheverComesFirst) {
  const SysTime t0 = std::chrono::system_clock::from_time_t(1'700'000'000);
  struct Case {
    const char* name;
    std::chrono::hours lifetime;
    std::chrono::hours remaining;
    bool due;
  };
  const Case cases[] = {
      {"90 days, 31 left", 90 * kDay, 31 * kDay, false},
      {"90 days, 30 left", 90 * kDay, 30 * kDay, true},
      {"1 year, 122 left (third reached first)", 365 * kDay, 122 * kDay, false},
      {"1 year, 121 left", 365 * kDay, 121 * kDay, true},
      {"75 days, 31 left (30 days reached first)", 75 * kDay, 31 * kDay, false},
      {"75 days, 30 left", 75 * kDay, 30 * kDay, true},
      // Short-lived: the third alone decides, or a fresh certificate would be renewed at once.
      {"7 days, fresh", 7 * kDay, 7 * kDay, false},
      {"7 days, 3 left", 7 * kDay, 3 * kDay, false},
      {"7 days, 2 left", 7 * kDay, 2 * kDay, true},
      {"expired", 90 * kDay, -kDay, true},
  };
  for (const Case& c : cases) {
    const SysTime notBefore = t0;
    const SysTime notAfter = t0 + c.lifetime;
    EXPECT_EQ(RenewalDue(notBefore, notAfter, notAfter - c.remaining), c.due) << c.name;
  }
}

class FakeClock final : public Clock {
public:
  SysTime Now() const override { return std::chrono::system_clock::now() + offset.load(); }
  std::atomic<std::chrono::system_clock::duration> offset{std::chrono::system_clock::duration(0)};
};

// verifyChain checks that `pair` chains to the PEM roots of `rootFile` for TLS servers.
bool verifyChain(const pki::KeyPair& pair, const std::string& rootFile) {
  auto pem = pki::ReadFile(rootFile);
  if (!pem) {
    return false;
  }
  X509_STORE* store = X509_STORE_new();
  for (const auto& b : pki::DecodePEMBlocks(*pem)) {
    if (auto c = pki::ParseCertificate(b.bytes); c) {
      X509_STORE_add_cert(store, c->Native());
    }
  }
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (const auto& c : pair.chain) {
    sk_X509_push(untrusted, c.Native());
  }
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, pair.leaf.Native(), untrusted);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  return ok;
}

unsigned modeOf(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    return 0;
  }
  return st.st_mode & 0777;
}

// One pebble and one challenge server for the suite; the challenge server hands requests to
// whichever manager the current test installed.
class ACMEManagerPebble : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(Pebble::Available()) << "pebble is not installed (scripts/install-deps.sh)";
    stop_ = new std::stop_source();
    std::promise<std::string> bound;
    auto fut = bound.get_future();
    ServerOptions so;
    so.onListening = [&bound](const std::string& a) { bound.set_value(a); };
    challenge_ = new std::jthread([so, token = stop_->get_token()] {
      (void)mgmt::Run(
          token, "relay", "127.0.0.1:0",
          [](ResponseWriter& w, Request& r) {
            std::lock_guard lock(handlerMu_);
            if (handler_) {
              handler_(w, r);
            } else {
              NotFound(w, r);
            }
          },
          nullptr, so);
    });
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    challengeAddr_ = fut.get();
    const int port = std::stoi(challengeAddr_.substr(challengeAddr_.rfind(':') + 1));
    pebble_ = new Pebble();
    // No test here answers TLS-ALPN-01 on a listener, so its port is a closed one.
    closedPort_ = new kestal::testing::ReservedPort();
    ASSERT_TRUE(pebble_->Start(port, closedPort_->Port())) << pebble_->Output();
  }
  static void TearDownTestSuite() {
    stop_->request_stop();
    delete challenge_;
    delete pebble_;
    delete closedPort_;
    delete stop_;
  }
  void TearDown() override { Install(nullptr); }

  static void Install(ACMEManager* m) {
    std::lock_guard lock(handlerMu_);
    handler_ = m != nullptr ? m->HTTPHandler() : Handler();
  }

  ACMEManagerOptions Options(const std::filesystem::path& cacheDir) {
    ACMEManagerOptions o;
    o.hosts = {"relay.test", "Other.Test"};
    o.cacheDir = cacheDir.string();
    o.email = "  ops@example.test ";
    o.directoryURL = pebble_->DirectoryURL();
    o.caFile = pebble_->CAFile();
    o.challengeTypes = {kChallengeHTTP01};
    o.logger = &log_;
    return o;
  }

  FakeLogger log_;
  static inline std::stop_source* stop_ = nullptr;
  static inline std::jthread* challenge_ = nullptr;
  static inline std::string challengeAddr_;
  static inline Pebble* pebble_ = nullptr;
  static inline kestal::testing::ReservedPort* closedPort_ = nullptr;
  static inline std::mutex handlerMu_;
  static inline Handler handler_;
};

TEST_F(ACMEManagerPebble, ObtainsThroughHTTP01CachesAndReusesAfterRestart) {
  kestal::testing::TempDir tmp;
  const auto cacheDir = tmp / "acme-cache";
  SysTime firstNotAfter;
  {
    ACMEManager m(Options(cacheDir));
    Install(&m);
    Result<CertPtr> cert = m.Get(std::stop_token(), "RELAY.test.");
    ASSERT_TRUE(cert) << cert.error().Message() << "\n" << pebble_->Output();
    EXPECT_TRUE(CertMatchesHost((*cert)->leaf, "relay.test"));
    EXPECT_TRUE(verifyChain(**cert, pebble_->RootFile()));
    EXPECT_EQ(m.OrdersStarted(), 1);
    firstNotAfter = (*cert)->leaf.NotAfter();
    // Held in memory now: a second ask places no order.
    ASSERT_TRUE(m.Get(std::stop_token(), "relay.test"));
    EXPECT_EQ(m.OrdersStarted(), 1);
    EXPECT_EQ(log_.Named("acme_certificate_obtained").size(), 1u);
    Install(nullptr);
  }
  EXPECT_EQ(modeOf(cacheDir), 0700u);
  EXPECT_EQ(modeOf(cacheDir / "relay.test"), 0600u);
  EXPECT_EQ(modeOf(cacheDir / "acme_account.key"), 0600u);

  // A restart serves the cached certificate without talking to the server.
  ACMEManager again(Options(cacheDir));
  CertPtr cached = again.Cached("relay.test");
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->leaf.NotAfter(), firstNotAfter);
  ASSERT_TRUE(again.Get(std::stop_token(), "relay.test"));
  EXPECT_EQ(again.OrdersStarted(), 0);
}

TEST_F(ACMEManagerPebble, RenewsWhenDueAndKeepsServingTheOldCertificateMeanwhile) {
  kestal::testing::TempDir tmp;
  FakeClock clock;
  auto opts = Options(tmp.Path());
  opts.clock = &clock;
  ACMEManager m(opts);
  Install(&m);
  Result<CertPtr> first = m.Get(std::stop_token(), "other.test");
  ASSERT_TRUE(first) << first.error().Message();
  const auto lifetime = (*first)->leaf.NotAfter() - NotBefore((*first)->leaf);

  // Not yet due: half-way through a long lifetime nothing happens.
  clock.offset = lifetime / 2;
  EXPECT_EQ(m.Cached("other.test"), *first);
  EXPECT_EQ(m.OrdersStarted(), 1);

  // Due: the old certificate is still served while the renewal runs.
  clock.offset = lifetime - lifetime / 4;
  EXPECT_EQ(m.Cached("other.test"), *first);
  CertPtr renewed;
  ASSERT_TRUE(kestal::testing::WaitUntil(
      [&] {
        renewed = m.Cached("other.test");
        return renewed != nullptr && renewed != *first;
      },
      60s))
      << pebble_->Output();
  EXPECT_EQ(m.OrdersStarted(), 2);
  EXPECT_NE(renewed->leaf.DER(), (*first)->leaf.DER());
}

TEST_F(ACMEManagerPebble, ConcurrentAsksForOneNameShareOneOrder) {
  kestal::testing::TempDir tmp;
  ACMEManager m(Options(tmp.Path()));
  Install(&m);
  std::vector<std::future<Result<CertPtr>>> asks;
  for (int i = 0; i < 4; ++i) {
    asks.push_back(
        std::async(std::launch::async, [&m] { return m.Get(std::stop_token(), "relay.test"); }));
  }
  CertPtr seen;
  for (auto& a : asks) {
    Result<CertPtr> r = a.get();
    ASSERT_TRUE(r) << r.error().Message();
    if (seen == nullptr) {
      seen = *r;
    }
    EXPECT_EQ(*r, seen);
  }
  EXPECT_EQ(m.OrdersStarted(), 1);
}

TEST_F(ACMEManagerPebble, RefusedNameFailedChallengeAndBackOff) {
  kestal::testing::TempDir tmp;
  auto opts = Options(tmp.Path());
  opts.failureBackoff = 1h;
  ACMEManager m(opts);
  // The challenge server does not know this manager, so every HTTP-01 validation fails.
  Install(nullptr);

  Result<CertPtr> refused = m.Get(std::stop_token(), "evil.test");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("not allowed"), std::string::npos);
  EXPECT_EQ(m.OrdersStarted(), 0);

  Result<CertPtr> failed = m.Get(std::stop_token(), "relay.test");
  ASSERT_FALSE(failed);
  EXPECT_EQ(m.OrdersStarted(), 1);
  auto problems = log_.Named("acme_problem");
  ASSERT_FALSE(problems.empty());
  EXPECT_NE(problems.back().Text("type").find("urn:ietf:params:acme:error:"), std::string::npos);
  EXPECT_NE(problems.back().Text("detail"), "");
  ASSERT_EQ(log_.Named("acme_certificate_failed").size(), 1u);

  // Within the back-off the next ask fails at once, without a new order.
  Result<CertPtr> again = m.Get(std::stop_token(), "relay.test");
  ASSERT_FALSE(again);
  EXPECT_EQ(m.OrdersStarted(), 1);
}

TEST(ACMEManagerNonce, RejectedNoncesAreRetried) {
  ASSERT_TRUE(Pebble::Available());
  kestal::testing::TempDir tmp;
  FakeLogger log;
  ACMEManagerOptions o;
  o.hosts = {"relay.test"};
  o.cacheDir = tmp.Path().string();
  o.challengeTypes = {kChallengeHTTP01};
  o.logger = &log;
  // Half of all nonces are refused; enough retries make a run of refusals harmless.
  o.client.nonceRetries = 30;
  Pebble pebble;
  o.directoryURL = pebble.DirectoryURL();
  o.caFile = pebble.CAFile();
  ACMEManager m(o);
  std::stop_source stop;
  std::promise<std::string> bound;
  auto fut = bound.get_future();
  ServerOptions so;
  so.onListening = [&bound](const std::string& a) { bound.set_value(a); };
  std::jthread server([&] {
    (void)mgmt::Run(stop.get_token(), "relay", "127.0.0.1:0", m.HTTPHandler(), nullptr, so);
  });
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  const std::string addr = fut.get();
  const kestal::testing::ReservedPort closed; // no TLS-ALPN-01 listener
  ASSERT_TRUE(pebble.Start(kestal::testing::PortOf(addr), closed.Port(), 50)) << pebble.Output();
  Result<CertPtr> cert = m.Get(std::stop_token(), "relay.test");
  EXPECT_TRUE(cert) << (cert ? "" : cert.error().Message());
  // badNonce never surfaces as a logged problem: it is retried.
  for (const auto& e : log.Named("acme_problem")) {
    EXPECT_NE(e.Text("type"), kBadNonceProblem);
  }
  stop.request_stop();
}

} // namespace
} // namespace kestal::mgmt
