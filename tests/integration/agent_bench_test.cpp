// `kestal-agent bench` end to end: short runs against the relay binary and against the plain
// UDP forwarder, checking that traffic flowed and that the result line has its keys. Figures
// themselves are not judged here (that is `make bench`).

#include "fixtures/process.h"
#include "fixtures/test_certs.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace kestal::testing {
namespace {

using namespace std::chrono_literals;

class AgentBenchTest : public ::testing::Test {
protected:
  AgentBenchTest() {
    WriteFile(dir_ / "ca.pem", ca_.CertPem());
    WriteFile(dir_ / "ca.key", ca_.KeyPem());
    for (const char* who : {"relay-1", "probe"}) {
      auto c = ca_.Issue(who);
      WriteFile(dir_ / (std::string(who) + ".pem"), c.certPem);
      WriteFile(dir_ / (std::string(who) + ".key"), c.keyPem);
    }
    WriteFile(dir_ / "relay.state",
              "{\n  \"relay_id\": \"relay-1\",\n  \"relay_secret\": \"test-secret\"\n}\n");
  }

  // StartRelay starts the relay on ports of its choosing, with `extra` flags, and waits until
  // it is ready; its QUIC address is then in quicAddr_.
  std::unique_ptr<Process> StartRelay(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-insecure-http",
                                     "-listen",
                                     "127.0.0.1:0",
                                     "-quic-listen",
                                     "127.0.0.1:0",
                                     "-mesh-ca-cert",
                                     (dir_ / "ca.pem").string(),
                                     "-mesh-cert",
                                     (dir_ / "relay-1.pem").string(),
                                     "-mesh-key",
                                     (dir_ / "relay-1.key").string(),
                                     "-relay-state",
                                     (dir_ / "relay.state").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto relay = std::make_unique<Process>(
        BinaryPath("kestal-relay"), args,
        std::map<std::string, std::optional<std::string>>{{"NOTIFY_SOCKET", notify_.Path()}});
    if (auto listening = notify_.WaitListening(*relay, 20s)) {
      quicAddr_ = (*listening)["quic"];
    }
    return relay;
  }

  // Ping reports whether an agent completes a handshake with the relay.
  bool Ping() {
    Process ping(BinaryPath("kestal-agent"),
                 {"ping", "-relay", quicAddr_, "-ca", (dir_ / "ca.pem").string(), "-cert",
                  (dir_ / "probe.pem").string(), "-key", (dir_ / "probe.key").string(), "-timeout",
                  "5s"});
    const auto status = ping.Wait(10s);
    EXPECT_EQ(status, 0) << ping.Describe();
    return status == 0;
  }

  // Bench runs the bench command, expects exit 0 and returns its one JSON result.
  boost::json::object Bench(std::vector<std::string> args) {
    args.insert(args.begin(), {"bench", "-json", "-duration", "300ms", "-timeout", "10s"});
    Process bench(BinaryPath("kestal-agent"), args);
    auto status = bench.Wait(60s);
    EXPECT_EQ(status, 0) << bench.Stderr();
    auto lines = bench.StdoutLines();
    EXPECT_EQ(lines.size(), 1u) << bench.Stdout();
    if (lines.empty()) {
      return {};
    }
    boost::system::error_code ec;
    auto v = boost::json::parse(lines.front(), ec);
    EXPECT_FALSE(ec) << lines.front();
    return ec || !v.is_object() ? boost::json::object{} : v.as_object();
  }

  std::vector<std::string> RelayArgs(pid_t relayPid) {
    return {"-relay",     quicAddr_,
            "-ca",        (dir_ / "ca.pem").string(),
            "-ca-key",    (dir_ / "ca.key").string(),
            "-relay-pid", std::to_string(relayPid)};
  }

  static uint64_t Count(const boost::json::object& o, const char* key) {
    auto* v = o.if_contains(key);
    return v && v->is_number() ? v->to_number<uint64_t>() : 0;
  }

  TempDir dir_;
  TestCA ca_;
  NotifySocket notify_;
  std::string quicAddr_;
};

TEST_F(AgentBenchTest, DrivesDatagramsAndASpliceThroughTheRelay) {
  // Two workers whatever the machine, for the placements below.
  auto relay = StartRelay({"-quic-workers", "2"});
  ASSERT_FALSE(quicAddr_.empty());

  auto args = RelayArgs(relay->Pid());
  auto rate = args;
  rate.insert(rate.end(), {"-mode", "rate", "-pairs", "1", "-size", "1200"});
  auto r = Bench(rate);
  EXPECT_EQ(r["mode"], "rate");
  EXPECT_EQ(r["transport"], "relay");
  EXPECT_GT(Count(r, "received"), 0u) << boost::json::serialize(r);
  EXPECT_LE(Count(r, "received"), Count(r, "sent"));
  for (const char* key : {"delivered_per_s", "delivery_ratio", "relay_cpu_s", "cpu_s_per_mdgram",
                          "relay_rss_kb", "bench_cpu_s", "mid_received", "mid_relay_cpu_s"}) {
    EXPECT_TRUE(r.contains(key)) << key << " missing in " << boost::json::serialize(r);
  }

  // Paced senders on chosen workers: the schedule bounds what leaves (300 ms at 500/s is
  // 150 datagrams per sender; a stop that comes late on a busy machine lets a few more go,
  // an unpaced sender would send thousands), datagrams between agents on different workers
  // arrive, and the connection IDs the relay chose put each pair where it was asked.
  for (const char* placement : {"same", "cross"}) {
    auto paced = args;
    paced.insert(paced.end(), {"-mode", "rate", "-pairs", "3", "-rate", "500", "-placement",
                               placement, "-relay-workers", "2"});
    auto p = Bench(paced);
    EXPECT_EQ(p["placement"], placement);
    EXPECT_EQ(Count(p, "same_worker_pairs"), placement == std::string("same") ? 3u : 0u)
        << boost::json::serialize(p);
    EXPECT_EQ(Count(p, "rate_per_sender"), 500u);
    EXPECT_GT(Count(p, "received"), 0u) << boost::json::serialize(p);
    EXPECT_LE(Count(p, "sent"), 3u * 200u) << boost::json::serialize(p);
  }

  auto latency = args;
  latency.insert(latency.end(), {"-mode", "latency", "-rate", "100"});
  auto l = Bench(latency);
  EXPECT_GT(Count(l, "pongs"), 0u) << boost::json::serialize(l);
  EXPECT_TRUE(l.contains("rtt_p99_ms")) << boost::json::serialize(l);

  auto splice = args;
  splice.insert(splice.end(), {"-mode", "splice"});
  auto s = Bench(splice);
  EXPECT_GT(Count(s, "bytes"), 0u) << boost::json::serialize(s);
  EXPECT_TRUE(s.contains("mb_per_s")) << boost::json::serialize(s);

  // More agents than one source address may bring within the relay's flood window.
  auto idle = args;
  idle.insert(idle.end(), {"-mode", "idle", "-agents", "60", "-per-ip", "20"});
  auto i = Bench(idle);
  EXPECT_EQ(Count(i, "identified"), 60u) << boost::json::serialize(i);
  EXPECT_TRUE(i.contains("rss_per_conn_kb")) << boost::json::serialize(i);
}

TEST_F(AgentBenchTest, HandshakeAndIsolationModesReportPerPhase) {
  auto relay = StartRelay();
  ASSERT_FALSE(quicAddr_.empty());
  auto args = RelayArgs(relay->Pid());

  auto handshake = args;
  handshake.insert(handshake.end(), {"-mode", "handshake", "-agents", "30", "-per-ip", "20"});
  auto h = Bench(handshake);
  EXPECT_EQ(Count(h, "identified"), 30u) << boost::json::serialize(h);
  for (const char* key : {"conns_per_relay_cpu_s", "relay_cpu_ms_per_conn", "connects_per_s"}) {
    EXPECT_TRUE(h.contains(key)) << key << " missing in " << boost::json::serialize(h);
  }

  // Every attack once, briefly: the pair's pings are reported for the idle phase and for each
  // attack, and the relay still serves afterwards.
  auto isolation = args;
  isolation.insert(isolation.end(), {"-mode", "isolation", "-rate", "100"});
  auto r = Bench(isolation);
  for (const char* phase :
       {"idle", "unknown_target", "bad_length", "foreign_ca", "half_open", "stalled_receiver"}) {
    const std::string p(phase);
    EXPECT_GT(Count(r, (p + "_pings").c_str()), 0u) << p << ": " << boost::json::serialize(r);
    EXPECT_TRUE(r.contains(p + "_p99_ms")) << p << ": " << boost::json::serialize(r);
    EXPECT_TRUE(r.contains(p + "_lost")) << p << ": " << boost::json::serialize(r);
  }
  EXPECT_GT(Count(r, "foreign_ca_refused"), 0u) << boost::json::serialize(r);
  EXPECT_TRUE(Ping()) << "the relay no longer serves";
}

// Pairs that come and go: every session connects, identifies, gets its datagrams through
// and its FORWARD echoed byte-exact (the bench exits 1 otherwise).
TEST_F(AgentBenchTest, ChurnSessionsCompleteWithNothingRefusedOrLost) {
  auto relay = StartRelay();
  ASSERT_FALSE(quicAddr_.empty());
  auto churn = RelayArgs(relay->Pid());
  churn.insert(churn.end(),
               {"-mode", "churn", "-pairs", "3", "-per-ip", "2", "-rate", "20", "-duration", "3s"});
  auto c = Bench(churn);
  EXPECT_GE(Count(c, "sessions"), 3u) << boost::json::serialize(c);
  EXPECT_EQ(Count(c, "forwards"), Count(c, "sessions")) << boost::json::serialize(c);
  for (const char* key : {"connect_failed", "rate_limited", "forward_failed", "dgram_corrupt",
                          "dgram_lossy_sessions"}) {
    EXPECT_EQ(Count(c, key), 0u) << key << " in " << boost::json::serialize(c);
  }
  EXPECT_GT(Count(c, "dgram_received"), 0u) << boost::json::serialize(c);
  EXPECT_TRUE(c.contains("dgram_late")) << boost::json::serialize(c);
  EXPECT_TRUE(Ping()) << "the relay no longer serves";
}

TEST_F(AgentBenchTest, BaselineRunsThroughThePlainUDPForwarder) {
  Process fwd(BinaryPath("kestal-agent"), {"udp-forwarder", "-listen", "127.0.0.1:0"});
  // The forwarder's first line is {"listen":"<bound address>"}.
  ASSERT_TRUE(fwd.WaitForOutput("\n", 10s)) << fwd.Describe();
  const auto first = boost::json::parse(fwd.StdoutLines().front());
  const std::string addr(first.at("listen").as_string());

  auto r = Bench({"-baseline", "udp", "-mode", "rate", "-pairs", "2", "-relay", addr, "-relay-pid",
                  std::to_string(fwd.Pid())});
  EXPECT_EQ(r["transport"], "udp");
  EXPECT_GT(Count(r, "received"), 0u) << boost::json::serialize(r);
  EXPECT_TRUE(r.contains("cpu_s_per_mdgram")) << boost::json::serialize(r);

  auto paced =
      Bench({"-baseline", "udp", "-mode", "rate", "-pairs", "2", "-rate", "500", "-relay", addr});
  EXPECT_GT(Count(paced, "received"), 0u) << boost::json::serialize(paced);
  EXPECT_LE(Count(paced, "sent"), 2u * 200u) << boost::json::serialize(paced); // as above

  auto l = Bench({"-baseline", "udp", "-mode", "latency", "-rate", "100", "-relay", addr});
  EXPECT_GT(Count(l, "pongs"), 0u) << boost::json::serialize(l);

  fwd.Signal(SIGTERM);
  EXPECT_EQ(fwd.Wait(10s), 0);
  EXPECT_NE(fwd.Stdout().find("\"forwarded\":"), std::string::npos) << fwd.Stdout();
}

TEST_F(AgentBenchTest, RejectsUnusableOptionsAsUsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"-mode", "bogus", "-relay", "127.0.0.1:1", "-ca", "x", "-ca-key", "y"},
      {"-relay", "127.0.0.1:1", "-ca", "x"},                            // no agent certificates
      {"-baseline", "udp", "-mode", "splice", "-relay", "127.0.0.1:1"}, // baseline has no splice
      {"-relay", "127.0.0.1:1", "-ca", "x", "-ca-key", "y", "-size", "70000"},
      {"-relay", "127.0.0.1:1", "-ca", "x", "-ca-key", "y", "-pairs", "0"},
      {"-mode", "isolation", "-attacks", "bogus", "-relay", "127.0.0.1:1", "-ca", "x", "-ca-key",
       "y"},
      {"-placement", "bogus", "-relay", "127.0.0.1:1", "-ca", "x", "-ca-key", "y"},
      {"-baseline", "udp", "-placement", "cross", "-relay", "127.0.0.1:1"}, // no workers there
      {"-placement", "cross", "-relay-workers", "1", "-relay", "127.0.0.1:1", "-ca", "x", "-ca-key",
       "y"},
      {"-mode", "latency", "-start-at", "1", "-relay", "127.0.0.1:1", "-ca", "x", "-ca-key", "y"},
      {"-rate", "1000", "-window", "16", "-relay", "127.0.0.1:1", "-ca", "x", "-ca-key", "y"},
      {"-mode", "latency", "-rate", "0", "-relay", "127.0.0.1:1", "-ca", "x", "-ca-key", "y"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"bench"};
    args.insert(args.end(), c.begin(), c.end());
    Process p(BinaryPath("kestal-agent"), args);
    EXPECT_EQ(p.Wait(10s), 2) << c[1] << ": " << p.Stderr();
  }
}

} // namespace
} // namespace kestal::testing
