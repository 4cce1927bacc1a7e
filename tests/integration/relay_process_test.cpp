// Process-level tests of the relay binary: start-up failures and the clean stop.

#include "fixtures/process.h"
#include "fixtures/test_certs.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <signal.h>

namespace kestal::testing {
namespace {

using namespace std::chrono_literals;

boost::json::object lastLine(Process& p) {
  auto lines = p.StdoutLines();
  EXPECT_FALSE(lines.empty()) << "stderr: " << p.Stderr();
  if (lines.empty()) {
    return {};
  }
  return boost::json::parse(lines.back()).as_object();
}

TEST(RelayProcessTest, StartupFailuresExitOneWithFatalLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    const char* event;
    const char* errorPrefix;
  } cases[] = {
      {"bad variable",
       {"-insecure-http"},
       {{"KESTAL_RELAY_MTU", "abc"}},
       "config_error",
       "parse mtu: "},
      {"validation", {"-listen=:8082"}, {}, "config_error", "configuration validation failed:\n"},
      {"unknown flag", {"-no-such-flag"}, {}, "config_error", "parse flags: "},
      {"no tls",
       {"-listen", "127.0.0.1:0", "-quic-listen="},
       {},
       "tls_required",
       "tls is required"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.env["KESTAL_RELAY_RELAY_STATE"] = (dir / "relay.state").string();
    Process relay(BinaryPath("kestal-relay"), c.args, c.env);
    auto status = relay.Wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    auto line = lastLine(relay);
    EXPECT_EQ(line["level"], "fatal");
    EXPECT_EQ(line["msg"], c.event);
    std::string err(line["error"].as_string());
    EXPECT_EQ(err.rfind(c.errorPrefix, 0), 0u) << err;
  }
}

TEST(RelayProcessTest, UnknownFlagPrintsUsageOnStderr) {
  Process relay(BinaryPath("kestal-relay"), {"-help"});
  ASSERT_EQ(relay.Wait(20s), 1);
  EXPECT_NE(relay.Stderr().find("relay"), std::string::npos);
  EXPECT_NE(relay.Stderr().find("-quic-listen"), std::string::npos);
}

TEST(RelayProcessTest, SigtermStopsCleanlyAndSecondSignalIsAbsorbed) {
  TempDir dir;
  int port = FreePort();
  Process relay(BinaryPath("kestal-relay"),
                {"-insecure-http", "-listen", "127.0.0.1:" + std::to_string(port), "-quic-listen="},
                {{"KESTAL_RELAY_RELAY_STATE", (dir / "relay.state").string()}});
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(relay.Running()) << relay.Stdout() << relay.Stderr();
  relay.Signal(SIGTERM);
  relay.Signal(SIGINT);
  auto status = relay.Wait(40s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << relay.Stdout();
}

} // namespace
} // namespace kestal::testing
