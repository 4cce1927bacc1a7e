// The kestal-agent command line against an in-process endpoint on loopback.

#include "quic_harness.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>
#include <thread>

namespace kestal::quic::qtest {
namespace {

using namespace std::chrono_literals;

struct Output {
  int status = -1;
  std::string out;
};

Output runAgent(const std::string& args) {
  const char* dir = std::getenv("KESTAL_TEST_TOOLS");
  std::string bin = std::string(dir ? dir : "") + "/kestal-agent";
  Output o;
  FILE* p = ::popen((bin + " " + args + " 2>&1").c_str(), "r");
  if (p == nullptr) {
    return o;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) {
    o.out.append(buf, n);
  }
  int st = ::pclose(p);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

class AgentCLI : public ::testing::Test {
protected:
  void SetUp() override {
    const char* dir = std::getenv("KESTAL_TEST_TOOLS");
    if (dir == nullptr || !std::filesystem::exists(std::string(dir) + "/kestal-agent")) {
      GTEST_SKIP() << "kestal-agent not built";
    }
    srv_.emplace(io_, pki_);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    if (thread_.joinable()) {
      guard_.reset();
      io_.stop();
      thread_.join();
      srv_.reset(); // the loop no longer runs: safe from this thread
    }
  }
  // Serve answers connections as the relay does: each stream is read to its end and closed
  // (an IDENTIFY gets no reply), or, with `refuse`, the connection is closed with that reason.
  void Serve(std::string refuse = {}) {
    asio::co_spawn(
        io_,
        [l = srv_->listener, refuse]() -> asio::awaitable<void> {
          for (;;) {
            auto c = co_await l->Accept();
            if (!c) {
              co_return;
            }
            auto conn = *c;
            if (!refuse.empty()) {
              conn->CloseWithError(0, refuse);
              continue;
            }
            asio::co_spawn(
                conn->GetExecutor(),
                [conn]() -> asio::awaitable<void> {
                  for (;;) {
                    auto st = co_await conn->AcceptStream();
                    if (!st) {
                      co_return;
                    }
                    (void)co_await (*st)->ReadAll(1 << 16);
                    (void)(*st)->Close();
                  }
                },
                asio::detached);
          }
        },
        asio::detached);
  }

  std::string common(const std::string& who = "client") const {
    return "-relay " + srv_->Addr() + " -ca " + pki_.CA() + " -cert " + pki_.Cert(who) + " -key " +
           pki_.Key(who) + " -timeout 3s";
  }

  PKI pki_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::optional<Server> srv_;
  std::thread thread_;
};

TEST_F(AgentCLI, PingPrintsHandshakeFacts) {
  Serve();
  auto o = runAgent("ping " + common());
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_NE(o.out.find("\"relay_cn\":\"relay-1\""), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\"tls_version\":772"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\"rtt_ms\":"), std::string::npos) << o.out;
}

// A relay that refuses the agent after the handshake makes ping fail with its reason.
TEST_F(AgentCLI, PingFailsWhenTheRelayRefusesTheAgent) {
  Serve("relay full");
  auto o = runAgent("ping " + common());
  EXPECT_EQ(o.status, 1) << o.out;
  // The close may overtake the end of the dial or come during IDENTIFY: either way the one
  // line names the reason.
  EXPECT_TRUE(o.out.starts_with("kestal-agent: ")) << o.out;
  EXPECT_NE(o.out.find("relay full"), std::string::npos) << o.out;
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1) << o.out;
}

TEST_F(AgentCLI, FailuresAndUsageErrors) {
  TestCA foreign("Foreign CA");
  pki_.Put("foreign", foreign.Issue("agent-x"));
  struct Case {
    std::string args;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {"", 2, "missing command"},
      {"fly " + common(), 2, "unknown command"},
      {"ping -relay 127.0.0.1:1", 2, "missing required flag -ca"},
      {"send " + common(), 2, "missing required flag -to"},
      {"ping " + common() + " -bogus 1", 2, "flag provided but not defined: -bogus"},
      {"listen " + common() + " -count abc", 2, "invalid value"},
      {"ping " + common("foreign"), 1, "kestal-agent: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto o = runAgent(c.args);
    EXPECT_EQ(o.status, c.status) << o.out;
    EXPECT_NE(o.out.find(c.says), std::string::npos) << o.out;
  }
}

} // namespace
} // namespace kestal::quic::qtest
