#include "buildinfo.h"
#include "control/cert_lifecycle.h"
#include "control/heartbeat.h"
#include "control/registration.h"
#include "pki/file_util.h"
#include "pki/pem_bundle.h"
#include "unit/control/control_fixture.h"

#include <gtest/gtest.h>

namespace kestal::control {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeHub;
using testing::LogCapture;
using testing::Response;
using testing::ScriptedCoordinator;

uint64_t latencyCount(metrics::Metrics& m, std::string_view status) {
  return m.HeartbeatLatency.WithLabelValues({"relay", status}).GetSnapshot().Count;
}

// The relay's files: identity, mesh certificate, key and CA bundle.
class HeartbeatTest : public ::testing::Test {
protected:
  HeartbeatTest() : coordCA_("Coordinator CA"), meshCA_("Mesh CA"), trust_(coordCA_.CertPem()) {
    cfg_.QUICPublicAddr = "relay.example.net:4243";
    cfg_.ListenAddr = "0.0.0.0:8082";
    cfg_.RelayMaxConns = 100;
    cfg_.RelayStatePath = (dir_ / "relay.state").string();
    EXPECT_TRUE(SaveState(cfg_.RelayStatePath, state_).has_value());
    rt_.timing.heartbeatTimeout = 2s;
  }

  void UseMeshFiles() {
    auto leaf = meshCA_.Issue("relay-7");
    cfg_.MeshCert = (dir_ / "mesh.crt").string();
    cfg_.MeshKey = (dir_ / "mesh.key").string();
    cfg_.MeshCACert = (dir_ / "mesh-ca.pem").string();
    kestal::testing::WriteFile(cfg_.MeshCert, leaf.certPem);
    kestal::testing::WriteFile(cfg_.MeshKey, leaf.keyPem);
    kestal::testing::WriteFile(cfg_.MeshCACert, meshCA_.CertPem());
  }

  void Run(ScriptedCoordinator& coord, int beats) {
    cfg_.CoordinatorURL = coord.URL() + "/";
    FakeClock clock(beats);
    clock_ = &clock;
    rt_.clock = &clock;
    relayHeartbeatLoop(clock.stopper.get_token(), cfg_, &hub_, &state_, m_.get(), log_.Logger(),
                       rt_);
    waits_ = clock.Waits();
    clock_ = nullptr;
  }

  kestal::testing::TestCA coordCA_;
  kestal::testing::TestCA meshCA_;
  testing::CoordinatorTrust trust_;
  kestal::testing::TempDir dir_;
  config::Config cfg_;
  State state_{"relay-7", "secret-1"};
  FakeHub hub_;
  std::unique_ptr<metrics::Metrics> m_ = metrics::NewWithRegistry("relay", nullptr);
  LogCapture log_;
  Runtime rt_;
  FakeClock* clock_ = nullptr;
  std::vector<Duration> waits_;
};

TEST_F(HeartbeatTest, FirstBeatAfterOneIntervalAndNoAccumulatedTicks) {
  ScriptedCoordinator coord(testing::LoopbackServerCert(coordCA_));
  coord.Default("/v1/relay/heartbeat", Response{204, "", "application/json", {}});
  // The first heartbeat takes 95 s of (virtual) time.
  struct SlowHub : FakeHub {
    FakeClock** clock;
    bool slow = true;
    int64_t ConnectionCount() override {
      if (slow && *clock != nullptr) {
        (*clock)->Advance(95s);
        slow = false;
      }
      return 0;
    }
  } slow;
  slow.clock = &clock_;
  cfg_.CoordinatorURL = coord.URL();
  FakeClock clock(3);
  clock_ = &clock;
  rt_.clock = &clock;
  relayHeartbeatLoop(clock.stopper.get_token(), cfg_, &slow, &state_, nullptr, nullptr, rt_);
  // 30 s to the first beat; one pending tick fires at once; then back on the 30 s grid.
  EXPECT_EQ(clock.Waits(), (std::vector<Duration>{30s, 0s, 25s, 30s}));
  EXPECT_EQ(coord.Requests().size(), 3u);
  clock_ = nullptr;
}

TEST_F(HeartbeatTest, RequestCarriesIdentityCountsAndHTTPAddress) {
  ScriptedCoordinator coord(testing::LoopbackServerCert(coordCA_));
  coord.Script("/v1/relay/heartbeat", 204);
  hub_.connections = 4;
  hub_.telemetry = {
      .UptimeSec = 61, .BytesIn = 0, .BytesOut = 9, .Handshakes = 0, .P95Ms = 0, .P99Ms = 1.25};
  metrics::RelayFamily().LastHeartbeat.Set(120);
  Run(coord, 1);
  // An accepted heartbeat sets the family's age of the last one to 0.
  EXPECT_EQ(metrics::RelayFamily().LastHeartbeat.Get(), 0);
  auto reqs = coord.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/relay/heartbeat");
  EXPECT_EQ(reqs[0].Header("x-kestal-relay-secret"), "secret-1");
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  EXPECT_FALSE(reqs[0].clientCertPresented);
  EXPECT_EQ(reqs[0].body,
            std::string(R"({"relay_id":"relay-7","version":")") + buildinfo::kVersion +
                R"(","connections":4,"max_connections":100,"datagrams_per_second":0,)"
                R"("uptime_sec":61,"public_addr":"relay.example.net:4243",)"
                R"("http_addr":"relay.example.net:8082","bytes_out_total":9,"p99_ms":1.25})");
  EXPECT_TRUE(log_.Msgs().empty()); // 204 with an empty body: no decode warning
  EXPECT_EQ(latencyCount(*m_, "success"), 1u);
}

TEST(HeartbeatHTTPAddr, Rule) {
  EXPECT_EQ(HeartbeatHTTPAddr("relay.example.net:4243", "0.0.0.0:8082"), "relay.example.net:8082");
  EXPECT_EQ(HeartbeatHTTPAddr("[2001:db8::5]:4243", "0.0.0.0:8082"), "[2001:db8::5]:8082");
  EXPECT_EQ(HeartbeatHTTPAddr("relay.example.net:4243", ""), "");
  EXPECT_EQ(HeartbeatHTTPAddr("relay.example.net", "0.0.0.0:8082"), "0.0.0.0:8082");
  EXPECT_EQ(HeartbeatHTTPAddr("relay.example.net:4243", "8082"), "8082");
}

TEST_F(HeartbeatTest, OutcomesAuthCountingAndReregistration) {
  ScriptedCoordinator coord(testing::LoopbackServerCert(coordCA_));
  const std::string hb = "/v1/relay/heartbeat";
  coord.Script(hb, 401, "<html>denied</html>", 4); // beats 1-4
  coord.Script(hb, 503, "");                       // 5: count unchanged
  coord.Script(hb, 401, "");                       // 6: 5th 401
  coord.Script("/v1/relay/register", 200, R"({"relay_secret":"secret-2"})");
  coord.Script(hb, 404, ""); // 7
  coord.Script(hb, 500, ""); // 8
  coord.Script(
      hb, 200, // 9
      R"({"commands":[{"type":"redirect","agent_id":"A","target":"r2:4243"},)"
      R"({"type":"rebalance","agent_id":"X"},{"type":"redirect","agent_id":"B","target":""}]})");
  coord.Script(hb, 401, ""); // 10: counts from 0 again
  Run(coord, 10);

  auto unauthorized = log_.With("WARN: heartbeat_unauthorized");
  std::vector<int64_t> counts;
  for (const auto& l : unauthorized) {
    EXPECT_EQ(testing::IntField(l, "status"), 401);
    counts.push_back(testing::IntField(l, "consecutive_auth_errors"));
  }
  EXPECT_EQ(counts, (std::vector<int64_t>{1, 2, 3, 4, 5, 1}));
  EXPECT_EQ(log_.With("WARN: heartbeat_decode_error").size(), 4u); // the HTML bodies
  auto rereg = log_.With("heartbeat_reregister_succeeded");
  ASSERT_EQ(rereg.size(), 1u);
  EXPECT_EQ(testing::StrField(rereg[0], "relay_id"), "relay-7");
  // Every status that is neither a success nor a 401 is logged, 5xx included.
  std::vector<int64_t> invalid;
  for (const auto& l : log_.With("WARN: heartbeat_invalid_status")) {
    invalid.push_back(testing::IntField(l, "status"));
  }
  EXPECT_EQ(invalid, (std::vector<int64_t>{503, 404, 500}));

  // The new secret is used from the next heartbeat on, and saved.
  auto reqs = coord.Requests(hb);
  ASSERT_EQ(reqs.size(), 10u);
  EXPECT_EQ(reqs[5].Header("x-kestal-relay-secret"), "secret-1");
  EXPECT_EQ(reqs[6].Header("x-kestal-relay-secret"), "secret-2");
  EXPECT_EQ(LoadState(cfg_.RelayStatePath)->RelaySecret(), "secret-2");

  EXPECT_EQ(hub_.redirects,
            (std::vector<std::pair<std::string, std::string>>{{"A", "r2:4243"}, {"B", ""}}));
  EXPECT_EQ(m_->RelayRedirectCommandsTotal.WithLabelValues({"sent"}).Get(), 2u);
  EXPECT_EQ(latencyCount(*m_, "unauthorized"), 7u); // six 401s and the 404
  EXPECT_EQ(latencyCount(*m_, "error"), 2u);        // 503 and 500
  EXPECT_EQ(latencyCount(*m_, "success"), 1u);
  EXPECT_EQ(m_->RelayHeartbeatFailuresTotal.Get(), 0u);
  EXPECT_EQ(log_.Raw().find("secret-2"), std::string::npos);
}

TEST_F(HeartbeatTest, FailedReregistrationIsReportedAndCountRestarts) {
  ScriptedCoordinator coord(testing::LoopbackServerCert(coordCA_));
  coord.Default("/v1/relay/heartbeat", Response{401, "", "application/json", {}});
  coord.Script("/v1/relay/register", 403, "unknown relay");
  Run(coord, 6);
  auto failed = log_.With("heartbeat_reregister_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(testing::IntField(failed[0], "consecutive_auth_errors"), 5);
  EXPECT_EQ(testing::StrField(failed[0], "error"), "status 403: unknown relay");
  EXPECT_EQ(testing::StrField(failed[0], "hint"),
            "operator may need to verify coordinator-side state");
  EXPECT_EQ(testing::StrField(failed[0], "level"), "error");
  EXPECT_EQ(testing::IntField(log_.With("WARN: heartbeat_unauthorized").back(),
                              "consecutive_auth_errors"),
            1);
}

TEST_F(HeartbeatTest, TransportFailureIsCountedAndNextBeatFollowsOnSchedule) {
  ScriptedCoordinator coord(testing::LoopbackServerCert(coordCA_));
  coord.Stop();
  Run(coord, 2);
  EXPECT_EQ(log_.With("heartbeat_failed").size(), 2u);
  EXPECT_EQ(m_->RelayHeartbeatFailuresTotal.Get(), 2u);
  EXPECT_EQ(latencyCount(*m_, "error"), 2u);
  EXPECT_EQ(waits_, (std::vector<Duration>{30s, 30s, 30s}));
}

TEST_F(HeartbeatTest, MutualTLSWithMeshCoordinator) {
  UseMeshFiles();
  kestal::testing::CertOptions o;
  o.ipAddresses = {"127.0.0.1"};
  ScriptedCoordinator coord(meshCA_.Issue("coordinator", o), meshCA_.CertPem());
  coord.Default("/v1/relay/heartbeat", Response{204, "", "application/json", {}});
  Run(coord, 2);
  auto reqs = coord.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_TRUE(r.clientCertVerified);
    EXPECT_EQ(r.clientCertCN, "relay-7");
    EXPECT_EQ(r.Header("x-kestal-relay-secret"), "secret-1"); // sent on mutual TLS too
  }
  EXPECT_TRUE(log_.Msgs().empty());
}

TEST_F(HeartbeatTest, NonMeshCoordinatorFallsBackToPlainForGood) {
  UseMeshFiles();
  ScriptedCoordinator coord(testing::LoopbackServerCert(coordCA_), meshCA_.CertPem());
  coord.Default("/v1/relay/heartbeat", Response{204, "", "application/json", {}});
  Run(coord, 3);
  auto fallback = log_.With("WARN: heartbeat_mtls_unsupported_falling_back");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(testing::StrField(fallback[0], "hint"),
            "coordinator endpoint presents a non-mesh certificate; using secret-authenticated "
            "plain HTTPS from now on");
  auto reqs = coord.Requests();
  ASSERT_EQ(reqs.size(), 3u); // the first heartbeat is delivered by the fall-back
  for (const auto& r : reqs) {
    EXPECT_FALSE(r.clientCertPresented);
  }
  EXPECT_EQ(latencyCount(*m_, "success"), 3u);
  EXPECT_TRUE(log_.With("heartbeat_failed").empty());
}

TEST_F(HeartbeatTest, MutualTLSTimeoutIsNotAFallback) {
  UseMeshFiles();
  rt_.timing.heartbeatTimeout = 300ms;
  kestal::testing::CertOptions o;
  o.ipAddresses = {"127.0.0.1"};
  ScriptedCoordinator coord(meshCA_.Issue("coordinator", o), meshCA_.CertPem());
  coord.Default("/v1/relay/heartbeat", Response{204, "", "application/json", 1500ms});
  Run(coord, 2);
  EXPECT_EQ(log_.With("heartbeat_failed").size(), 2u);
  EXPECT_TRUE(log_.With("WARN: heartbeat_mtls_unsupported_falling_back").empty());
  auto reqs = coord.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[1].clientCertPresented); // mutual TLS tried again
}

TEST_F(HeartbeatTest, UnusableMeshBundleUsesPlainClientEachTime) {
  UseMeshFiles();
  kestal::testing::WriteFile(cfg_.MeshCACert, "no certificate here\n");
  ScriptedCoordinator coord(testing::LoopbackServerCert(coordCA_));
  coord.Default("/v1/relay/heartbeat", Response{204, "", "application/json", {}});
  Run(coord, 2);
  auto init = log_.With("WARN: mtls_client_init_failed");
  ASSERT_EQ(init.size(), 2u);
  EXPECT_EQ(testing::StrField(init[0], "error"), "invalid ca cert");
  EXPECT_EQ(coord.Requests().size(), 2u);
}

TEST_F(HeartbeatTest, CARotationTriggersRenewalBeforeTheStatusIsHandled) {
  UseMeshFiles();
  // Renewal goes over plain HTTPS to the same (mesh-certified) coordinator.
  testing::CoordinatorTrust both(coordCA_.CertPem() + meshCA_.CertPem());
  kestal::testing::TestCA newCA("Mesh CA 2");
  kestal::testing::CertOptions o;
  o.ipAddresses = {"127.0.0.1"};
  ScriptedCoordinator coord(meshCA_.Issue("coordinator", o), meshCA_.CertPem());
  boost::json::object hbBody{{"commands", boost::json::array()},
                             {"mesh_ca_cert", newCA.CertPem() + meshCA_.CertPem()}};
  const std::string body = boost::json::serialize(hbBody);
  coord.Script("/v1/relay/heartbeat", 401, body); // rotation is checked whatever the status
  coord.Default("/v1/relay/heartbeat", Response{200, body, "application/json", {}});
  auto issued = newCA.Issue("relay-7");
  boost::json::object renew{{"ca_cert", newCA.CertPem()},
                            {"ca_cert_prev", meshCA_.CertPem()},
                            {"cert", issued.certPem},
                            {"key", issued.keyPem}};
  coord.Script("/v1/relay/cert-renew", 503, "later"); // first attempt fails
  coord.Script("/v1/relay/cert-renew", 200, boost::json::serialize(renew));
  Run(coord, 3);

  EXPECT_EQ(log_.Msgs(),
            (std::vector<std::string>{"mesh_ca_rotated_detected", "mesh_ca_rotation_renew_failed",
                                      "WARN: heartbeat_unauthorized", "mesh_ca_rotated_detected",
                                      "mesh_ca_rotation_renew_succeeded"}));
  auto failed = log_.With("mesh_ca_rotation_renew_failed");
  EXPECT_EQ(testing::StrField(failed[0], "error"), "mesh-ca returned 503: later");
  EXPECT_EQ(coord.Requests("/v1/relay/cert-renew").size(), 2u); // covered on the third beat
  EXPECT_TRUE(meshCABundleCovers(cfg_.MeshCACert, newCA.CertPem() + meshCA_.CertPem()));
  EXPECT_EQ(pki::ReadFile(cfg_.MeshCert).value(), issued.certPem);
  EXPECT_EQ(m_->RelayCertRenewalTotal.WithLabelValues({"success"}).Get(), 1u);
  EXPECT_EQ(m_->RelayCertRenewalTotal.WithLabelValues({"error"}).Get(), 1u);
}

TEST(MeshCABundleCovers, Cases) {
  kestal::testing::TestCA ca("Mesh CA");
  kestal::testing::TempDir dir;
  kestal::testing::WriteFile(dir / "blank", " \n\t");
  kestal::testing::WriteFile(dir / "ca", ca.CertPem());
  EXPECT_FALSE(meshCABundleCovers("", ca.CertPem()));
  EXPECT_FALSE(meshCABundleCovers((dir / "missing").string(), ca.CertPem()));
  EXPECT_FALSE(meshCABundleCovers((dir / "blank").string(), ca.CertPem()));
  EXPECT_TRUE(meshCABundleCovers((dir / "ca").string(), ca.CertPem()));
}

TEST(IsTLSVerifyError, Classification) {
  EXPECT_FALSE(isTLSVerifyError(nullptr));
  Error wrapped = Error::Wrap("outer", Error::WithCause("Post \"x\": SSL problem", ErrTLSVerify));
  EXPECT_TRUE(isTLSVerifyError(&wrapped));
  for (const char* text :
       {"x509: certificate signed by unknown authority", "peer certificate is not trusted",
        "tls: failed to verify certificate: x"}) {
    Error e(text);
    EXPECT_TRUE(isTLSVerifyError(&e)) << text;
  }
  Error timeout("Post \"x\": Operation timed out after 5000 milliseconds");
  EXPECT_FALSE(isTLSVerifyError(&timeout));
}

} // namespace
} // namespace kestal::control
