/*
 * Exercises the relay's QUIC front end from configuration to accept loop, with no real handshake.
 * Certificate files written to a temporary directory are turned into TLS settings, then removed,
 * damaged or replaced to see which error or new settings result. Separate cases cover the
 * transport settings, start-up errors, the probe for an occupied UDP port and the sorting of
 * connection ends. The accept loop runs on a local io_context with scripted accepts and recorded
 * waits, so its error counting and back-off are judged from the event log and the list of waits.
 */
#include "fixtures/event_recorder.h"
#include "fixtures/test_certs.h"
#include "metrics/metrics.h"
#include "quic/connection.h"
#include "relay/listener.h"
#include "relay/quic_adaptor.h"

#include <arpa/inet.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <tuple>
#include <unistd.h>

namespace kestal::relay {
namespace {

using namespace std::chrono_literals;
using testing::EventRecorder;
using testing::TempDir;
using testing::TestCA;
using testing::WriteFile;

// MeshFiles writes a mesh CA and a relay certificate the way an installed relay has them.
struct MeshFiles {
  MeshFiles() {
    WriteFile(dir / "ca.pem", ca.CertPem());
    auto relay = ca.Issue("relay-1");
    WriteFile(dir / "relay.pem", relay.certPem);
    WriteFile(dir / "relay.key", relay.keyPem);
    cfg.MeshCACert = (dir / "ca.pem").string();
    cfg.MeshCert = (dir / "relay.pem").string();
    cfg.MeshKey = (dir / "relay.key").string();
    // No file is written at this path. The mismatch test has the same path as literal text in its
    // expected message.
    cfg.RelayStatePath = "/srv/kestal/relay.state";
  }
  TempDir dir;
  TestCA ca;
  config::Config cfg;
};

TEST(RelayTLSConfigTest, MissingMeshPathIsRefusedBeforeAnythingIsRead) {
  // A fresh MeshFiles each round leaves the other two paths valid, so the refusal can only come
  // from the one that was cleared. The message is the same whichever is missing.
  for (int missing = 0; missing < 3; ++missing) {
    MeshFiles m;
    std::string* paths[] = {&m.cfg.MeshCACert, &m.cfg.MeshCert, &m.cfg.MeshKey};
    paths[missing]->clear();
    auto tls = relayTLSConfig(m.cfg);
    ASSERT_FALSE(tls.has_value()) << missing;
    EXPECT_EQ(tls.error().Message(), "quic requires mesh ca cert, mesh cert, and mesh key");
  }
}

TEST(RelayTLSConfigTest, MismatchedKeyExplainsTheRecovery) {
  MeshFiles m;
  // A key from another certificate: the pair does not load.
  WriteFile(m.dir / "relay.key", m.ca.Issue("someone-else").keyPem);
  auto tls = relayTLSConfig(m.cfg);
  ASSERT_FALSE(tls.has_value());
  const std::string& text = tls.error().Message();
  const std::string prefix = "relay cert/key mismatch: ";
  // With a start position of 0, rfind can match only at the very beginning, so this is a
  // starts-with check.
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  const std::string tail =
      " \xE2\x80\x94 recovery: re-mint BOTH cert and key via POST /v1/relay/cert-renew on the "
      "coordinator (X-Kestal-Relay-Secret header from /srv/kestal/relay.state), write "
      "response.cert to " +
      m.cfg.MeshCert + " and response.key to " + m.cfg.MeshKey +
      ", then chown kestal-relay:kestal-relay and chmod 0600, then 'systemctl start "
      "kestal-relay'";
  // Strictly greater, so some load error must stand between the two ends. It also keeps the size_t
  // subtractions below from wrapping round.
  ASSERT_GT(text.size(), prefix.size() + tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  // The load error sits between the two and stays inspectable.
  ASSERT_NE(tls.error().Unwrap(), nullptr);
  EXPECT_EQ(text.substr(prefix.size(), text.size() - prefix.size() - tail.size()),
            tls.error().Unwrap()->Message());
}

// A file that is not there or cannot be read is named as such, not as a mismatch.
TEST(RelayTLSConfigTest, MissingFilesAreNamedNotCalledAMismatch) {
  for (int which = 0; which < 3; ++which) {
    MeshFiles m;
    std::string* paths[] = {&m.cfg.MeshCACert, &m.cfg.MeshCert, &m.cfg.MeshKey};
    // Only the file goes; the path stays in the configuration, so this takes a different route
    // from an empty path and the error can name the file.
    std::filesystem::remove(*paths[which]);
    auto tls = relayTLSConfig(m.cfg);
    ASSERT_FALSE(tls.has_value()) << which;
    EXPECT_EQ(tls.error().Message(),
              "cannot read " + *paths[which] + ": no such file or directory");
  }
}

TEST(RelayTLSConfigTest, AuthorityFileProblems) {
  {
    MeshFiles m;
    // The file exists and can be read but holds no certificate, which gives a fixed text without
    // the path.
    WriteFile(m.dir / "ca.pem", "no certificates here\n");
    auto tls = relayTLSConfig(m.cfg);
    ASSERT_FALSE(tls.has_value());
    EXPECT_EQ(tls.error().Message(), "failed to load ca certs");
  }
  {
    MeshFiles m;
    m.cfg.MeshCACert = (m.dir / "absent.pem").string();
    auto tls = relayTLSConfig(m.cfg);
    ASSERT_FALSE(tls.has_value());
    EXPECT_NE(tls.error().Message().find("absent.pem"), std::string::npos) << tls.error().Message();
  }
}

TEST(RelayTLSConfigTest, ServerSettingsFollowTheFiles) {
  MeshFiles m;
  auto tls = relayTLSConfig(m.cfg);
  ASSERT_TRUE(tls.has_value()) << tls.error().Message();
  // The first star opens the result, the second the pointer inside it. This is a reference, so tls
  // has to stay alive for the rest of the test.
  const quic::TLSConfig& c = **tls;
  EXPECT_EQ(c.alpn, std::vector<std::string>{"KESTAL"});
  EXPECT_EQ(c.serverName, "KESTAL");
  EXPECT_TRUE(c.requireClientCert);
  EXPECT_TRUE(c.requirePeerCN);
  ASSERT_TRUE(c.files);
  // Kept to the end as the baseline: the later steps compare what is published then with these
  // settings.
  auto first = c.files->Current();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->certPath, m.cfg.MeshCert);
  EXPECT_TRUE(first->requireClientCert);
  EXPECT_EQ(first->alpn, c.alpn);

  // Unchanged files: the same published settings, nothing rebuilt.
  ASSERT_TRUE(c.files->Refresh().has_value());
  // Compares the pointers, not the contents, so settings rebuilt with equal values would fail
  // here.
  EXPECT_EQ(c.files->Current(), first);

  // A broken file after start-up refuses new handshakes; fixing it heals the next one.
  WriteFile(m.dir / "relay.pem", "garbage\n");
  EXPECT_FALSE(c.files->Refresh().has_value());
  // A failed refresh withdraws the settings; the last good ones are not kept in use.
  EXPECT_EQ(c.files->Current(), nullptr);
  auto renewed = m.ca.Issue("relay-1");
  WriteFile(m.dir / "relay.pem", renewed.certPem);
  // Both halves are replaced before the next Refresh, because a new certificate beside the old key
  // is a pair that does not load.
  WriteFile(m.dir / "relay.key", renewed.keyPem);
  auto healed = c.files->Refresh();
  ASSERT_TRUE(healed.has_value()) << healed.error().Message();
  ASSERT_TRUE(c.files->Current());
  EXPECT_NE(c.files->Current()->creds, first->creds);
}

TEST(RelayQUICConfigTest, InitialPacketSizeFollowsTheMTU) {
  struct Case {
    int32_t mtu;
    size_t want;
  };
  // One case below the range, one inside and one above: 1000 is raised to 1200, 1433 passes
  // unchanged and 9000 is cut to 1452. The other settings must not vary with the MTU.
  for (const Case& c : {Case{1000, 1200}, Case{1433, 1433}, Case{9000, 1452}}) {
    config::Config cfg;
    cfg.MTU = c.mtu;
    const quic::QUICConfig q = relayQUICConfig(cfg);
    EXPECT_EQ(q.initialPacketSize, c.want) << c.mtu;
    EXPECT_TRUE(q.enableDatagrams);
    EXPECT_EQ(q.handshakeIdleTimeout, 10s);
    EXPECT_EQ(q.maxIdleTimeout, 120s);
    EXPECT_EQ(q.keepAlivePeriod, 15s);
  }
}

TEST(StartQuicRelayTest, ErrorsAreReturnedUnchanged) {
  MeshFiles m;
  auto hub = NewHub(HubConfig{}, nullptr, nullptr, nullptr);
  std::stop_source lifetime;

  // MeshFiles never sets QUICListenAddr, so the mesh paths are good here and the address is the
  // sole thing wrong. The second half turns this round: an address but no mesh paths.
  config::Config noAddr = m.cfg;
  auto r = startQuicRelay(lifetime.get_token(), noAddr, *hub, nullptr, nullptr, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "address is empty");

  config::Config noMesh;
  noMesh.QUICListenAddr = "127.0.0.1:0";
  r = startQuicRelay(lifetime.get_token(), noMesh, *hub, nullptr, nullptr, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "quic requires mesh ca cert, mesh cert, and mesh key");
}

// Another process's socket on the address, with or without SO_REUSEPORT, is found; a free
// address and port 0 pass.
TEST(ProbeQUICAddressTest, FindsAnotherHolderOfThePort) {
  for (bool reuse : {true, false}) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int one = 1;
    if (reuse) {
      // Must come before bind to take effect on it. This is the harder case, as a holder with
      // SO_REUSEPORT may let a second socket bind the same port, so a successful bind alone would
      // not prove the port free.
      ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    // The bind asked for port 0, so the kernel picked one; reading it back gives the address to
    // probe.
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    auto held = ProbeQUICAddress(addr);
    ASSERT_FALSE(held.has_value()) << reuse;
    EXPECT_EQ(held.error().Message(), "quic listen " + addr +
                                          ": address already in use by another process (is "
                                          "another relay running?)");
    ::close(fd);
    // The same address passes once the holder is closed, which ties the refusal above to that
    // socket.
    EXPECT_TRUE(ProbeQUICAddress(addr).has_value());
  }
  EXPECT_TRUE(ProbeQUICAddress("127.0.0.1:0").has_value());
}

// Which ends of a connection are its ordinary ends (logged at info by the handler).
TEST(ClosedCleanlyTest, ApplicationCodeZeroAndIdleTimeOutOnly) {
  using Kind = quic::CloseInfo::Kind;
  // Columns are kind, code, remote and the expected answer. The first two rows differ only in
  // remote, so who closed does not matter. A transport close with code 0 is still not clean: zero
  // counts only for the application kind.
  const std::tuple<Kind, uint64_t, bool, bool> cases[] = {
      {Kind::kApplication, 0, true, true},   // agent left
      {Kind::kApplication, 0, false, true},  // relay shutdown, "relay full", "rate limited"
      {Kind::kApplication, 1, false, false}, // identity mismatch
      {Kind::kApplication, 7, true, false},  // agent's error
      {Kind::kIdleTimeout, 0, false, true},
      {Kind::kTransport, 0, true, false},
      {Kind::kHandshakeTimeout, 0, false, false},
      {Kind::kStatelessReset, 0, true, false},
      {Kind::kLocal, 0, false, false},
  };
  for (const auto& [kind, code, remote, clean] : cases) {
    quic::CloseInfo info;
    info.kind = kind;
    info.code = code;
    info.remote = remote;
    EXPECT_EQ(ClosedCleanly(info), clean) << static_cast<int>(kind) << " " << code;
  }
  // With no close information at all, the end is not taken for an ordinary one.
  EXPECT_FALSE(ClosedCleanly(std::nullopt));
}

// ---- accept loop with scripted accepts ----

// ScriptedAccepts hands out the scripted results in order, then fails for ever.
struct ScriptedAccepts {
  std::deque<Result<std::shared_ptr<quic::Connection>>> script;
  std::vector<Duration> waits;
  std::stop_source stop;
  int stopAfterWaits = -1; // request stop during this wait (1-based); -1: never

  // The lambdas hold a pointer to this object, so it must neither move nor die while the loop
  // runs. The loop must also keep the ops alive, since a coroutine lambda's captures live in the
  // lambda and not in the coroutine frame.
  AcceptLoopOps Ops() {
    AcceptLoopOps ops;
    ops.accept = [this]() -> asio::awaitable<Result<std::shared_ptr<quic::Connection>>> {
      if (script.empty()) {
        co_return Fail("accept failed");
      }
      auto r = std::move(script.front());
      script.pop_front();
      co_return r;
    };
    ops.backoff = [this](Duration d) -> asio::awaitable<void> {
      // Records the wait and returns at once, so the minutes of back-off asked for cost no real
      // time.
      waits.push_back(d);
      // Checked after the push, so a value of 4 stops during the fourth wait; the default of -1
      // equals no size.
      if (static_cast<int>(waits.size()) == stopAfterWaits) {
        stop.request_stop();
      }
      co_return;
    };
    return ops;
  }
};

struct AcceptLoopFixture : ::testing::Test {
  void Run(ScriptedAccepts& s) {
    auto tracker = newConnRateTracker(metricSet.get(), {});
    auto fut = asio::co_spawn(
        io, acceptLoop(s.Ops(), s.stop.get_token(), *tracker, *hub, metricSet.get(), &log),
        asio::use_future);
    // Returns as soon as the loop has finished; ten seconds is only the cap for one that hangs.
    // Running out of work leaves the io_context stopped, so a second Run in one test would need a
    // restart first.
    io.run_for(10s);
    ASSERT_EQ(fut.wait_for(0s), std::future_status::ready) << "accept loop did not end";
    // Ready by now, so this does not block; it rethrows whatever exception the loop ended with.
    fut.get();
  }
  std::vector<int64_t> ConsecutiveErrors() const {
    std::vector<int64_t> out;
    for (const auto& e : log.Named("quic_accept_error")) {
      // EXPECT and not ASSERT, because ASSERT can only leave a function that returns void.
      EXPECT_EQ(e.level, "error");
      EXPECT_EQ(e.Text("error"), "accept failed");
      out.push_back(std::stoll(e.Text("consecutive_errors")));
    }
    return out;
  }
  asio::io_context io;
  EventRecorder log;
  std::unique_ptr<metrics::Metrics> metricSet = metrics::NewWithRegistry("relay", nullptr);
  // Built without a log, so the recorder holds no lines from the hub and the stop test can demand
  // an empty log.
  std::unique_ptr<Hub> hub = NewHub(HubConfig{}, nullptr, nullptr, nullptr);
};

TEST_F(AcceptLoopFixture, GivesUpAfterOneHundredErrorsInARowWithGrowingBackOff) {
  ScriptedAccepts s;
  // The script is empty, so every accept fails.
  Run(s);
  const auto counts = ConsecutiveErrors();
  ASSERT_EQ(counts.size(), 100u);
  for (size_t i = 0; i < counts.size(); ++i) {
    EXPECT_EQ(counts[i], static_cast<int64_t>(i + 1));
  }
  ASSERT_EQ(log.Count("quic_accept_loop_giving_up"), 1u);
  EXPECT_EQ(log.Named("quic_accept_loop_giving_up")[0].Text("consecutive_errors"), "100");
  EXPECT_EQ(metricSet->QuicAcceptErrorsTotal.Get(), 100u);
  // No wait after the error that ends the loop.
  ASSERT_EQ(s.waits.size(), 99u);
  // The wait doubles from 100ms and reaches its ceiling at the seventh, 100ms times 64 = 6400ms;
  // the eighth shows that it stays there.
  const std::vector<Duration> head = {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms, 6400ms};
  EXPECT_EQ(std::vector<Duration>(s.waits.begin(), s.waits.begin() + 8), head);
  EXPECT_EQ(s.waits.back(), 6400ms);
}

TEST_F(AcceptLoopFixture, AnAcceptedConnectionResetsTheErrorCount) {
  ScriptedAccepts s;
  for (int i = 0; i < 3; ++i) {
    s.script.push_back(Fail("accept failed"));
  }
  // The pointer is null, yet the result holds a value and not an error, and that is what the loop
  // counts as success.
  s.script.push_back(std::shared_ptr<quic::Connection>()); // a successful accept
  s.stopAfterWaits = 4;
  Run(s);
  // Three scripted errors count 1, 2, 3; the accept clears the count; the emptied script then
  // fails again as 1. The back-off starts over with it, at 100ms, and the stop comes during that
  // fourth wait.
  EXPECT_EQ(ConsecutiveErrors(), (std::vector<int64_t>{1, 2, 3, 1}));
  EXPECT_EQ(s.waits, (std::vector<Duration>{100ms, 200ms, 400ms, 100ms}));
  EXPECT_EQ(log.Count("quic_accept_loop_giving_up"), 0u);
}

TEST_F(AcceptLoopFixture, StopEndsTheLoopWithoutAnErrorLine) {
  ScriptedAccepts s;
  // Requested before the loop starts. The empty script would make any accept fail, so a loop that
  // ignored the stop would log errors and wait.
  s.stop.request_stop();
  Run(s);
  EXPECT_EQ(log.Size(), 0u);
  EXPECT_TRUE(s.waits.empty());
}

} // namespace
} // namespace kestal::relay
