#include "firewall/fail2ban_generator.h"
#include "firewall_test_support.h"
#include "fixtures/test_certs.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace kestal::firewall {
namespace {

using testing::CaptureLogger;
using testing::FakeRunner;
namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Harness {
  kestal::testing::TempDir dir;
  CaptureLogger log;
  FakeRunner* fake = nullptr;
  std::unique_ptr<Fail2banGenerator> gen;

  Harness() {
    Fail2banSettings s;
    s.JailDir = (dir / "jail.d").string();
    s.FilterDir = (dir / "filter.d").string();
    s.ActionDir = (dir / "action.d").string();
    auto runner = std::make_unique<FakeRunner>();
    fake = runner.get();
    gen = std::make_unique<Fail2banGenerator>(&log, s, std::move(runner));
    gen->LoadDefaults();
  }
};

TEST(Fail2banRenderTest, RelayFloodJailIsExact) {
  Harness h;
  auto jails = h.gen->GenerateJails();
  ASSERT_TRUE(jails);
  EXPECT_EQ(jails->at("kestal-relay-flood"),
            "# Kestal Fail2ban Jail Configuration\n"
            "# Generated automatically - DO NOT EDIT MANUALLY\n"
            "\n"
            "[kestal-relay-flood]\n"
            "enabled = true\n"
            "port = 443,udp\n"
            "filter = kestal-relay-flood\n"
            "backend = systemd\n"
            "journalmatch = _SYSTEMD_UNIT=kestal-relay.service + SYSLOG_IDENTIFIER=kestal-relay\n"
            "maxretry = 50\n"
            "findtime = 10\n"
            "bantime = 600\n"
            "action = nftables-kestal-ban\n");
}

TEST(Fail2banRenderTest, RecidiveAndWafJails) {
  Harness h;
  auto jails = h.gen->GenerateJails();
  ASSERT_TRUE(jails);
  ASSERT_EQ(jails->size(), 13u);
  const std::string& recidive = jails->at("kestal-recidive");
  EXPECT_NE(recidive.find("\nlogpath = /var/log/fail2ban.log\n"), std::string::npos);
  EXPECT_NE(recidive.find("\nbantime = -1\n"), std::string::npos);
  EXPECT_NE(recidive.find("\nfindtime = 2592000\n"), std::string::npos);
  EXPECT_EQ(recidive.find("backend"), std::string::npos);
  EXPECT_EQ(recidive.find("journalmatch"), std::string::npos);

  const std::string& waf = jails->at("kestal-ingress-waf");
  EXPECT_NE(waf.find("\nfilter = kestal-waf\n"), std::string::npos);
  EXPECT_NE(waf.find("\nbantime = 86400\nignoreip = 127.0.0.1/8 ::1 10.0.0.0/8 172.16.0.0/12 "
                     "192.168.0.0/16 100.64.0.0/10 169.254.0.0/16 fc00::/7 fe80::/10\n"
                     "action = nftables-kestal-ban\n"),
            std::string::npos);
  EXPECT_EQ(jails->at("kestal-relay-unauth").find("ignoreip"), std::string::npos);

  JailConfig zero = h.gen->DefaultJails().front();
  zero.BanTime = 0;
  EXPECT_NE(renderJail(zero).find("\nbantime = -1\n"), std::string::npos);
}

TEST(Fail2banRenderTest, FiltersContinueUnderTheFirstValue) {
  Harness h;
  auto filters = h.gen->GenerateFilters();
  ASSERT_TRUE(filters);
  ASSERT_EQ(filters->size(), 11u);
  EXPECT_EQ(filters->at("kestal-agent-peer"),
            "# Kestal Fail2ban Filter Configuration\n"
            "# Generated automatically - DO NOT EDIT MANUALLY\n"
            "\n"
            "[Definition]\n"
            "failregex = security_event event=peer_unauthorized ip=<HOST>.*component=agent\n"
            "            security_event event=peer_blocked ip=<HOST>.*component=agent\n"
            "ignoreregex =\n");
  EXPECT_NE(filters->at("kestal-recidive").find("failregex = \\[.*\\] Ban <HOST>\n"),
            std::string::npos);
  EXPECT_NE(filters->at("kestal-waf")
                .find("failregex = security_event event=waf_block "
                      "ip=<HOST>.*host_ban=true.*component=waf\n"),
            std::string::npos);
}

TEST(Fail2banRenderTest, OptionRendering) {
  EXPECT_EQ(fail2banOption("ignoreregex", {}), "ignoreregex =\n");
  EXPECT_EQ(fail2banOption("  ", {"x"}), "");
  EXPECT_EQ(fail2banOption(" a ", {"1", "2", "3"}), "a = 1\n    2\n    3\n");
}

TEST(Fail2banRenderTest, ActionNamesItsSetByAddressFamily) {
  Harness h;
  auto actions = h.gen->GenerateActions();
  ASSERT_TRUE(actions);
  ASSERT_EQ(actions->size(), 1u);
  const std::string& a = actions->at("nftables-kestal-ban");
  EXPECT_TRUE(a.starts_with("# Kestal Fail2ban Action Configuration\n"
                            "# Generated automatically - DO NOT EDIT MANUALLY\n"
                            "\n"
                            "[Definition]\n"
                            "# IPv4\n"
                            "actionstart = \n"
                            "actionstop = \n"
                            "actioncheck = \n"
                            "actionban = "))
      << a;
  EXPECT_NE(a.find("\nactionban = if [ <bantime> -lt 0 ]; then nft add element inet kestal "
                   "<banset> { <ip> }; else nft add element inet kestal <banset> { <ip> timeout "
                   "<bantime>s }; fi 2>/dev/null || true\n"),
            std::string::npos)
      << a;
  EXPECT_NE(a.find("\nactionunban = nft delete element inet kestal <banset> { <ip> } "
                   "2>/dev/null || true\n"),
            std::string::npos);
  EXPECT_NE(a.find("\n[Init]\n# IPv6 variants\nactionban6 = "), std::string::npos);
  EXPECT_NE(a.find("\nbanset = f2b_bans\n"), std::string::npos);
  EXPECT_TRUE(a.ends_with("\n[Init?family=inet6]\nbanset = f2b_bans6\n")) << a;
}

TEST(Fail2banRenderTest, NamesThatLeaveTheDirectoryAreRefused) {
  Harness h;
  for (const char* bad : {"", "..", "../../etc/passwd", "a/b"}) {
    JailConfig jail;
    jail.Name = bad;
    h.gen->Jails() = {jail};
    auto r = h.gen->GenerateJails();
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("failed to execute jail template for ")) << bad;
    auto st = h.gen->Deploy({});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("failed to generate jails: ")) << bad;
  }
  EXPECT_TRUE(h.fake->Calls().empty());
}

TEST(Fail2banDeployTest, WritesEveryFileThenValidatesAndReloads) {
  Harness h;
  ASSERT_TRUE(h.gen->Deploy({}));

  size_t counts[3] = {};
  const char* dirs[3] = {"jail.d", "filter.d", "action.d"};
  for (int i = 0; i < 3; ++i) {
    for (const auto& e : fs::directory_iterator(h.dir / dirs[i])) {
      EXPECT_EQ(e.path().extension(), ".conf");
      struct stat st {};
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u) << e.path();
      ++counts[i];
    }
    struct stat st {};
    ASSERT_EQ(::stat((h.dir / dirs[i]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
  EXPECT_EQ(counts[0], 13u);
  EXPECT_EQ(counts[1], 11u);
  EXPECT_EQ(counts[2], 1u);
  EXPECT_EQ(readFile(h.dir / "jail.d" / "kestal-relay-flood.conf"),
            renderJail(h.gen->DefaultJails().front()));

  EXPECT_EQ(h.fake->Lines(),
            (std::vector<std::string>{"fail2ban-client -t", "fail2ban-client reload"}));
  for (const auto& call : h.fake->Calls()) {
    EXPECT_FALSE(call.stdin_data);
  }

  EXPECT_EQ(h.log.Count("fail2ban_jail_written"), 13u);
  EXPECT_EQ(h.log.Count("fail2ban_filter_written"), 11u);
  EXPECT_EQ(h.log.Count("fail2ban_action_written"), 1u);
  auto jail = h.log.Find("fail2ban_jail_written");
  ASSERT_TRUE(jail);
  EXPECT_EQ(jail->Text("path"), (h.dir / "jail.d" / (jail->Text("jail") + ".conf")).string());
  auto done = h.log.Find("fail2ban_deploy_complete");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Text("jails"), "13");
  EXPECT_EQ(done->Text("filters"), "11");
  EXPECT_EQ(done->Text("actions"), "1");
}

TEST(Fail2banDeployTest, ClientArgumentsLeadEveryClientCall) {
  Harness h;
  Fail2banSettings s = h.gen->Settings();
  s.ClientArgs = {"-c", "/tmp/cfg", "-s", "/tmp/sock"};
  auto runner = std::make_unique<FakeRunner>();
  FakeRunner* fake = runner.get();
  Fail2banGenerator gen(nullptr, s, std::move(runner));
  gen.LoadDefaults();
  ASSERT_TRUE(gen.Deploy({}));
  EXPECT_EQ(fake->Lines(),
            (std::vector<std::string>{"fail2ban-client -c /tmp/cfg -s /tmp/sock -t",
                                      "fail2ban-client -c /tmp/cfg -s /tmp/sock reload"}));
}

TEST(Fail2banDeployTest, ReloadOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::tuple<const char*, const char*, const char*>> script; // line, stderr, error
    std::vector<std::string> wantCalls;
    const char* wantError; // empty: success
  };
  const Case cases[] = {
      {"invalid configuration stops before reloading",
       {{"fail2ban-client -t", "ERROR  No section: 'Definition'", "exit status 255"}},
       {"fail2ban-client -t"},
       "failed to reload fail2ban: fail2ban configuration validation failed: ERROR  No section: "
       "'Definition': exit status 255"},
      {"server down (Failed to access) is restarted",
       {{"fail2ban-client reload", "Failed to access socket path", "exit status 255"}},
       {"fail2ban-client -t", "fail2ban-client reload", "systemctl restart fail2ban"},
       ""},
      {"server down (not running) is restarted",
       {{"fail2ban-client reload", "fail2ban is not running", "exit status 255"}},
       {"fail2ban-client -t", "fail2ban-client reload", "systemctl restart fail2ban"},
       ""},
      {"server down (Could not find server) is restarted",
       {{"fail2ban-client reload", "ERROR   Could not find server", "exit status 255"}},
       {"fail2ban-client -t", "fail2ban-client reload", "systemctl restart fail2ban"},
       ""},
      {"restart failing",
       {{"fail2ban-client reload", "Could not find server", "exit status 255"},
        {"systemctl restart fail2ban", "", "exit status 5"}},
       {"fail2ban-client -t", "fail2ban-client reload", "systemctl restart fail2ban"},
       "failed to reload fail2ban: failed to start fail2ban: exit status 5 (reload error: Could "
       "not find server)"},
      {"other reload failure",
       {{"fail2ban-client reload", "ERROR  jail broken", "exit status 1"}},
       {"fail2ban-client -t", "fail2ban-client reload"},
       "failed to reload fail2ban: ERROR  jail broken: exit status 1"},
  };
  for (const auto& c : cases) {
    Harness h;
    for (const auto& [line, err, exit] : c.script) {
      h.fake->OnLine(line, err, exit);
    }
    auto st = h.gen->Deploy({});
    EXPECT_EQ(h.fake->Lines(), c.wantCalls) << c.name;
    if (*c.wantError == '\0') {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
      EXPECT_TRUE(h.log.Find("fail2ban_deploy_complete")) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.wantError) << c.name;
      EXPECT_FALSE(h.log.Find("fail2ban_deploy_complete")) << c.name;
    }
  }
}

TEST(Fail2banDeployTest, UnwritableDirectoryStopsBeforeAnyFileOrCommand) {
  Harness h;
  kestal::testing::WriteFile(h.dir / "blocker", "not a directory", 0644);
  Fail2banSettings s = h.gen->Settings();
  s.FilterDir = (h.dir / "blocker" / "filter.d").string();
  auto runner = std::make_unique<FakeRunner>();
  FakeRunner* fake = runner.get();
  Fail2banGenerator gen(nullptr, s, std::move(runner));
  gen.LoadDefaults();
  auto st = gen.Deploy({});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to create directory " + s.FilterDir + ": "))
      << st.error().Message();
  EXPECT_TRUE(fake->Calls().empty());
  EXPECT_FALSE(fs::exists(h.dir / "jail.d" / "kestal-relay-flood.conf"));
}

} // namespace
} // namespace kestal::firewall
