// The generated fail2ban configuration against the real fail2ban: its configuration test, its
// regex tester on real log lines of the relay, and a private server that bans into the nft
// sets of a network namespace owned by the test.

#include "firewall/fail2ban_generator.h"
#include "firewall/nftables_executor.h"
#include "firewall/seclog.h"
#include "firewall_test_support.h"
#include "fixtures/test_certs.h"

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>

namespace kestal::firewall {
namespace {

using namespace std::chrono_literals;
using testing::CaptureLogger;
using testing::NetNS;
namespace fs = std::filesystem;

void appendFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::app);
  out << text;
}

// ConfigTree is a copy of the host's /etc/fail2ban without its jails, with the server's log,
// socket, pid file and database moved into the temporary directory.
struct ConfigTree {
  kestal::testing::TempDir tmp;
  fs::path etc = tmp / "etc";
  fs::path log = tmp / "fail2ban.log";
  fs::path sock = tmp / "f2b.sock";
  fs::path pid = tmp / "f2b.pid";

  ConfigTree() {
    fs::copy("/etc/fail2ban", etc, fs::copy_options::recursive);
    for (const auto& e : fs::directory_iterator(etc / "jail.d")) {
      fs::remove_all(e.path());
    }
    kestal::testing::WriteFile(etc / "fail2ban.d" / "zz-kestal-test.local",
                               "[Definition]\nlogtarget = " + log.string() +
                                   "\ndbfile = :memory:\nsocket = " + sock.string() +
                                   "\npidfile = " + pid.string() + "\n",
                               0644);
    // The recidive jail reads the server's own log, which lives here for this server.
    kestal::testing::WriteFile(etc / "jail.d" / "kestal-recidive.local",
                               "[kestal-recidive]\nlogpath = " + log.string() + "\n", 0644);
    kestal::testing::WriteFile(log, "", 0644);
  }

  Fail2banSettings Settings() const {
    Fail2banSettings s;
    s.JailDir = (etc / "jail.d").string();
    s.FilterDir = (etc / "filter.d").string();
    s.ActionDir = (etc / "action.d").string();
    s.ClientArgs = {"-c", etc.string(), "-s", sock.string()};
    return s;
  }

  std::vector<std::string> Client(std::vector<std::string> args) const {
    std::vector<std::string> full = {"-c", etc.string(), "-s", sock.string()};
    full.insert(full.end(), args.begin(), args.end());
    return full;
  }
};

// Server is a private fail2ban server running inside the test's namespace.
class Server {
public:
  Server(const NetNS& ns, const ConfigTree& tree) {
    std::vector<std::string> args = {"ip",
                                     "netns",
                                     "exec",
                                     ns.Name(),
                                     "fail2ban-server",
                                     "-f",
                                     "-x",
                                     "-c",
                                     tree.etc.string(),
                                     "-s",
                                     tree.sock.string(),
                                     "-p",
                                     tree.pid.string()};
    std::vector<char*> argv;
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::string out = (tree.tmp / "server.out").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // The server must not outlive a test binary that crashes.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      int devnull = ::open("/dev/null", O_RDONLY);
      int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(devnull, STDIN_FILENO);
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
      ::execvp("ip", argv.data());
      ::_exit(127);
    }
    running_ = pid_ > 0;
    if (!running_) {
      return;
    }
    // Ready once it answers a ping; bounded at 30 s.
    for (int i = 0; i < 150 && !ready_; ++i) {
      ready_ =
          testing::Run("fail2ban-client", {"-s", tree.sock.string(), "ping"}).Result.has_value();
      if (!ready_) {
        std::this_thread::sleep_for(200ms);
      }
    }
  }
  ~Server() {
    if (!running_) {
      return;
    }
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  bool Ready() const { return ready_; }

private:
  pid_t pid_ = -1;
  bool running_ = false;
  bool ready_ = false;
};

std::string missingFail2ban() {
  if (auto why = testing::MissingPrivilegeOrTools(
          {"fail2ban-client", "fail2ban-server", "fail2ban-regex", "nft", "ip"});
      !why.empty()) {
    return why;
  }
  if (!fs::is_directory("/etc/fail2ban")) {
    return "/etc/fail2ban is missing";
  }
  return "";
}

std::vector<std::string> nonEmptyLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) {
      out.push_back(line);
    }
  }
  return out;
}

// A relay's log line as it reaches the journal, made by the relay's own logger.
std::string relayLine(std::string_view event, std::string_view ip, std::string_view component) {
  std::string line;
  Logger logger("relay", [&line](std::string_view l) { line = l; });
  LogSecurityEvent(logger, event, ip, component, {{"connections", 51}, {"window_sec", 10}});
  return line;
}

TEST(Fail2banRegexTest, RelayFiltersTakeTheAddressFromRelayLogLines) {
  if (auto why = missingFail2ban(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  ConfigTree tree;
  Fail2banGenerator gen(nullptr, tree.Settings(), std::make_unique<RealCommandRunner>());
  gen.LoadDefaults();
  auto filters = gen.GenerateFilters();
  ASSERT_TRUE(filters);

  struct Case {
    const char* filter;
    std::vector<std::tuple<const char*, const char*, const char*>> lines; // event, ip, component
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"kestal-relay-flood",
       {{"connection_flood", "198.51.100.23:4433", "relay"},
        {"connection_flood", "[2001:db8::5]:4433", "relay"},
        {"connection_flood", "198.51.100.24:4433", "agent"},
        {"auth_failure", "198.51.100.25:4433", "relay"}},
       {"198.51.100.23", "2001:db8::5"}},
      {"kestal-relay-unauth",
       {{"auth_failure", "203.0.113.9:1200", "relay"},
        {"connection_flood", "203.0.113.10:1200", "relay"}},
       {"203.0.113.9"}},
      {"kestal-agent-quic",
       {{"connection_flood", "192.0.2.44:9", "agent"},
        {"connection_flood", "192.0.2.45:9", "relay"}},
       {"192.0.2.44"}},
  };
  for (const auto& c : cases) {
    fs::path filter = tree.tmp / (std::string(c.filter) + ".conf");
    kestal::testing::WriteFile(filter, filters->at(c.filter), 0644);
    std::string log;
    for (const auto& [event, ip, component] : c.lines) {
      log += relayLine(event, ip, component);
    }
    fs::path logFile = tree.tmp / "relay.log";
    kestal::testing::WriteFile(logFile, log, 0644);
    CommandOutput out =
        testing::Run("fail2ban-regex", {"-o", "ip", logFile.string(), filter.string()});
    ASSERT_TRUE(out.Result) << c.filter << ": " << out.Stderr;
    EXPECT_EQ(nonEmptyLines(out.Stdout), c.want) << c.filter << "\n" << log;
  }
}

class Fail2banServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (auto why = missingFail2ban(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    ns_.emplace();
    ASSERT_TRUE(ns_->Ok()) << ns_->Error();
    // The relay's table, so that the action has its sets to ban into.
    NftablesExecutor exec(nullptr, 10s, std::make_unique<RealCommandRunner>());
    CommandOutput out = ns_->Exec(
        {"nft", "-f", "-"}, generateNftablesConfig(exec.BuildBaseTable("kestal", "inet", 4243)));
    ASSERT_TRUE(out.Result) << out.Stderr;
  }

  // elements returns the set's addresses and whether each has its own timeout.
  std::map<std::string, bool> elements(const std::string& set) {
    std::map<std::string, bool> out;
    CommandOutput res = ns_->Exec({"nft", "-j", "list", "set", "inet", "kestal", set});
    EXPECT_TRUE(res.Result) << res.Stderr;
    if (!res.Result) {
      return out;
    }
    boost::json::value doc = boost::json::parse(res.Stdout);
    for (const auto& item : doc.at("nftables").as_array()) {
      const auto& obj = item.as_object();
      if (!obj.contains("set") || !obj.at("set").as_object().contains("elem")) {
        continue;
      }
      for (const auto& e : obj.at("set").at("elem").as_array()) {
        if (e.is_string()) {
          out[std::string(e.as_string())] = false;
        } else {
          const auto& inner = e.at("elem").as_object();
          out[std::string(inner.at("val").as_string())] = inner.contains("timeout");
        }
      }
    }
    return out;
  }

  // waitFor polls `cond` up to 20 s; fail2ban runs actions on its own threads.
  template <typename F> bool waitFor(F cond) {
    for (int i = 0; i < 100; ++i) {
      if (cond()) {
        return true;
      }
      std::this_thread::sleep_for(200ms);
    }
    return cond();
  }

  std::optional<NetNS> ns_;
  ConfigTree tree_;
};

TEST_F(Fail2banServerTest, DeployLoadsEveryJailAndBansLandInTheSets) {
  Server server(*ns_, tree_);
  ASSERT_TRUE(server.Ready()) << "private fail2ban server did not answer";

  // The flood jail reads a file here instead of the journal: same filter, same lines. A wider
  // window keeps a slow machine from ageing the lines out before the server reads them.
  fs::path relayLog = tree_.tmp / "relay.log";
  kestal::testing::WriteFile(relayLog, "", 0644);
  kestal::testing::WriteFile(tree_.etc / "jail.d" / "kestal-relay-flood.local",
                             "[kestal-relay-flood]\nbackend = polling\nlogpath = " +
                                 relayLog.string() + "\njournalmatch =\nfindtime = 600\n",
                             0644);

  CaptureLogger log;
  Fail2banGenerator gen(&log, tree_.Settings(), std::make_unique<RealCommandRunner>());
  gen.LoadDefaults();
  auto st = gen.Deploy({});
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(log.Find("fail2ban_deploy_complete"));

  CommandOutput status = testing::Run("fail2ban-client", tree_.Client({"status"}));
  ASSERT_TRUE(status.Result) << status.Stderr;
  EXPECT_NE(status.Stdout.find("Number of jail:\t13"), std::string::npos) << status.Stdout;

  // 50 flood lines within the jail's 10 s window ban the address into the IPv4 set.
  std::string lines;
  for (int i = 0; i < 50; ++i) {
    lines += relayLine("connection_flood", "198.51.100.77:" + std::to_string(40000 + i), "relay");
  }
  appendFile(relayLog, lines);
  EXPECT_TRUE(waitFor([&] { return elements("f2b_bans").contains("198.51.100.77"); }))
      << "flood lines did not ban";
  EXPECT_TRUE(elements("f2b_bans").at("198.51.100.77")) << "a timed ban carries its timeout";

  // IPv6 goes to the IPv6 set.
  ASSERT_TRUE(testing::Run("fail2ban-client",
                           tree_.Client({"set", "kestal-relay-unauth", "banip", "2001:db8::77"}))
                  .Result);
  EXPECT_TRUE(waitFor([&] { return elements("f2b_bans6").contains("2001:db8::77"); }))
      << "IPv6 ban did not reach f2b_bans6";
  EXPECT_FALSE(elements("f2b_bans").contains("2001:db8::77"));

  // A permanent ban lands without a timeout of its own (the set's default applies).
  ASSERT_TRUE(testing::Run("fail2ban-client",
                           tree_.Client({"set", "kestal-recidive", "banip", "203.0.113.99"}))
                  .Result);
  EXPECT_TRUE(waitFor([&] { return elements("f2b_bans").contains("203.0.113.99"); }))
      << "permanent ban did not land";
  auto v4 = elements("f2b_bans");
  if (v4.contains("203.0.113.99")) {
    EXPECT_FALSE(v4.at("203.0.113.99"));
  }

  // Unban takes it out again, for both families.
  ASSERT_TRUE(testing::Run("fail2ban-client",
                           tree_.Client({"set", "kestal-relay-unauth", "unbanip", "2001:db8::77"}))
                  .Result);
  EXPECT_TRUE(waitFor([&] { return !elements("f2b_bans6").contains("2001:db8::77"); }));
}

TEST(Fail2banConfigTest, ConfigurationTestCatchesAJailWithoutItsFilter) {
  if (auto why = missingFail2ban(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  ConfigTree tree;
  CaptureLogger log;
  Fail2banGenerator gen(&log, tree.Settings(), std::make_unique<RealCommandRunner>());
  gen.LoadDefaults();
  gen.Jails().front().Filter = "kestal-no-such-filter";
  auto st = gen.Deploy({});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with(
      "failed to reload fail2ban: fail2ban configuration validation failed: "))
      << st.error().Message();
  EXPECT_NE(st.error().Message().find("kestal-no-such-filter"), std::string::npos)
      << st.error().Message();
}

} // namespace
} // namespace kestal::firewall
