#include "firewall/nftables_executor.h"
#include "firewall_test_support.h"

#include <chrono>
#include <gtest/gtest.h>

namespace kestal::firewall {
namespace {

using namespace std::chrono_literals;
using testing::CaptureLogger;
using testing::FakeRunner;

// The relay's table with its QUIC listener on the default port.
const char* const kBaseTable =
    "# Kestal Firewall Configuration\n"
    "# WARNING: f2b_bans and f2b_bans6 are managed by Fail2ban - DO NOT MODIFY\n"
    "\n"
    "add table inet kestal\n"
    "delete table inet kestal\n"
    "\n"
    "table inet kestal {\n"
    "\tset f2b_bans {\n"
    "\t\ttype ipv4_addr\n"
    "\t\tflags timeout\n"
    "\t\ttimeout 24h\n"
    "\t\tsize 1000000\n"
    "\t}\n"
    "\n"
    "\tset f2b_bans6 {\n"
    "\t\ttype ipv6_addr\n"
    "\t\tflags timeout\n"
    "\t\ttimeout 24h\n"
    "\t\tsize 1000000\n"
    "\t}\n"
    "\n"
    "\tchain f2b_check {\n"
    "\t\ttype filter hook input priority -50; policy accept;\n"
    "\t\tip saddr @f2b_bans tcp dport 80 drop\n"
    "\t\tip saddr @f2b_bans tcp dport 443 drop\n"
    "\t\tip saddr @f2b_bans udp dport 4243 drop\n"
    "\t\tip6 saddr @f2b_bans6 tcp dport 80 drop\n"
    "\t\tip6 saddr @f2b_bans6 tcp dport 443 drop\n"
    "\t\tip6 saddr @f2b_bans6 udp dport 4243 drop\n"
    "\t}\n"
    "\n"
    "\tchain policy_input {\n"
    "\t\ttype filter hook input priority 0; policy accept;\n"
    "\t}\n"
    "\n"
    "\tchain policy_output {\n"
    "\t\ttype filter hook output priority 0; policy accept;\n"
    "\t}\n"
    "\n"
    "}\n";

NftablesExecutor newExecutor(EventLogger* logger, FakeRunner** fake) {
  auto runner = std::make_unique<FakeRunner>();
  *fake = runner.get();
  return NftablesExecutor(logger, 10s, std::move(runner));
}

TEST(NftablesRulesetTest, BaseTableTextIsExact) {
  FakeRunner* fake = nullptr;
  NftablesExecutor exec = newExecutor(nullptr, &fake);
  EXPECT_EQ(generateNftablesConfig(exec.BuildBaseTable("kestal", "inet", 4243)), kBaseTable);
}

TEST(NftablesRulesetTest, BansCoverTheQUICPortWhenThereIsOne) {
  NftablesExecutor exec(nullptr, 10s, std::make_unique<FakeRunner>());
  const std::pair<uint16_t, std::vector<std::string>> cases[] = {
      {0,
       {"ip saddr @f2b_bans tcp dport 80 drop", "ip saddr @f2b_bans tcp dport 443 drop",
        "ip6 saddr @f2b_bans6 tcp dport 80 drop", "ip6 saddr @f2b_bans6 tcp dport 443 drop"}},
      {65535,
       {"ip saddr @f2b_bans tcp dport 80 drop", "ip saddr @f2b_bans tcp dport 443 drop",
        "ip saddr @f2b_bans udp dport 65535 drop", "ip6 saddr @f2b_bans6 tcp dport 80 drop",
        "ip6 saddr @f2b_bans6 tcp dport 443 drop", "ip6 saddr @f2b_bans6 udp dport 65535 drop"}},
  };
  for (const auto& [port, rules] : cases) {
    NftablesConfig c = exec.BuildBaseTable("kestal", "inet", port);
    ASSERT_EQ(c.Chains.size(), 3u);
    EXPECT_EQ(c.Chains[0].Rules, rules) << port;
    EXPECT_TRUE(c.Chains[1].Rules.empty());
    EXPECT_TRUE(c.Chains[2].Rules.empty());
  }
}

TEST(NftablesRulesetTest, OptionalSetLinesAndEmptyChains) {
  NftablesConfig c;
  c.TableName = "t";
  c.Family = "ip6";
  c.Sets = {NftablesSet{"plain", "ipv6_addr", {}, Duration::zero(), 0, {"::1"}},
            NftablesSet{"two", "ipv4_addr", {"timeout", "interval"}, 90s, 5, {}}};
  c.Chains = {PolicyChain{"out", "filter", "output", 10, "drop", {}}};
  EXPECT_EQ(generateNftablesConfig(c), "\n"
                                       "add table ip6 t\n"
                                       "delete table ip6 t\n"
                                       "\n"
                                       "table ip6 t {\n"
                                       "\tset plain {\n"
                                       "\t\ttype ipv6_addr\n"
                                       "\t}\n"
                                       "\n"
                                       "\tset two {\n"
                                       "\t\ttype ipv4_addr\n"
                                       "\t\tflags timeout, interval\n"
                                       "\t\ttimeout 1m\n"
                                       "\t\tsize 5\n"
                                       "\t}\n"
                                       "\n"
                                       "\tchain out {\n"
                                       "\t\ttype filter hook output priority 10; policy drop;\n"
                                       "\t}\n"
                                       "\n"
                                       "}\n");
}

TEST(NftablesRulesetTest, FormatDurationTruncatesToTheLargestWholeUnit) {
  const std::pair<Duration, const char*> cases[] = {
      {24h, "24h"}, {90min, "1h"}, {3600s, "1h"},  {3599s, "59m"}, {60s, "1m"},
      {90s, "1m"},  {59s, "59s"},  {1500ms, "1s"}, {0s, "0s"},
  };
  for (const auto& [d, want] : cases) {
    EXPECT_EQ(formatDuration(d), want) << d.count();
  }
}

TEST(NftablesApplyTest, DryRunThenApplyWithTheSameText) {
  CaptureLogger log;
  FakeRunner* fake = nullptr;
  NftablesExecutor exec = newExecutor(&log, &fake);
  ASSERT_TRUE(exec.ApplyRuleset({}, exec.BuildBaseTable("kestal", "inet", 4243)));

  ASSERT_EQ(fake->Lines(), (std::vector<std::string>{"nft -c -f -", "nft -f -"}));
  for (const auto& call : fake->Calls()) {
    EXPECT_EQ(call.stdin_data, std::optional<std::string>(kBaseTable));
  }
  auto applied = log.Find("nftables_ruleset_applied");
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->level, "info");
  EXPECT_EQ(applied->Text("table"), "kestal");
  EXPECT_EQ(applied->Text("family"), "inet");
  EXPECT_EQ(applied->Text("chains"), "3");
  EXPECT_EQ(applied->Text("sets"), "2");
}

TEST(NftablesApplyTest, FailuresCarryStderrAndStopThere) {
  struct Case {
    const char* failing; // the call that fails
    std::vector<std::string> wantCalls;
    const char* wantError;
    const char* wantLog;
  };
  const Case cases[] = {
      {"nft -c -f -",
       {"nft -c -f -"},
       "dry-run validation failed: Error: syntax error: exit status 1",
       "nftables_dry_run_failed"},
      {"nft -f -",
       {"nft -c -f -", "nft -f -"},
       "failed to apply ruleset: Error: syntax error: exit status 1",
       "nftables_apply_failed"},
  };
  for (const auto& c : cases) {
    CaptureLogger log;
    FakeRunner* fake = nullptr;
    NftablesExecutor exec = newExecutor(&log, &fake);
    fake->OnLine(c.failing, "Error: syntax error", "exit status 1");
    auto st = exec.ApplyRuleset({}, exec.BuildBaseTable("kestal", "inet", 4243));
    ASSERT_FALSE(st) << c.failing;
    EXPECT_EQ(st.error().Message(), c.wantError);
    EXPECT_EQ(fake->Lines(), c.wantCalls);
    auto entry = log.Find(c.wantLog);
    ASSERT_TRUE(entry) << c.wantLog;
    EXPECT_EQ(entry->level, "error");
    EXPECT_EQ(entry->Text("error"), std::string("Error: syntax error: exit status 1"));
    EXPECT_FALSE(log.Find("nftables_ruleset_applied"));
  }
}

TEST(NftablesApplyTest, WorksWithoutLogger) {
  FakeRunner* fake = nullptr;
  NftablesExecutor exec = newExecutor(nullptr, &fake);
  fake->OnLine("nft -c -f -", "", "exit status 1");
  auto st = exec.ApplyRuleset({}, exec.BuildBaseTable("kestal", "inet", 4243));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "dry-run validation failed: : exit status 1");
}

TEST(NftablesUnavailableTest, RecognisesHostsWithoutNftables) {
  const std::pair<const char*, bool> cases[] = {
      {"exec: \"nft\": executable file not found in $PATH", true},
      {"Error: Could not process rule: Operation not permitted", true},
      {"OPERATION NOT PERMITTED", true},
      {"netlink: Error: cache initialization failed: Protocol not supported", true},
      {"Error: unable to initialize Netlink socket", true},
      {"fork/exec /usr/sbin/nft: permission denied", true},
      {"socket: Address family not supported by protocol", true},
      {"nftables is only supported on Linux", true},
      {"Error: syntax error, unexpected junk", false},
      {"exit status 1", false},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(IsNftablesUnavailableError(Error(text)), want) << text;
  }
  // Any depth of wrapping.
  Error deep = Error::Wrap("failed to initialize base table",
                           Error::Wrap("dry-run validation failed",
                                       Error("exec: \"nft\": executable file not found in $PATH")));
  EXPECT_TRUE(IsNftablesUnavailableError(deep));
  EXPECT_FALSE(IsNftablesUnavailableError(Status{}));
  EXPECT_TRUE(IsNftablesUnavailableError(Status(std::unexpected(deep))));
}

} // namespace
} // namespace kestal::firewall
