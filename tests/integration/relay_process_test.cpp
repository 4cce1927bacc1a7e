// Process-level tests of the relay binary: start-up failures and the clean stop.

#include "fixtures/pg_cluster.h"
#include "fixtures/process.h"
#include "fixtures/test_certs.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <signal.h>

namespace kestal::testing {
namespace {

using namespace std::chrono_literals;

// A stored relay identity lets the relay start without a coordinator.
std::string writeState(const TempDir& dir) {
  // The file lives inside the caller's TempDir, so that directory object must outlive the relay
  // process that is given this path.
  std::string path = (dir / "relay.state").string();
  // DatabaseURLStoresMetricRows later expects this relay_id in the metrics table, so change both
  // together.
  WriteFile(path, "{\n  \"relay_id\": \"relay-test\",\n  \"relay_secret\": \"s3cret\"\n}");
  return path;
}

// Parses only the last line of standard output, which is where the tests expect the relay's final
// log record. A last line that is not a JSON object makes Boost.JSON throw, which fails the test.
boost::json::object lastLine(Process& p) {
  auto lines = p.StdoutLines();
  EXPECT_FALSE(lines.empty()) << "stderr: " << p.Stderr();
  // EXPECT records the failure but does not stop the function, and calling back() on an empty
  // vector would be undefined. The empty object returned lets the caller's own checks fail
  // instead.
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
    // Every case gets a valid identity, so a missing one cannot be the reason for the exit.
    c.env["KESTAL_RELAY_RELAY_STATE"] = writeState(dir);
    Process relay(BinaryPath("kestal-relay"), c.args, c.env);
    auto status = relay.Wait(20s);
    // An empty status means there is no exit code to read. ASSERT leaves the whole test, so the
    // remaining cases do not run.
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    auto line = lastLine(relay);
    // Indexing a non-const object inserts null for a missing key, so an absent field shows up as a
    // mismatch here.
    EXPECT_EQ(line["level"], "fatal");
    EXPECT_EQ(line["msg"], c.event);
    std::string err(line["error"].as_string());
    // Searching backwards from position 0 can match only at the start: "parse mtu: " followed by
    // any detail gives 0, while the same text further in gives npos.
    EXPECT_EQ(err.rfind(c.errorPrefix, 0), 0u) << err;
  }
}

TEST(RelayProcessTest, WithoutIdentityOrTokenLifecycleFails) {
  TempDir dir;
  Process relay(BinaryPath("kestal-relay"),
                {"-insecure-http", "-listen", "127.0.0.1:0", "-quic-listen=", "-relay-state",
                 (dir / "missing.state").string()});
  // Comparing the optional directly also covers a missing status, since an empty optional never
  // equals 1.
  ASSERT_EQ(relay.Wait(20s), 1);
  auto line = lastLine(relay);
  EXPECT_EQ(line["msg"], "lifecycle_error");
}

// Asking for help or the version is an answer on standard output, not a failure.
TEST(RelayProcessTest, HelpAndVersionPrintOnStdoutAndExitZero) {
  struct Case {
    const char* binary;
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {"kestal-relay", {"-h"}, "-quic-listen string  [KESTAL_RELAY_QUIC_LISTEN]"},
      {"kestal-relay", {"--help"}, "Flags of the other programs of the product"},
      {"kestal-relay", {"-version"}, "kestal-relay "},
      {"kestal-agent", {"-h"}, "usage: kestal-agent COMMAND"},
      {"kestal-agent", {"help"}, "Commands:"},
      {"kestal-agent", {"ping", "-h"}, "usage: kestal-agent COMMAND"},
      {"kestal-agent", {"-version"}, "kestal-agent "},
      {"kestal-devcoord", {"-version"}, "kestal-devcoord "},
  };
  for (auto& c : cases) {
    // The trace reads the first argument, so each case needs at least one.
    SCOPED_TRACE(std::string(c.binary) + " " + c.args.front());
    Process p(BinaryPath(c.binary), c.args);
    ASSERT_EQ(p.Wait(20s), 0) << p.Stderr();
    EXPECT_NE(p.Stdout().find(c.want), std::string::npos) << p.Stdout();
    EXPECT_EQ(p.Stderr(), "");
    EXPECT_EQ(p.Stdout().find("\"level\":\"fatal\""), std::string::npos);
  }
}

TEST(RelayProcessTest, SigtermStopsCleanlyAndSecondSignalIsAbsorbed) {
  TempDir dir;
  NotifySocket notify;
  Process relay(BinaryPath("kestal-relay"),
                {"-insecure-http", "-listen", "127.0.0.1:0", "-quic-listen="},
                {{"KESTAL_RELAY_RELAY_STATE", writeState(dir)}, {"NOTIFY_SOCKET", notify.Path()}});
  // Until a process installs its own handler, SIGTERM kills it by default, so the signals must
  // wait for readiness.
  ASSERT_TRUE(notify.WaitReady(relay, 20s));
  relay.Signal(SIGTERM);
  // Sent without waiting for the first signal to take effect; the exit code must still be 0.
  relay.Signal(SIGINT);
  auto status = relay.Wait(40s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << relay.Stdout();
  EXPECT_NE(relay.Stdout().find("graceful_shutdown_complete"), std::string::npos);
}

// With a database configured the relay's metrics reach PostgreSQL within one flush interval.
TEST(RelayProcessTest, DatabaseURLStoresMetricRows) {
  if (!PostgresCluster::ServerBinDir()) {
    GTEST_SKIP() << "PostgreSQL server programs are not installed";
  }
  auto cluster = PostgresCluster::Start();
  ASSERT_TRUE(cluster.has_value()) << cluster.error().Message();
  auto db = (*cluster)->CreateDatabase("relay");
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  TempDir dir;
  NotifySocket notify;
  Process relay(BinaryPath("kestal-relay"),
                {"-insecure-http", "-listen", "127.0.0.1:0", "-quic-listen=", "-db-url",
                 (*cluster)->URL(*db)},
                {{"KESTAL_RELAY_RELAY_STATE", writeState(dir)}, {"NOTIFY_SOCKET", notify.Path()}});
  ASSERT_TRUE(notify.WaitReady(relay, 30s));
  bool stored = WaitUntil(
      [&] {
        // A failed query or empty output counts as not stored yet and is retried; the empty check
        // also keeps std::stol from throwing.
        auto n = (*cluster)->Psql("SELECT count(*) FROM metrics WHERE service = 'relay'", *db);
        return n.has_value() && !n->empty() && std::stol(*n) > 0;
      },
      30s);
  EXPECT_TRUE(stored) << relay.Stdout();
  // Each row names the relay that wrote it.
  auto ids = (*cluster)->Psql("SELECT DISTINCT relay_id FROM metrics", *db);
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  // DISTINCT reduces the rows to one line per id, so a second id would break this equality.
  EXPECT_EQ(*ids, "relay-test");
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(40s), 0);
  // The connection string carries a password-free URL here, but it must never be logged.
  EXPECT_EQ(relay.Stdout().find((*cluster)->URL(*db)), std::string::npos);
}

} // namespace
} // namespace kestal::testing
