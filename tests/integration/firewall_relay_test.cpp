// The relay binary with host protection switched on: inside a network namespace owned by the
// test (with /etc/fail2ban replaced by a temporary directory in its own mount namespace), and
// on a host without nft.

#include "firewall/command_runner.h"
#include "fixtures/process.h"
#include "fixtures/test_certs.h"
#include "unit/firewall/firewall_test_support.h"

#include <boost/json.hpp>
#include <filesystem>
#include <gtest/gtest.h>
#include <signal.h>

namespace kestal::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace fs = std::filesystem;
namespace fw = kestal::firewall;

std::vector<boost::json::object> jsonLines(Process& p) {
  std::vector<boost::json::object> out;
  for (const auto& line : p.StdoutLines()) {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (!ec && v.is_object()) {
      out.push_back(v.as_object());
    }
  }
  return out;
}

TEST(FirewallRelayTest, NftablesModeInstallsTheTableAndKeepsRunning) {
  if (auto why = fw::testing::MissingPrivilegeOrTools({"nft", "ip", "unshare", "mount"});
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  if (!fs::is_directory("/etc/fail2ban")) {
    GTEST_SKIP() << "/etc/fail2ban is needed as a mount point";
  }
  fw::testing::NetNS ns;
  ASSERT_TRUE(ns.Ok()) << ns.Error();
  TempDir etc, state, bin;
  // A stored identity lets the relay start without a coordinator.
  WriteFile(state / "relay.state",
            "{\n  \"relay_id\": \"relay-test\",\n  \"relay_secret\": \"s3cret\"\n}");
  // Mesh credentials for the QUIC listener, whose port the bans must cover.
  TestCA ca;
  TestCert leaf = ca.Issue("relay-test");
  WriteFile(state / "ca.pem", ca.CertPem());
  WriteFile(state / "relay.pem", leaf.certPem);
  WriteFile(state / "relay.key", leaf.keyPem);
  const std::string quicPort = "4311"; // the namespace is the test's own: any port is free
  // Only nft on the relay's search path: without fail2ban-client nothing can reload or restart
  // a fail2ban service of the host.
  fs::create_symlink(*fw::LookPath("nft"), bin / "nft");

  // fail2ban files land in `etc`: the relay runs in a private mount namespace where that
  // directory is mounted over /etc/fail2ban.
  const std::string script =
      "mount --bind \"$0\" /etc/fail2ban && exec env PATH=\"$KESTAL_TEST_PATH\" \"$@\"";
  std::vector<std::string> args = {"netns", "exec",          ns.Name(),          "unshare",
                                   "-m",    "--propagation", "private",          "sh",
                                   "-c",    script,          etc.Path().string()};
  for (std::string arg :
       {BinaryPath("kestal-relay").string(), "-firewall-mode"s, "nftables"s, "-insecure-http"s,
        "-listen"s, "127.0.0.1:0"s, "-quic-listen"s, "127.0.0.1:" + quicPort, "-mesh-ca-cert"s,
        (state / "ca.pem").string(), "-mesh-cert"s, (state / "relay.pem").string(), "-mesh-key"s,
        (state / "relay.key").string()}) {
    args.push_back(std::move(arg));
  }
  Process relay(*fw::LookPath("ip"), args,
                {{"KESTAL_RELAY_RELAY_STATE", (state / "relay.state").string()},
                 {"KESTAL_TEST_PATH", bin.Path().string()}});
  // Serving means start-up went past host protection and the QUIC listener.
  ASSERT_TRUE(relay.WaitForOutput("http_listening", 60s)) << relay.Stdout() << relay.Stderr();
  ASSERT_NE(relay.Stdout().find("firewall_initialize_complete"), std::string::npos);

  fw::CommandOutput table = ns.Exec({"nft", "list", "table", "inet", "kestal"});
  EXPECT_TRUE(table.Result) << table.Stderr;
  EXPECT_NE(table.Stdout.find("chain f2b_check"), std::string::npos) << table.Stdout;
  for (const char* family : {"ip saddr @f2b_bans", "ip6 saddr @f2b_bans6"}) {
    EXPECT_NE(table.Stdout.find(std::string(family) + " udp dport " + quicPort + " drop"),
              std::string::npos)
        << table.Stdout;
  }
  EXPECT_TRUE(fs::exists(etc / "jail.d" / "kestal-relay-flood.conf"));

  // Without fail2ban the relay warns once and goes on.
  int degraded = 0;
  for (const auto& line : jsonLines(relay)) {
    if (line.at("msg") == "fail2ban_deploy_degraded") {
      ++degraded;
      EXPECT_EQ(line.at("level"), "warn");
      std::string err(line.at("error").as_string());
      EXPECT_TRUE(
          err.starts_with("failed to reload fail2ban: fail2ban configuration validation failed"))
          << err;
    }
  }
  EXPECT_EQ(degraded, 1);
  EXPECT_TRUE(relay.Running());

  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(40s), 0) << relay.Stdout();
}

TEST(FirewallRelayTest, HostWithoutNftExitsWithTheUnavailableError) {
  TempDir emptyBin, state;
  Process relay(
      BinaryPath("kestal-relay"),
      {"-firewall-mode", "nftables", "-insecure-http", "-listen", "127.0.0.1:0", "-quic-listen="},
      {{"PATH", emptyBin.Path().string()},
       {"KESTAL_RELAY_RELAY_STATE", (state / "relay.state").string()}});
  auto status = relay.Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  auto lines = jsonLines(relay);
  ASSERT_FALSE(lines.empty()) << relay.Stderr();
  const auto& last = lines.back();
  EXPECT_EQ(last.at("level"), "fatal");
  EXPECT_EQ(last.at("msg"), "firewall_bootstrap_error");
  std::string err(last.at("error").as_string());
  EXPECT_TRUE(err.starts_with("host firewall protection unavailable: failed to initialize base "
                              "table: "))
      << err;
}

} // namespace
} // namespace kestal::testing
