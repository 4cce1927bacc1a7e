#include "app/startup_checks.h"
#include "config/config.h"
#include "fixtures/event_recorder.h"
#include "fixtures/test_certs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kestal::app {
namespace {

using testing::EventRecorder;
using testing::TempDir;
using testing::WriteFile;

TEST(UnknownVariablesTest, NamesOnlyUnknownOnesOfThePrefixWithTheClosestKnownName) {
  const std::vector<std::string> known = config::KnownVariables("relay");
  const std::vector<std::string> env = {
      "KESTAL_RELAY_MAX_CONECTIONS=5",   // a typo
      "KESTAL_RELAY_MAX_CONNECTIONS=50", // known
      "KESTAL_RELAY_SOMETHING_ELSE_ENTIRELY=1",
      "KESTAL_AGENT_MTU=1200", // another program's
      "PATH=/usr/bin",
      "KESTAL_RELAY_MAX_CONECTIONS=6",  // a repeat is reported once
      "KESTAL_RELAY_RELAY_REG_TOKEN=x", // the flag's name, not its variable
  };
  auto got = UnknownVariables(env, "KESTAL_RELAY_", known);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "KESTAL_RELAY_MAX_CONECTIONS");
  EXPECT_EQ(got[0].suggestion, "KESTAL_RELAY_MAX_CONNECTIONS");
  EXPECT_EQ(got[1].name, "KESTAL_RELAY_SOMETHING_ELSE_ENTIRELY");
  EXPECT_EQ(got[1].suggestion, "");
  EXPECT_EQ(got[2].name, "KESTAL_RELAY_RELAY_REG_TOKEN");
  EXPECT_EQ(got[2].suggestion, "KESTAL_RELAY_RELAY_TOKEN");
}

TEST(InactiveFirewallModeTest, OnlyModesThatInstallNothingButAreNotOff) {
  EXPECT_TRUE(InactiveFirewallMode("iptables"));
  EXPECT_TRUE(InactiveFirewallMode(" IPTABLES "));
  EXPECT_FALSE(InactiveFirewallMode("nftables"));
  EXPECT_FALSE(InactiveFirewallMode("off"));
  EXPECT_FALSE(InactiveFirewallMode(""));
}

// One warning per cause, in the relay command's warning form; files only group and others
// cannot read pass silently, and so do files that do not exist yet.
TEST(WarnConfigurationTest, OneWarningPerMistake) {
  TempDir dir;
  config::Config cfg;
  cfg.FirewallMode = "iptables";
  cfg.MeshKey = (dir / "relay.key").string();
  cfg.RelayStatePath = (dir / "relay.state").string();
  WriteFile(cfg.MeshKey, "key", 0644);
  EventRecorder log;
  WarnConfiguration(cfg, {"KESTAL_RELAY_MAX_CONECTIONS=5", "KESTAL_RELAY_MTU=1400"}, log);
  ASSERT_EQ(log.Size(), 3u);
  auto unknown = log.Named("unknown_environment_variable");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].Text("variable"), "KESTAL_RELAY_MAX_CONECTIONS");
  EXPECT_EQ(unknown[0].Text("hint"), "did you mean KESTAL_RELAY_MAX_CONNECTIONS?");
  auto fw = log.Named("firewall_mode_inactive");
  ASSERT_EQ(fw.size(), 1u);
  EXPECT_EQ(fw[0].Text("firewall_mode"), "iptables");
  auto perm = log.Named("secret_file_readable_by_others");
  ASSERT_EQ(perm.size(), 1u);
  EXPECT_EQ(perm[0].Text("file"), "mesh_key");
  EXPECT_EQ(perm[0].Text("mode"), "0644");
  EXPECT_EQ(perm[0].Text("path"), cfg.MeshKey);

  // Group-readable state file, private key, sane mode.
  ::chmod(cfg.MeshKey.c_str(), 0600);
  WriteFile(cfg.RelayStatePath, "{}", 0640);
  cfg.FirewallMode = "nftables";
  EventRecorder second;
  WarnConfiguration(cfg, {}, second);
  ASSERT_EQ(second.Size(), 1u);
  auto state = second.Named("secret_file_readable_by_others");
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state[0].Text("file"), "relay_state");
  EXPECT_EQ(state[0].Text("mode"), "0640");
}

} // namespace
} // namespace kestal::app
