// Interop with an agent on another QUIC stack: kestal-goagent (quic-go) against the relay binary
// and, for REDIRECT (which only the heartbeat asks for), against the data plane in-process,
// next to our own kestal-agent.

#include "fixtures/process.h"
#include "fixtures/test_certs.h"
#include "log/logger.h"
#include "metrics/metrics.h"
#include "relay/hub.h"
#include "relay/listener.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <random>
#include <signal.h>

namespace kestal::testing {
namespace {

using namespace std::chrono_literals;

std::string base64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    for (int s : {18, 12, 6, 0}) {
      out += kAlphabet[(v >> s) & 63];
    }
  }
  if (const size_t rest = data.size() - i; rest > 0) {
    uint32_t v = uint8_t(data[i]) << 16;
    if (rest == 2) {
      v |= uint8_t(data[i + 1]) << 8;
    }
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

// Agents of both kinds with certificates of one test CA: agent-a, agent-b (either kind) and
// relay-1 for the relay.
class Agents {
public:
  Agents() {
    WriteFile(dir_ / "ca.pem", ca_.CertPem());
    for (const char* who : {"relay", "agent-a", "agent-b"}) {
      auto c = ca_.Issue(std::string(who) == "relay" ? "relay-1" : who);
      WriteFile(dir_ / (std::string(who) + ".pem"), c.certPem);
      WriteFile(dir_ / (std::string(who) + ".key"), c.keyPem);
    }
  }

  static bool HaveGoAgent() { return std::filesystem::exists(BinaryPath("kestal-goagent")); }

  // Args: COMMAND -relay ADDR -ca -cert -key -timeout 5s, then the command's own flags.
  std::vector<std::string> Args(const std::string& who, std::vector<std::string> args) const {
    std::vector<std::string> all = {args.front(),
                                    "-relay",
                                    addr_,
                                    "-ca",
                                    (dir_ / "ca.pem").string(),
                                    "-cert",
                                    (dir_ / (who + ".pem")).string(),
                                    "-key",
                                    (dir_ / (who + ".key")).string(),
                                    "-timeout",
                                    "5s"};
    all.insert(all.end(), args.begin() + 1, args.end());
    return all;
  }
  // kind: "go" (kestal-goagent) or "kestal" (kestal-agent).
  std::unique_ptr<Process> Agent(const std::string& kind, const std::string& who,
                                 std::vector<std::string> args) const {
    return std::make_unique<Process>(BinaryPath(kind == "go" ? "kestal-goagent" : "kestal-agent"),
                                     Args(who, std::move(args)));
  }
  // Agent with standard input from `input`.
  std::unique_ptr<Process> AgentFed(const std::string& kind, const std::string& who,
                                    std::vector<std::string> args,
                                    const std::filesystem::path& input) const {
    std::string cmd =
        "exec " + shellQuote(BinaryPath(kind == "go" ? "kestal-goagent" : "kestal-agent").string());
    for (const auto& a : Args(who, std::move(args))) {
      cmd += " " + shellQuote(a);
    }
    cmd += " <" + shellQuote(input.string());
    return std::make_unique<Process>("/bin/sh", std::vector<std::string>{"-c", cmd});
  }

  TempDir dir_;
  TestCA ca_;
  std::string addr_;
};

// The relay binary; agents as separate processes.
class GoAgentTest : public ::testing::Test, protected Agents {
protected:
  void SetUp() override {
    if (!HaveGoAgent()) {
      GTEST_SKIP() << "kestal-goagent is not built (no Go 1.21+ or quic-go 0.46)";
    }
    WriteFile(dir_ / "relay.state",
              "{\n  \"relay_id\": \"relay-1\",\n  \"relay_secret\": \"test-secret\"\n}\n");
    relay_ = std::make_unique<Process>(
        BinaryPath("kestal-relay"),
        std::vector<std::string>{"-insecure-http", "-listen", "127.0.0.1:0", "-quic-listen",
                                 "127.0.0.1:0", "-mesh-ca-cert", (dir_ / "ca.pem").string(),
                                 "-mesh-cert", (dir_ / "relay.pem").string(), "-mesh-key",
                                 (dir_ / "relay.key").string(), "-relay-state",
                                 (dir_ / "relay.state").string()},
        std::map<std::string, std::optional<std::string>>{{"NOTIFY_SOCKET", notify_.Path()}});
    auto listening = notify_.WaitListening(*relay_, 20s);
    ASSERT_TRUE(listening.has_value());
    addr_ = (*listening)["quic"];
  }

  // Identified counts the relay's "relay_agent_identified" lines for `who`.
  size_t Identified(const std::string& who) {
    size_t n = 0;
    for (const auto& l : relay_->StdoutLines()) {
      n += l.find("\"msg\":\"relay_agent_identified\"") != std::string::npos &&
           l.find("\"agent_id\":\"" + who + "\"") != std::string::npos;
    }
    return n;
  }

  NotifySocket notify_;
  std::unique_ptr<Process> relay_;
};

// Datagrams cross the relay whichever stack each end runs on.
TEST_F(GoAgentTest, DatagramsTravelBetweenAgentsOfEitherStack) {
  struct Case {
    const char* listener;
    const char* sender;
    const char* payload;
  };
  size_t bound = 0;
  for (const Case& c : {Case{"go", "go", "go to go"}, Case{"kestal", "go", "go to kestal"},
                        Case{"go", "kestal", "kestal to go"}}) {
    SCOPED_TRACE(std::string(c.sender) + " -> " + c.listener);
    auto b = Agent(c.listener, "agent-b", {"listen", "-count", "1", "-duration", "20s"});
    ++bound;
    ASSERT_TRUE(WaitUntil([&] { return Identified("agent-b") == bound; }, 10s))
        << relay_->Stdout() << b->Stderr();
    // Unreliable datagrams: a few at 20/s, the listener needs one.
    auto a =
        Agent(c.sender, "agent-a",
              {"send", "-to", "agent-b", "-count", "20", "-rate", "20", "-payload", c.payload});
    ASSERT_EQ(b->Wait(20s), 0) << b->Stderr();
    EXPECT_NE(b->Stdout().find("{\"datagram\":\"" + base64(c.payload) + "\"}"), std::string::npos)
        << b->Stdout();
    EXPECT_EQ(a->Wait(20s), 0) << a->Stderr();
    EXPECT_NE(a->Stdout().find("\"sent\":20"), std::string::npos) << a->Stdout();
  }
}

// FORWARD: the target receives the initiator's bytes exactly (every byte value, more than
// one flow-control window), on a target of either stack; an absent target gets the relay's
// exact error reply.
TEST_F(GoAgentTest, ForwardCarriesBytesExactly) {
  std::string data(300 * 1024, '\0');
  std::mt19937 rng(7);
  for (auto& ch : data) {
    ch = static_cast<char>(rng());
  }
  WriteFile(dir_ / "data.bin", data);
  size_t bound = 0;
  for (const char* target : {"go", "kestal"}) {
    SCOPED_TRACE(std::string("target ") + target);
    auto b = Agent(target, "agent-b", {"listen", "-count", "1", "-duration", "20s"});
    ++bound;
    ASSERT_TRUE(WaitUntil([&] { return Identified("agent-b") == bound; }, 10s)) << relay_->Stdout();
    auto a = AgentFed("go", "agent-a", {"forward", "-to", "agent-b"}, dir_ / "data.bin");
    ASSERT_EQ(a->Wait(20s), 0) << a->Stderr();
    EXPECT_EQ(a->Stderr(), "ok\n");
    ASSERT_EQ(b->Wait(20s), 0) << b->Stderr();
    EXPECT_EQ(b->Stdout(), "{\"stream\":\"" + base64(data) + "\"}\n");
  }

  WriteFile(dir_ / "empty", "");
  auto lost = AgentFed("go", "agent-a", {"forward", "-to", "nobody"}, dir_ / "empty");
  EXPECT_EQ(lost->Wait(20s), 1);
  EXPECT_EQ(lost->Stderr(), "{\"error\":\"target not found\"}\n");
}

// Closes the relay decides: claiming another agent's identifier, and the relay's shutdown.
TEST_F(GoAgentTest, RelayClosesAreReportedWithCodeAndReason) {
  auto liar = Agent("go", "agent-a", {"listen", "-id", "agent-b"});
  EXPECT_EQ(liar->Wait(15s), 1);
  EXPECT_NE(liar->Stderr().find("closed by relay: code 1: identity mismatch"), std::string::npos)
      << liar->Stderr();
  EXPECT_EQ(Identified("agent-b"), 0u);

  auto stay = Agent("go", "agent-a", {"listen"});
  ASSERT_TRUE(WaitUntil([&] { return Identified("agent-a") == 1; }, 10s)) << relay_->Stdout();
  relay_->Signal(SIGTERM);
  EXPECT_EQ(relay_->Wait(40s), 0) << relay_->Stdout();
  EXPECT_EQ(stay->Wait(10s), 1);
  EXPECT_NE(stay->Stderr().find("closed by relay: code 0: shutdown"), std::string::npos)
      << stay->Stderr();
}

} // namespace
} // namespace kestal::testing

namespace kestal::relay {
namespace {

using namespace std::chrono_literals;
using testing::BinaryPath;
using testing::WaitUntil;

// The data plane in-process, so that the test can ask the hub for a REDIRECT (the relay
// binary sends one only on its coordinator's word, at the heartbeat).
class GoAgentRedirectTest : public ::testing::Test, protected testing::Agents {
protected:
  GoAgentRedirectTest() : logger_("relay", [this](std::string_view l) { addLine(l); }) {}

  bool Logged(std::string_view needle) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
  Logger logger_;
  RelayLogger relayLog_{&logger_};
  std::unique_ptr<metrics::Metrics> metrics_ = metrics::NewWithRegistry("relay", nullptr);
  std::stop_source lifetime_;
  std::unique_ptr<Hub> hub_;
  std::unique_ptr<QuicRelay> relay_;

private:
  void addLine(std::string_view l) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(l);
  }
};

TEST_F(GoAgentRedirectTest, RedirectSignalReachesTheGoAgent) {
  if (!HaveGoAgent()) {
    GTEST_SKIP() << "kestal-goagent is not built (no Go 1.21+ or quic-go 0.46)";
  }
  config::Config cfg;
  cfg.QUICListenAddr = "127.0.0.1:0";
  cfg.MeshCACert = (dir_ / "ca.pem").string();
  cfg.MeshCert = (dir_ / "relay.pem").string();
  cfg.MeshKey = (dir_ / "relay.key").string();
  hub_ = NewHub(HubConfig{.MaxConnections = 10}, metrics_.get(), &relayLog_, nullptr);
  auto r = startQuicRelay(lifetime_.get_token(), cfg, *hub_, metrics_.get(), &relayLog_, &logger_);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  relay_ = std::move(*r);
  addr_ = relay_->Addr();

  auto a = Agent("go", "agent-a", {"listen", "-count", "1", "-duration", "20s"});
  ASSERT_TRUE(WaitUntil([&] { return Logged("\"msg\":\"relay_agent_identified\""); }, 10s))
      << a->Stderr();
  hub_->SignalRedirect("agent-a", "relay-2.example:4243");
  ASSERT_EQ(a->Wait(15s), 0) << a->Stderr();
  EXPECT_EQ(a->Stdout(),
            "{\"stream\":\"" +
                testing::base64("{\"type\":\"REDIRECT\",\"target\":\"relay-2.example:4243\"}\n") +
                "\"}\n");
}

} // namespace
} // namespace kestal::relay
