#include "buildinfo.h"
#include "control/heartbeat.h"
#include "control/http_client.h"
#include "control/registration.h"
#include "control/wire.h"
#include "pki/file_util.h"
#include "unit/control/control_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kestal::control {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::LogCapture;
using testing::Response;
using testing::ScriptedCoordinator;

class RegistrationTest : public ::testing::Test {
protected:
  RegistrationTest()
      : ca_("Coordinator CA"), trust_(ca_.CertPem()), coord_(testing::LoopbackServerCert(ca_)) {
    cfg_.CoordinatorURL = coord_.URL() + "//";
    cfg_.RelayRegToken = "one-time-token";
    cfg_.QUICPublicAddr = "relay.example.net:4243";
    cfg_.QUICListenAddr = "0.0.0.0:4243";
    cfg_.RelayRegion = "eu-west";
    cfg_.RelayMaxConns = 500;
    cfg_.RelayStatePath = (dir_ / "state" / "relay.state").string();
    rt_.clock = &clock_;
  }

  kestal::testing::TestCA ca_;
  testing::CoordinatorTrust trust_;
  ScriptedCoordinator coord_;
  kestal::testing::TempDir dir_;
  config::Config cfg_;
  FakeClock clock_;
  Runtime rt_;
  LogCapture log_;
};

TEST_F(RegistrationTest, FirstRegistrationSendsExactBodyAndReturnsIdentity) {
  coord_.Script("/v1/relay/register", 201,
                R"({"relay_id":"r-1","relay_secret":"s3cret","extra":[1,2]} trailing junk)");
  auto st = registerRelay({}, cfg_, log_.Logger(), rt_);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(st->RelayID(), "r-1");
  EXPECT_EQ(st->RelaySecret(), "s3cret");
  auto reqs = coord_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/relay/register"); // trailing slashes of the URL dropped
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].headers.count("x-kestal-relay-secret"), 0u);
  EXPECT_EQ(reqs[0].body,
            std::string(R"({"token":"one-time-token","public_addr":"relay.example.net:4243",)") +
                R"("region":"eu-west","max_connections":500,"version":")" + buildinfo::kVersion +
                R"("})");
  EXPECT_TRUE(log_.Msgs().empty());
  EXPECT_TRUE(clock_.Waits().empty());
}

TEST_F(RegistrationTest, StatusOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> answers;
    size_t wantRequests;
    std::string wantError; // empty: success
  } cases[] = {
      {"4xx stops at once", {{403, "forbidden token"}}, 1, "status 403: forbidden token"},
      {"200 is not a first-registration success",
       {{200, R"({"relay_id":"x","relay_secret":"y"})"},
        {201, R"({"relay_id":"r","relay_secret":"s"})"}},
       2,
       ""},
      {"undecodable 201 ends registration", {{201, "not json"}}, 1, "decode: invalid JSON"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedCoordinator coord(testing::LoopbackServerCert(ca_));
    for (const auto& [status, body] : tc.answers) {
      coord.Script("/v1/relay/register", status, body);
    }
    cfg_.CoordinatorURL = coord.URL();
    auto st = registerRelay({}, cfg_, nullptr, rt_);
    EXPECT_EQ(coord.Requests().size(), tc.wantRequests);
    if (tc.wantError.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().Message().starts_with(tc.wantError)) << st.error().Message();
    }
  }
}

TEST_F(RegistrationTest, RetriesWithBackoffScheduleUntilSuccess) {
  coord_.Script("/v1/relay/register", 503, "busy", 9);
  coord_.Script("/v1/relay/register", 201, R"({"relay_id":"r-9","relay_secret":"s"})");
  auto st = registerRelay({}, cfg_, log_.Logger(), rt_);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  std::vector<Duration> want = {800ms,   1600ms,  3200ms,  6400ms, 12800ms,
                                12800ms, 12800ms, 12800ms, 12800ms};
  EXPECT_EQ(clock_.Waits(), want);
  auto retries = log_.With("register_relay_retry");
  ASSERT_EQ(retries.size(), 9u);
  const char* backoffs[] = {"800ms", "1.6s", "3.2s", "6.4s", "12.8s"};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(testing::IntField(retries[i], "attempt"), i + 1);
    EXPECT_EQ(testing::StrField(retries[i], "backoff"), backoffs[std::min(i, 4)]);
    EXPECT_EQ(testing::StrField(retries[i], "last_err"), "status 503: busy");
    EXPECT_EQ(testing::StrField(retries[i], "level"), "info");
  }
  // Every attempt sends the same bytes.
  auto reqs = coord_.Requests();
  ASSERT_EQ(reqs.size(), 10u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.body, reqs[0].body);
  }
}

TEST_F(RegistrationTest, GivesUpAfterTenAttemptsWrappingTheLastError) {
  coord_.Default("/v1/relay/register", Response{502, "bad gateway", "text/plain", {}});
  auto st = registerRelay({}, cfg_, nullptr, rt_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "registration failed after 10 attempts: status 502: bad gateway");
  EXPECT_EQ(coord_.Requests().size(), 10u);
}

TEST_F(RegistrationTest, TransportFailureIsRetriedAndCancellationEndsTheWait) {
  cfg_.CoordinatorURL = "https://127.0.0.1:1"; // nothing listens on port 1
  FakeClock clock(2);                          // the third wait is "interrupted"
  rt_.clock = &clock;
  auto st = registerRelay(clock.stopper.get_token(), cfg_, log_.Logger(), rt_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "registration cancelled: context canceled");
  EXPECT_TRUE(Is(st.error(), ErrCanceled));
  auto retries = log_.With("register_relay_retry");
  ASSERT_EQ(retries.size(), 3u);
  EXPECT_TRUE(testing::StrField(retries[0], "last_err")
                  .starts_with("Post \"https://127.0.0.1:1/v1/relay/register\": "));
}

TEST_F(RegistrationTest, InvalidPublicAddressFailsBeforeAnyRequest) {
  for (const char* addr : {"relay.example.net:0", "relay.example.net", ":4243"}) {
    cfg_.QUICPublicAddr = addr;
    auto st = registerRelay({}, cfg_, nullptr, rt_);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), std::string("invalid QUICPublicAddr or QUICListenAddr: \"") +
                                        addr +
                                        "\" (expected host:port, e.g. relay.example.com:8443)");
  }
  EXPECT_TRUE(coord_.Requests().empty());
}

TEST_F(RegistrationTest, NonRoutableListenAddressWarnsAndProceeds) {
  cfg_.QUICPublicAddr = "";
  coord_.Script("/v1/relay/register", 201, R"({"relay_id":"r","relay_secret":"s"})");
  ASSERT_TRUE(registerRelay({}, cfg_, log_.Logger(), rt_).has_value());
  auto warn = log_.With("WARN: relay_public_address_not_routable");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(testing::StrField(warn[0], "public_addr"), "0.0.0.0:4243");
  EXPECT_EQ(testing::StrField(warn[0], "hint"),
            "set KESTAL_RELAY_QUIC_PUBLIC_ADDR to an externally-reachable address (e.g. "
            "relay.example.com:8443 or your public IP)");
  EXPECT_NE(coord_.Requests().at(0).body.find(R"("public_addr":"0.0.0.0:4243")"),
            std::string::npos);
}

TEST(PublicAddress, ValidityAndRoutability) {
  struct Case {
    const char* addr;
    bool valid;
    bool nonRoutable;
  } cases[] = {
      {"relay.example.net:4243", true, false},
      {"203.0.113.7:4243", true, false},
      {"[2001:db8::1]:4243", true, false},
      {"100.64.1.1:4243", true, false}, // shared address space stays routable
      {"LOCALHOST:4243", true, false},  // the name check is case-sensitive
      {"localhost:4243", true, true},
      {"0.0.0.0:4243", true, true},
      {"[::]:4243", true, true},
      {"[::1]:4243", true, true},
      {"127.0.0.2:4243", true, true},
      {"10.1.2.3:4243", true, true},
      {"172.31.255.1:4243", true, true},
      {"172.32.0.1:4243", true, false},
      {"192.168.1.1:4243", true, true},
      {"169.254.1.1:4243", true, true},
      {"224.0.0.251:4243", true, true},
      {"239.1.1.1:4243", true, true},
      {"[fd00::1]:4243", true, true},
      {"[fe80::1]:4243", true, true},
      {"[ff02::1]:4243", true, true},
      {"[ff0e::1]:4243", true, true},
      {"[::ffff:10.0.0.1]:4243", true, true},
      {"host:65535", true, false},
      {"host:65536", false, false},
      {"host:0", false, false},
      {"host:http", false, false},
      {"host:", false, false},
      {"host", false, true},
      {"", false, true},
      {"::1:4243", false, true}, // unbracketed IPv6 does not split
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(isValidPublicAddr(tc.addr), tc.valid) << tc.addr;
    EXPECT_EQ(isNonRoutableAddr(tc.addr), tc.nonRoutable) << tc.addr;
  }
}

class ReregistrationTest : public RegistrationTest {
protected:
  void SetUp() override {
    state_ = State("relay-7", "old-secret");
    ASSERT_TRUE(SaveState(cfg_.RelayStatePath, state_).has_value());
  }
  State state_;
};

TEST_F(ReregistrationTest, NewSecretReplacesMemoryAndFileAndIsNeverLogged) {
  coord_.Script("/v1/relay/register", 201, "{}"); // 201 is not a re-registration success
  coord_.Script("/v1/relay/register", 200, R"({"relay_id":"other","relay_secret":"fresh-secret"})");
  ASSERT_TRUE(reregisterRelay({}, cfg_, &state_, log_.Logger(), rt_).has_value());
  EXPECT_EQ(state_.RelayID(), "relay-7");
  EXPECT_EQ(state_.RelaySecret(), "fresh-secret");
  EXPECT_EQ(pki::ReadFile(cfg_.RelayStatePath).value(),
            "{\n  \"relay_id\": \"relay-7\",\n  \"relay_secret\": \"fresh-secret\"\n}");
  auto reqs = coord_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("x-kestal-relay-secret"), "old-secret");
  EXPECT_EQ(reqs[0].body,
            std::string(R"({"relay_id":"relay-7","public_addr":"relay.example.net:4243",)") +
                R"("region":"eu-west","max_connections":500,"version":")" + buildinfo::kVersion +
                R"("})");
  auto done = log_.With("relay_reregistered");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(testing::IntField(done[0], "new_secret_len"), 12);
  EXPECT_EQ(testing::StrField(done[0], "relay_id"), "relay-7");
  EXPECT_EQ(log_.Raw().find("fresh-secret"), std::string::npos);
  EXPECT_EQ(clock_.Waits(), std::vector<Duration>{1s});
}

TEST_F(ReregistrationTest, FailureTexts) {
  {
    State empty;
    auto st = reregisterRelay({}, cfg_, &empty, nullptr, rt_);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "reregister: state is nil or RelayID is empty");
    EXPECT_EQ(reregisterRelay({}, cfg_, nullptr, nullptr, rt_).error().Message(),
              "reregister: state is nil or RelayID is empty");
  }
  coord_.Script("/v1/relay/register", 401, "who are you");
  EXPECT_EQ(reregisterRelay({}, cfg_, &state_, nullptr, rt_).error().Message(),
            "status 401: who are you");
  coord_.Script("/v1/relay/register", 200, "[oops");
  auto dec = reregisterRelay({}, cfg_, &state_, nullptr, rt_);
  ASSERT_FALSE(dec.has_value());
  EXPECT_TRUE(dec.error().Message().starts_with("reregister: decode: ")) << dec.error().Message();
  EXPECT_EQ(state_.RelaySecret(), "old-secret");
}

TEST_F(ReregistrationTest, ThreeTransportFailuresTakeTwoWaits) {
  cfg_.CoordinatorURL = "https://127.0.0.1:1";
  auto st = reregisterRelay({}, cfg_, &state_, log_.Logger(), rt_);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with(
      "reregister: failed after 3 attempts: Post \"https://127.0.0.1:1/v1/relay/register\": "))
      << st.error().Message();
  EXPECT_EQ(clock_.Waits(), (std::vector<Duration>{1s, 2s}));
  EXPECT_EQ(log_.With("reregister_relay_retry").size(), 2u);
}

class LifecycleTest : public RegistrationTest {};

TEST_F(LifecycleTest, StoredIdentityWinsOverTokenWithoutRequestOrLog) {
  ASSERT_TRUE(SaveState(cfg_.RelayStatePath, State("stored", "sec")).has_value());
  // The heartbeat loop this starts must not beat: the fixture's clock would let it at once,
  // racing the stop below. This one ends the loop at its first wait.
  FakeClock noBeats(/*maxSleeps=*/0);
  rt_.clock = &noBeats;
  std::stop_source stop;
  auto lc = handleRelayLifecycle(stop.get_token(), cfg_, nullptr, nullptr, log_.Logger(), rt_);
  ASSERT_TRUE(lc.has_value()) << lc.error().Message();
  EXPECT_EQ(lc->state->RelayID(), "stored");
  stop.request_stop();
  lc->heartbeat.join();
  EXPECT_TRUE(coord_.Requests().empty());
  EXPECT_TRUE(log_.Msgs().empty());
}

TEST_F(LifecycleTest, FailureTexts) {
  cfg_.RelayRegToken = "";
  auto none = handleRelayLifecycle({}, cfg_, nullptr, nullptr, nullptr, rt_);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "no relay identity found and no registration token provided");

  kestal::testing::WriteFile(cfg_.RelayStatePath, "{not json");
  auto bad = handleRelayLifecycle({}, cfg_, nullptr, nullptr, nullptr, rt_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("load state: ")) << bad.error().Message();

  std::filesystem::remove(cfg_.RelayStatePath);
  cfg_.RelayRegToken = "tok";
  coord_.Script("/v1/relay/register", 403, "nope");
  auto refused = handleRelayLifecycle({}, cfg_, nullptr, nullptr, nullptr, rt_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "registration: status 403: nope");
  EXPECT_FALSE(std::filesystem::exists(cfg_.RelayStatePath));
}

TEST_F(LifecycleTest, RegistersSavesAndLogs) {
  coord_.Script("/v1/relay/register", 201, R"({"relay_id":"new-id","relay_secret":"s"})");
  std::stop_source stop;
  auto lc = handleRelayLifecycle(stop.get_token(), cfg_, nullptr, nullptr, log_.Logger(), rt_);
  ASSERT_TRUE(lc.has_value()) << lc.error().Message();
  stop.request_stop();
  lc->heartbeat.join();
  EXPECT_EQ(LoadState(cfg_.RelayStatePath)->RelayID(), "new-id");
  auto reg = log_.With("relay_registered");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(testing::StrField(reg[0], "id"), "new-id");
  struct stat st {};
  ASSERT_EQ(::stat(cfg_.RelayStatePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((dir_ / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

} // namespace
} // namespace kestal::control
