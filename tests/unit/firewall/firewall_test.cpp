#include "firewall/firewall.h"
#include "firewall_test_support.h"
#include "fixtures/test_certs.h"

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/wait.h>

namespace kestal::firewall {
namespace {

using testing::CaptureLogger;
using testing::FakeRunner;
using testing::ScopedEnv;
namespace fs = std::filesystem;

TEST(ManagerTest, ErrorHistoryKeepsTheLastTen) {
  Manager m(nullptr, DefaultConfig());
  for (int i = 0; i < 12; ++i) {
    m.recordError("e" + std::to_string(i));
  }
  EXPECT_EQ(m.ErrorHistory(), (std::vector<std::string>{"e2", "e3", "e4", "e5", "e6", "e7", "e8",
                                                        "e9", "e10", "e11"}));
}

TEST(ManagerTest, NewManagerUsesTheRelayDefaultsAndSaysSo) {
  CaptureLogger log;
  auto m = NewManager(&log);
  const Config& c = m->Settings();
  EXPECT_EQ(c.TableName, "kestal");
  EXPECT_EQ(c.Family, "inet");
  EXPECT_TRUE(c.EnableFail2ban);
  EXPECT_FALSE(c.EnableXDP);
  EXPECT_FALSE(c.DryRunOnly);
  EXPECT_TRUE(c.XDPProgramPath.empty());
  auto e = log.Find("firewall_manager_initialized");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text("table_name"), "kestal");
  EXPECT_EQ(e->Text("family"), "inet");
  EXPECT_EQ(e->Text("sync_interval"), "10s");
  EXPECT_EQ(e->Text("command_timeout"), "10s");
}

// ManagerHarness: fake nft, and a fail2ban generator writing into a temporary tree with its own
// fake runner.
struct ManagerHarness {
  kestal::testing::TempDir dir;
  CaptureLogger log;
  FakeRunner* nft = nullptr;
  FakeRunner* f2b = nullptr;
  int factoryCalls = 0;
  std::unique_ptr<Manager> manager;

  explicit ManagerHarness(Config settings = DefaultConfig()) {
    manager = NewManager(&log, &settings);
    auto runner = std::make_unique<FakeRunner>();
    nft = runner.get();
    manager->SetNftablesRunner(std::move(runner));
    manager->SetFail2banFactory([this](EventLogger* logger) {
      ++factoryCalls;
      Fail2banSettings s;
      s.JailDir = (dir / "jail.d").string();
      s.FilterDir = (dir / "filter.d").string();
      s.ActionDir = (dir / "action.d").string();
      auto r = std::make_unique<FakeRunner>();
      f2b = r.get();
      return std::make_unique<Fail2banGenerator>(logger, s, std::move(r));
    });
  }
};

TEST(ManagerTest, InitializeRunsTheStepsInOrder) {
  ManagerHarness h;
  ASSERT_TRUE(h.manager->Initialize({}));
  std::vector<std::string> msgs = h.log.Messages();
  auto pos = [&](std::string_view m) {
    return std::find(msgs.begin(), msgs.end(), m) - msgs.begin();
  };
  EXPECT_LT(pos("firewall_manager_initialized"), pos("firewall_initialize_start"));
  EXPECT_LT(pos("firewall_initialize_start"), pos("nftables_ruleset_applied"));
  EXPECT_LT(pos("nftables_ruleset_applied"), pos("fail2ban_jail_written"));
  EXPECT_LT(pos("fail2ban_deploy_complete"), pos("firewall_initialize_complete"));
  EXPECT_EQ(msgs.back(), "firewall_initialize_complete");
  auto start = h.log.Find("firewall_initialize_start");
  EXPECT_EQ(start->Text("table"), "kestal");
  EXPECT_EQ(start->Text("family"), "inet");
  EXPECT_EQ(h.nft->Lines(), (std::vector<std::string>{"nft -c -f -", "nft -f -"}));
  EXPECT_EQ(h.factoryCalls, 1);
  EXPECT_TRUE(fs::exists(h.dir / "jail.d" / "kestal-relay-flood.conf"));
  EXPECT_TRUE(h.manager->ErrorHistory().empty());
}

TEST(ManagerTest, TableFailureStopsEverythingAfterIt) {
  ManagerHarness h;
  h.nft->OnLine("nft -f -", "Error: Could not process rule", "exit status 1");
  auto st = h.manager->Initialize({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to initialize base table: failed to apply ruleset: "
                                  "Error: Could not process rule: exit status 1");
  EXPECT_EQ(h.factoryCalls, 0);
  EXPECT_FALSE(h.log.Find("firewall_initialize_complete"));
}

TEST(ManagerTest, Fail2banFailureIsRecordedAndInitializeSucceeds) {
  ManagerHarness h;
  h.manager->SetFail2banFactory([&h](EventLogger* logger) {
    ++h.factoryCalls;
    Fail2banSettings s;
    s.JailDir = (h.dir / "jail.d").string();
    s.FilterDir = (h.dir / "filter.d").string();
    s.ActionDir = (h.dir / "action.d").string();
    auto r = std::make_unique<FakeRunner>();
    r->OnLine("fail2ban-client -t", "",
              "exec: \"fail2ban-client\": executable file not found in $PATH");
    return std::make_unique<Fail2banGenerator>(logger, s, std::move(r));
  });
  ASSERT_TRUE(h.manager->Initialize({}));
  ASSERT_EQ(h.log.Count("fail2ban_deploy_degraded"), 1u);
  auto warn = h.log.Find("fail2ban_deploy_degraded");
  EXPECT_EQ(warn->level, "warn");
  const std::string want = "failed to reload fail2ban: fail2ban configuration validation failed: "
                           ": exec: \"fail2ban-client\": executable file not found in $PATH";
  EXPECT_EQ(warn->Text("error"), want);
  EXPECT_EQ(h.manager->ErrorHistory(),
            std::vector<std::string>{"fail2ban deploy degraded: " + want});
  EXPECT_TRUE(h.log.Find("firewall_initialize_complete"));
}

TEST(ManagerTest, Fail2banCanBeSwitchedOffOrAbsent) {
  Config off = DefaultConfig();
  off.EnableFail2ban = false;
  ManagerHarness h(off);
  ASSERT_TRUE(h.manager->Initialize({}));
  EXPECT_EQ(h.factoryCalls, 0);

  ManagerHarness none;
  none.manager->SetFail2banFactory([](EventLogger*) { return nullptr; });
  ASSERT_TRUE(none.manager->Initialize({}));
  EXPECT_TRUE(none.log.Find("firewall_initialize_complete"));
}

TEST(ManagerTest, XDPFailureIsLoggedNotReturned) {
  Config c = DefaultConfig();
  c.EnableFail2ban = false;
  c.EnableXDP = true;
  c.XDPProgramPath = "/var/lib/kestal/xdp_acl.o";
  ManagerHarness h(c);
  // Nothing can be attached here: without clang on the search path the load fails either at
  // the interface lookup or at compiling.
  kestal::testing::TempDir empty;
  ScopedEnv path("PATH", empty.Path().string());
  ASSERT_TRUE(h.manager->Initialize({}));
  auto e = h.log.Find("firewall_xdp_load_failed");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->level, "error");
  EXPECT_EQ(e->Text("path"), "/var/lib/kestal/xdp_acl.o");
  EXPECT_TRUE(e->Text("error").starts_with("XDP load failed: ")) << e->Text("error");
  EXPECT_FALSE(h.manager->XDP().Loaded());
  EXPECT_TRUE(h.log.Find("firewall_initialize_complete"));

  // An enabled XDP without a program path is not attempted.
  c.XDPProgramPath.clear();
  ManagerHarness noPath(c);
  ASSERT_TRUE(noPath.manager->Initialize({}));
  EXPECT_FALSE(noPath.log.Find("xdp_load_program"));
}

// fakeNft puts a stand-in "nft" alone on the search path; it records that it ran and fails.
struct FakeNftPath {
  kestal::testing::TempDir bin;
  std::optional<ScopedEnv> path;
  fs::path marker = bin / "ran";

  FakeNftPath() {
    kestal::testing::WriteFile(bin / "nft",
                               "#!/bin/sh\ntouch '" + marker.string() +
                                   "'\ncat >/dev/null\necho 'Error: syntax error' >&2\nexit 1\n",
                               0755);
    path.emplace("PATH", bin.Path().string() + ":/usr/bin:/bin");
  }
};

TEST(BootstrapTest, QUICPortOfTheListenAddress) {
  const std::pair<const char*, uint16_t> cases[] = {
      {"0.0.0.0:4243", 4243},
      {"[::]:443", 443},
      {"relay.example:65535", 65535},
      {"", 0},
      {"0.0.0.0:0", 0},
      {"0.0.0.0:65536", 0},
      {"0.0.0.0", 0},
      {"0.0.0.0:", 0},
      {":: :1", 0},
      {"host:12a", 0},
  };
  for (const auto& [addr, want] : cases) {
    EXPECT_EQ(QUICPortOf(addr), want) << addr;
  }
}

TEST(BootstrapTest, OtherModesLeaveTheHostAlone) {
  FakeNftPath fake;
  for (const char* mode : {"off", "iptables", "", "  ", "nft", "nftables2", "xdp"}) {
    CaptureLogger log;
    EXPECT_TRUE(BootstrapHostProtection({}, &log, mode, "0.0.0.0:4243")) << mode;
    EXPECT_TRUE(log.Entries().empty()) << mode;
  }
  EXPECT_FALSE(fs::exists(fake.marker));
}

TEST(BootstrapTest, ModeIsTrimmedAndCaseFolded) {
  FakeNftPath fake;
  CaptureLogger log;
  auto st = BootstrapHostProtection({}, &log, " NFTables\t", "0.0.0.0:4243");
  ASSERT_FALSE(st);
  EXPECT_TRUE(fs::exists(fake.marker));
  // Failing for another reason than a missing nftables: the error is returned unchanged.
  EXPECT_EQ(st.error().Message(), "failed to initialize base table: dry-run validation failed: "
                                  "Error: syntax error\n: exit status 1");
  EXPECT_FALSE(Is(st.error(), ErrHostProtectionUnavailable));
  EXPECT_FALSE(log.Find("fail2ban_deploy_degraded"));
}

TEST(BootstrapTest, HostWithoutNftIsUnavailable) {
  kestal::testing::TempDir empty;
  ScopedEnv path("PATH", empty.Path().string());
  CaptureLogger log;
  auto st = BootstrapHostProtection({}, &log, "nftables", "0.0.0.0:4243");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "host firewall protection unavailable: failed to initialize base table: dry-run "
            "validation failed: : exec: \"nft\": executable file not found in $PATH");
  EXPECT_TRUE(Is(st.error(), ErrHostProtectionUnavailable));
  EXPECT_TRUE(log.Find("nftables_dry_run_failed"));
  EXPECT_FALSE(log.Find("firewall_initialize_complete"));
  // Without a logger as well.
  EXPECT_TRUE(Is(BootstrapHostProtection({}, nullptr, "nftables", "").error(),
                 ErrHostProtectionUnavailable));
}

// The whole bootstrap on a host with nft but without fail2ban: a child process with its own
// mount namespace (so /etc/fail2ban is a temporary directory) inside the test's network
// namespace, with only nft on its search path.
TEST(BootstrapTest, WithNftButWithoutFail2banTheTableStandsAndOneWarningIsLogged) {
  if (auto why = testing::MissingPrivilegeOrTools({"nft", "ip"}); !why.empty()) {
    GTEST_SKIP() << why;
  }
  if (!fs::is_directory("/etc/fail2ban")) {
    GTEST_SKIP() << "/etc/fail2ban is needed as a mount point";
  }
  testing::NetNS ns;
  ASSERT_TRUE(ns.Ok()) << ns.Error();
  kestal::testing::TempDir etc, bin, out;
  fs::create_symlink(*LookPath("nft"), bin / "nft");
  const fs::path logFile = out / "log.jsonl";

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(120);
    int code = 10;
    if (::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount(etc.Path().c_str(), "/etc/fail2ban", nullptr, MS_BIND, nullptr) == 0) {
      auto entered = ns.Enter();
      ::setenv("PATH", bin.Path().c_str(), 1);
      std::ofstream logOut(logFile);
      Logger logger("relay", [&logOut](std::string_view line) { logOut << line << std::flush; });
      code = entered.Ok() && BootstrapHostProtection({}, &logger, "nftables", "[::]:4243") ? 0 : 1;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "10: mount setup failed, 1: bootstrap failed";

  std::vector<std::string> msgs;
  std::ifstream in(logFile);
  for (std::string line; std::getline(in, line);) {
    msgs.emplace_back(boost::json::parse(line).at("msg").as_string());
  }
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "fail2ban_deploy_degraded"), 1);
  EXPECT_EQ(msgs.back(), "firewall_initialize_complete");

  CommandOutput table = ns.Exec({"nft", "list", "table", "inet", "kestal"});
  EXPECT_TRUE(table.Result) << table.Stderr;
  EXPECT_NE(table.Stdout.find("ip saddr @f2b_bans udp dport 4243 drop"), std::string::npos)
      << table.Stdout;
  EXPECT_NE(table.Stdout.find("ip6 saddr @f2b_bans6 udp dport 4243 drop"), std::string::npos)
      << table.Stdout;
  size_t jails = 0;
  for (const auto& e : fs::directory_iterator(etc.Path() / "jail.d")) {
    jails += e.path().extension() == ".conf" ? 1 : 0;
  }
  EXPECT_EQ(jails, 13u);
}

} // namespace
} // namespace kestal::firewall
