// nft against a real kernel, inside a network namespace owned by each test.

#include "firewall/nftables_executor.h"
#include "firewall_test_support.h"

#include <boost/json.hpp>
#include <chrono>
#include <gtest/gtest.h>

namespace kestal::firewall {
namespace {

using namespace std::chrono_literals;
using testing::CaptureLogger;
using testing::NetNS;

class NftablesNetnsTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (auto why = testing::MissingPrivilegeOrTools({"nft", "ip"}); !why.empty()) {
      GTEST_SKIP() << why;
    }
    ns_.emplace();
    ASSERT_TRUE(ns_->Ok()) << ns_->Error();
  }

  // apply runs the executor inside the namespace, as the relay would on its host.
  Status apply(const NftablesConfig& config) {
    auto entered = ns_->Enter();
    if (!entered.Ok()) {
      return Fail("cannot enter the test namespace");
    }
    NftablesExecutor exec(&log_, 10s, std::make_unique<RealCommandRunner>());
    return exec.ApplyRuleset({}, config);
  }

  NftablesConfig baseTable() {
    NftablesExecutor exec(nullptr, 10s, std::make_unique<RealCommandRunner>());
    return exec.BuildBaseTable("kestal", "inet");
  }

  boost::json::array listTable() {
    CommandOutput out = ns_->Exec({"nft", "-j", "list", "table", "inet", "kestal"});
    EXPECT_TRUE(out.Result) << out.Stderr;
    if (!out.Result) {
      return {};
    }
    return boost::json::parse(out.Stdout).at("nftables").as_array();
  }

  std::vector<std::string> setElements(const std::string& set) {
    std::vector<std::string> out;
    for (const auto& item : listTable()) {
      const auto& obj = item.as_object();
      if (!obj.contains("set") || obj.at("set").at("name").as_string() != set) {
        continue;
      }
      const auto& s = obj.at("set").as_object();
      if (!s.contains("elem")) {
        continue;
      }
      for (const auto& e : s.at("elem").as_array()) {
        // Elements with a timeout are objects {"elem": {"val": ..., "timeout": ...}}.
        if (e.is_string()) {
          out.emplace_back(e.as_string());
        } else {
          out.emplace_back(e.at("elem").at("val").as_string());
        }
      }
    }
    return out;
  }

  CaptureLogger log_;
  std::optional<NetNS> ns_;
};

TEST_F(NftablesNetnsTest, BaseTableInstallsBothSetsAndThreeChains) {
  ASSERT_TRUE(apply(baseTable())) << "apply";
  EXPECT_TRUE(log_.Find("nftables_ruleset_applied"));

  std::map<std::string, boost::json::object> sets, chains;
  size_t checkRules = 0;
  for (const auto& item : listTable()) {
    const auto& obj = item.as_object();
    if (obj.contains("set")) {
      sets[std::string(obj.at("set").at("name").as_string())] = obj.at("set").as_object();
    } else if (obj.contains("chain")) {
      chains[std::string(obj.at("chain").at("name").as_string())] = obj.at("chain").as_object();
    } else if (obj.contains("rule") && obj.at("rule").at("chain").as_string() == "f2b_check") {
      ++checkRules;
    }
  }
  ASSERT_EQ(sets.size(), 2u);
  for (const auto& [name, type] :
       {std::pair{"f2b_bans", "ipv4_addr"}, {"f2b_bans6", "ipv6_addr"}}) {
    ASSERT_TRUE(sets.contains(name)) << name;
    const auto& s = sets[name];
    EXPECT_EQ(s.at("type").as_string(), type);
    EXPECT_EQ(boost::json::serialize(s.at("flags")), R"(["timeout"])");
    EXPECT_EQ(s.at("timeout").to_number<int64_t>(), 86400);
    EXPECT_EQ(s.at("size").to_number<int64_t>(), 1000000);
  }
  ASSERT_EQ(chains.size(), 3u);
  struct Want {
    const char* name;
    const char* hook;
    int prio;
  };
  for (const Want& w : {Want{"f2b_check", "input", -50}, Want{"policy_input", "input", 0},
                        Want{"policy_output", "output", 0}}) {
    ASSERT_TRUE(chains.contains(w.name)) << w.name;
    const auto& c = chains[w.name];
    EXPECT_EQ(c.at("type").as_string(), "filter");
    EXPECT_EQ(c.at("hook").as_string(), w.hook);
    EXPECT_EQ(c.at("prio").to_number<int>(), w.prio);
    EXPECT_EQ(c.at("policy").as_string(), "accept");
  }
  EXPECT_EQ(checkRules, 4u);
}

TEST_F(NftablesNetnsTest, ReapplyingReplacesTheTableAndEmptiesTheSets) {
  ASSERT_TRUE(apply(baseTable()));
  ASSERT_TRUE(
      ns_->Exec({"nft", "add element inet kestal f2b_bans { 192.0.2.7 timeout 600s }"}).Result);
  ASSERT_TRUE(ns_->Exec({"nft", "add element inet kestal f2b_bans6 { 2001:db8::7 }"}).Result);
  ASSERT_EQ(setElements("f2b_bans"), std::vector<std::string>{"192.0.2.7"});
  ASSERT_EQ(setElements("f2b_bans6"), std::vector<std::string>{"2001:db8::7"});

  ASSERT_TRUE(apply(baseTable()));
  EXPECT_TRUE(setElements("f2b_bans").empty());
  EXPECT_TRUE(setElements("f2b_bans6").empty());
}

TEST_F(NftablesNetnsTest, BrokenRulesetFailsTheDryRunAndLeavesTheTable) {
  ASSERT_TRUE(apply(baseTable()));
  ASSERT_TRUE(ns_->Exec({"nft", "add element inet kestal f2b_bans { 192.0.2.8 }"}).Result);

  NftablesConfig broken = baseTable();
  broken.Chains[1].Rules.push_back("tcp dport 22 definitely-not-a-verdict");
  auto st = apply(broken);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("dry-run validation failed: "))
      << st.error().Message();
  EXPECT_NE(st.error().Message().find("exit status 1"), std::string::npos);
  EXPECT_FALSE(IsNftablesUnavailableError(st.error())) << st.error().Message();
  EXPECT_TRUE(log_.Find("nftables_dry_run_failed"));

  EXPECT_EQ(setElements("f2b_bans"), std::vector<std::string>{"192.0.2.8"});
}

} // namespace
} // namespace kestal::firewall
