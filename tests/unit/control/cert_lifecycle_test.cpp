#include "control/cert_lifecycle.h"
#include "metrics/relay_metrics.h"
#include "pki/file_util.h"
#include "pki/pem_bundle.h"
#include "unit/control/control_fixture.h"

#include <gtest/gtest.h>

namespace kestal::control {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::LogCapture;
using testing::Response;
using testing::ScriptedCoordinator;

TEST(RelayCertNeedsRenewal, DecisionTable) {
  kestal::testing::TestCA ca("Mesh CA");
  kestal::testing::TempDir dir;
  auto issue = [&](const std::string& cn, std::chrono::seconds validFor) {
    kestal::testing::CertOptions o;
    o.validFor = validFor;
    return ca.Issue(cn, o);
  };
  auto good = issue("relay-7", 24h);
  kestal::testing::WriteFile(dir / "good.pem", good.certPem);
  kestal::testing::WriteFile(dir / "text.pem", "no pem here");
  kestal::testing::WriteFile(dir / "keyfirst.pem", good.keyPem + good.certPem);
  kestal::testing::WriteFile(dir / "short.pem", issue("relay-7", 5h + 59min).certPem);
  kestal::testing::WriteFile(dir / "enough.pem", issue("relay-7", 6h + 1min).certPem);
  struct Case {
    const char* name;
    std::string file;
    std::string expected;
    bool renew;
  } cases[] = {
      {"missing file", "absent.pem", "relay-7", true},
      {"no PEM block", "text.pem", "relay-7", true},
      {"first block is not a certificate", "keyfirst.pem", "relay-7", true},
      {"matching and long-lived", "good.pem", "relay-7", false},
      {"CN in another letter case", "good.pem", "Relay-7", true},
      {"other relay", "good.pem", "relay-8", true},
      {"no expected id skips the name check", "good.pem", "", false},
      {"5 h 59 min left", "short.pem", "relay-7", true},
      {"6 h 1 min left", "enough.pem", "relay-7", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(relayCertNeedsRenewal((dir / tc.file).string(), tc.expected), tc.renew) << tc.name;
  }
  // Two minutes later the 6 h 1 min certificate is due.
  EXPECT_TRUE(relayCertNeedsRenewal((dir / "enough.pem").string(), "relay-7",
                                    std::chrono::system_clock::now() + 2min));
}

class RenewTest : public ::testing::Test {
protected:
  RenewTest()
      : coordCA_("Coordinator CA"), meshCA_("Mesh CA"), trust_(coordCA_.CertPem()),
        coord_(testing::LoopbackServerCert(coordCA_)) {
    cfg_.CoordinatorURL = coord_.URL() + "/";
    cfg_.RelayStatePath = (dir_ / "relay.state").string();
    cfg_.MeshCert = (dir_ / "mesh.crt").string();
    cfg_.MeshKey = (dir_ / "mesh.key").string();
    cfg_.MeshCACert = (dir_ / "mesh-ca.pem").string();
    EXPECT_TRUE(SaveState(cfg_.RelayStatePath, State("relay-7", "sec")).has_value());
    kestal::testing::WriteFile(cfg_.MeshCACert, meshCA_.CertPem());
    rt_.clock = &clock_;
  }

  std::string renewBody(const std::string& caCert, const std::string& caPrev,
                        const kestal::testing::TestCert& leaf) {
    boost::json::object o{{"ca_cert", caCert}, {"cert", leaf.certPem}, {"key", leaf.keyPem}};
    if (!caPrev.empty()) {
      o["ca_cert_prev"] = caPrev;
    }
    return boost::json::serialize(o);
  }

  kestal::testing::TestCA coordCA_;
  kestal::testing::TestCA meshCA_;
  testing::CoordinatorTrust trust_;
  ScriptedCoordinator coord_;
  kestal::testing::TempDir dir_;
  config::Config cfg_;
  FakeClock clock_;
  Runtime rt_;
  LogCapture log_;
  std::unique_ptr<metrics::Metrics> m_ = metrics::NewWithRegistry("relay", nullptr);
};

TEST_F(RenewTest, WritesBundleCertificateAndKey) {
  kestal::testing::TestCA newCA("Mesh CA 2");
  auto leaf = newCA.Issue("relay-7");
  coord_.Script("/v1/relay/cert-renew", 200, renewBody(newCA.CertPem(), meshCA_.CertPem(), leaf));
  ASSERT_TRUE(renewRelayCert({}, cfg_, rt_).has_value());
  auto req = coord_.Requests().at(0);
  EXPECT_EQ(req.target, "/v1/relay/cert-renew");
  EXPECT_EQ(req.body, R"({"relay_id":"relay-7"})");
  EXPECT_EQ(req.Header("x-kestal-relay-secret"), "sec");
  EXPECT_EQ(pki::ReadFile(cfg_.MeshCert).value(), leaf.certPem);
  EXPECT_EQ(pki::ReadFile(cfg_.MeshKey).value(), leaf.keyPem);
  auto bundle = pki::ParsePEMCertificates(pki::ReadFile(cfg_.MeshCACert).value());
  ASSERT_TRUE(bundle.has_value());
  EXPECT_EQ(bundle->size(), 2u);
  EXPECT_TRUE(pki::BundleContainsAllCerts(pki::ReadFile(cfg_.MeshCACert).value(),
                                          newCA.CertPem() + meshCA_.CertPem()));
  // The written pair loads as the mutual-TLS client identity.
  EXPECT_TRUE(getMTLSHttpClient(cfg_).has_value());
}

// A key the operator left readable by others is 0600 after any renewal; the certificate keeps
// its bits.
TEST_F(RenewTest, RenewedKeyIsPrivateWhateverItsModeBefore) {
  auto old = meshCA_.Issue("relay-7");
  kestal::testing::WriteFile(cfg_.MeshCert, old.certPem, 0644);
  kestal::testing::WriteFile(cfg_.MeshKey, old.keyPem, 0644);
  coord_.Script("/v1/relay/cert-renew", 200, renewBody("", "", meshCA_.Issue("relay-7")));
  ASSERT_TRUE(renewRelayCert({}, cfg_, rt_).has_value());
  auto bits = [](const std::string& path) {
    return std::filesystem::status(path).permissions() & std::filesystem::perms::mask;
  };
  using std::filesystem::perms;
  EXPECT_EQ(bits(cfg_.MeshKey), perms::owner_read | perms::owner_write);
  EXPECT_EQ(bits(cfg_.MeshCert),
            perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
  EXPECT_NE(pki::ReadFile(cfg_.MeshKey).value(), old.keyPem);
}

TEST_F(RenewTest, WithoutCACertTheBundleIsUntouched) {
  const std::string before = "# operator comment\n" + meshCA_.CertPem();
  kestal::testing::WriteFile(cfg_.MeshCACert, before);
  coord_.Script("/v1/relay/cert-renew", 200, renewBody("", "", meshCA_.Issue("relay-7")));
  ASSERT_TRUE(renewRelayCert({}, cfg_, rt_).has_value());
  EXPECT_EQ(pki::ReadFile(cfg_.MeshCACert).value(), before);
}

TEST_F(RenewTest, FailureTextsAndNothingWritten) {
  kestal::testing::TestCert noKey{meshCA_.Issue("relay-7").certPem, ""};
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {"500 with padded body", 500, "  overloaded \n", "mesh-ca returned 500: overloaded"},
      {"201 is not success", 201, "{}", "mesh-ca returned 201: {}"},
      {"empty key", 200, renewBody(meshCA_.CertPem(), "", noKey), "empty cert or key in response"},
      {"bad CA PEM", 200,
       renewBody("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "",
                 meshCA_.Issue("relay-7")),
       "update ca trust bundle: merge bundle: parse new: parse certificate: "},
  };
  const std::string bundleBefore = pki::ReadFile(cfg_.MeshCACert).value();
  for (const auto& tc : cases) {
    coord_.Script("/v1/relay/cert-renew", tc.status, tc.body);
    auto st = renewRelayCert({}, cfg_, rt_);
    ASSERT_FALSE(st.has_value()) << tc.name;
    EXPECT_TRUE(st.error().Message().starts_with(tc.want))
        << tc.name << ": " << st.error().Message();
    EXPECT_FALSE(std::filesystem::exists(cfg_.MeshCert)) << tc.name;
    EXPECT_FALSE(std::filesystem::exists(cfg_.MeshKey)) << tc.name;
    EXPECT_EQ(pki::ReadFile(cfg_.MeshCACert).value(), bundleBefore) << tc.name;
  }
  for (const char* content : {"{}", R"({"relay_id":"relay-7","relay_secret":"  "})"}) {
    kestal::testing::WriteFile(cfg_.RelayStatePath, content);
    auto st = renewRelayCert({}, cfg_, rt_);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "relay state missing relay identity");
  }
  std::filesystem::remove(cfg_.RelayStatePath);
  EXPECT_TRUE(
      renewRelayCert({}, cfg_, rt_).error().Message().starts_with("load relay state: open "));
  EXPECT_EQ(coord_.Requests().size(), 4u);
}

TEST_F(RenewTest, StartupCheckRenewsMissingCertificate) {
  State state("relay-7", "sec");
  coord_.Script("/v1/relay/cert-renew", 200, renewBody("", "", meshCA_.Issue("relay-7")));
  ASSERT_TRUE(relayCertStartupCheck({}, cfg_, &state, m_.get(), log_.Logger(), rt_).has_value());
  EXPECT_EQ(log_.Msgs(), (std::vector<std::string>{"relay_cert_startup_renewing",
                                                   "relay_cert_startup_renewed"}));
  EXPECT_EQ(testing::StrField(log_.Lines()[0], "expected_id"), "relay-7");
  EXPECT_EQ(m_->RelayCertRenewalTotal.WithLabelValues({"success"}).Get(), 1u);
  EXPECT_EQ(
      m_->CertificateRenewalDuration.WithLabelValues({"relay", "success"}).GetSnapshot().Count, 1u);
  metrics::RelayFamily().CertExpiryDays.Set(0);
  recordRelayCertExpiryDays(cfg_, m_.get());
  EXPECT_NEAR(m_->CertificateExpiryDays.WithLabelValues({"relay"}).Get(), 1.0, 0.01);
  // The relay family's gauge carries the same fraction of days.
  EXPECT_EQ(metrics::RelayFamily().CertExpiryDays.Get(),
            m_->CertificateExpiryDays.WithLabelValues({"relay"}).Get());

  // A valid certificate needs nothing; an unreachable coordinator is an error.
  ASSERT_TRUE(relayCertStartupCheck({}, cfg_, &state, m_.get(), nullptr, rt_).has_value());
  EXPECT_EQ(coord_.Requests().size(), 1u);
  std::filesystem::remove(cfg_.MeshCert);
  coord_.Stop();
  auto st = relayCertStartupCheck({}, cfg_, &state, m_.get(), log_.Logger(), rt_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(log_.With("relay_cert_startup_renewal_error").size(), 1u);
  EXPECT_EQ(m_->RelayCertRenewalTotal.WithLabelValues({"error"}).Get(), 1u);
}

TEST_F(RenewTest, NothingConfiguredMeansNothingToDo) {
  config::Config cfg = cfg_;
  cfg.CoordinatorURL = "";
  EXPECT_TRUE(relayCertStartupCheck({}, cfg, nullptr, nullptr, nullptr, rt_).has_value());
  relayCertRenewalLoop({}, cfg, nullptr, nullptr, rt_); // returns at once
  EXPECT_TRUE(clock_.Waits().empty());
  EXPECT_TRUE(coord_.Requests().empty());
}

TEST_F(RenewTest, LoopRetriesEveryIntervalWhileRenewalIsNeeded) {
  coord_.Script("/v1/relay/cert-renew", 503, "busy");
  coord_.Script("/v1/relay/cert-renew", 200, renewBody("", "", meshCA_.Issue("relay-7")));
  FakeClock clock(3);
  rt_.clock = &clock;
  relayCertRenewalLoop(clock.stopper.get_token(), cfg_, m_.get(), log_.Logger(), rt_);
  EXPECT_EQ(clock.Waits(), (std::vector<Duration>{30s, 30s, 30s, 30s}));
  EXPECT_EQ(log_.Msgs(),
            (std::vector<std::string>{"relay_cert_renewing", "relay_cert_renewal_error",
                                      "relay_cert_renewing", "relay_cert_renewed"}));
  EXPECT_EQ(coord_.Requests().size(), 2u); // the third tick finds a good certificate
  EXPECT_EQ(m_->RelayCertRenewalTotal.WithLabelValues({"error"}).Get(), 1u);
  EXPECT_EQ(m_->RelayCertRenewalTotal.WithLabelValues({"success"}).Get(), 1u);
}

TEST_F(RenewTest, MutualTLSClientErrors) {
  auto leaf = meshCA_.Issue("relay-7");
  kestal::testing::WriteFile(cfg_.MeshCert, leaf.certPem);
  kestal::testing::WriteFile(cfg_.MeshKey, leaf.keyPem);
  config::Config missing = cfg_;
  missing.MeshKey = "";
  EXPECT_EQ(getMTLSHttpClient(missing).error().Message(), "missing mesh certificates for mTLS");
  config::Config wrongKey = cfg_;
  kestal::testing::WriteFile(dir_ / "other.key", meshCA_.Issue("x").keyPem);
  wrongKey.MeshKey = (dir_ / "other.key").string();
  EXPECT_TRUE(getMTLSHttpClient(wrongKey).error().Message().starts_with("load node cert: "));
  config::Config noCA = cfg_;
  noCA.MeshCACert = (dir_ / "absent.pem").string();
  EXPECT_TRUE(getMTLSHttpClient(noCA).error().Message().starts_with("read ca cert: open "));
  kestal::testing::WriteFile(cfg_.MeshCACert, "text only");
  EXPECT_EQ(getMTLSHttpClient(cfg_).error().Message(), "invalid ca cert");
}

} // namespace
} // namespace kestal::control
