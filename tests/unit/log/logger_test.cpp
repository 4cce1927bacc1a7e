/*
 * Checks the logger's output as text and as parsed JSON: base keys, field overrides, escaping,
 * dropped lines, journal prefixes and the exit on a fatal entry. Most tests give the logger a sink
 * that appends to a vector, so each call leaves its finished line there to be read straight after.
 * Two tests use the process's real stdout instead: one compares an environment variable with the
 * descriptor and then restores it, the other forks a child and reads its pipe.
 */
#include "log/logger.h"

#include <boost/json.hpp>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestal {
namespace {

// The sink lambda holds this, so a Captured must stay where it was built; a copy or move would
// keep appending to the old object. lines comes before logger so that it exists first and is
// destroyed last.
struct Captured {
  std::vector<std::string> lines;
  Logger logger{"relay", [this](std::string_view l) { lines.emplace_back(l); }};
};

std::vector<std::string> keysOf(const std::string& line) {
  std::vector<std::string> keys;
  // The line is one object; key order is the order in the text.
  auto v = boost::json::parse(line);
  for (const auto& kv : v.as_object()) {
    keys.emplace_back(kv.key());
  }
  return keys;
}

TEST(LoggerTest, LineWithoutFieldsHasEightSortedKeys) {
  Captured c;
  c.logger.Info("relay_started");
  ASSERT_EQ(c.lines.size(), 1u);
  const std::string& line = c.lines[0];
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  // boost::json::object iterates in insertion order, so this comparison proves that the keys are
  // written sorted, not just that they are present.
  EXPECT_EQ(keysOf(line), (std::vector<std::string>{"error", "level", "msg", "node_id", "peer_id",
                                                    "request_id", "service", "ts"}));
  auto obj = boost::json::parse(line).as_object();
  EXPECT_EQ(obj["level"], "info");
  EXPECT_EQ(obj["msg"], "relay_started");
  EXPECT_EQ(obj["service"], "relay");
  EXPECT_EQ(obj["error"], "");
  std::string ts(obj["ts"].as_string());
  EXPECT_EQ(ts.back(), 'Z');
  EXPECT_EQ(ts[10], 'T');
}

TEST(LoggerTest, CallFieldsOverrideBaseAndOwnKeys) {
  Captured c;
  c.logger.Error("x", {{"error", Error("boom")},
                       {"level", "custom"},
                       {"service", "mgmt"},
                       {"ts", 5},
                       {"count", 42u},
                       {"neg", -7},
                       {"ratio", 0.25},
                       {"ok", true},
                       {"items", std::vector<std::string>{"a", "b"}},
                       {"wait", std::chrono::milliseconds(1500)},
                       {"nothing", nullptr},
                       {"obj", RawJSON{R"({"k":1})"}}});
  // A second entry shows that the overrides above last for one call only.
  c.logger.Warn("after");
  ASSERT_EQ(c.lines.size(), 2u);
  auto first = boost::json::parse(c.lines[0]).as_object();
  EXPECT_EQ(first["error"], "boom");
  EXPECT_EQ(first["level"], "custom");
  EXPECT_EQ(first["service"], "mgmt");
  EXPECT_EQ(first["ts"], 5);
  EXPECT_EQ(first["count"], 42);
  EXPECT_EQ(first["neg"], -7);
  EXPECT_EQ(first["ratio"], 0.25);
  EXPECT_EQ(first["ok"], true);
  EXPECT_EQ(first["items"], boost::json::parse(R"(["a","b"])"));
  // Durations are written as integer nanoseconds: 1500 ms * 1,000,000 = 1,500,000,000.
  EXPECT_EQ(first["wait"], 1500000000);
  EXPECT_TRUE(first["nothing"].is_null());
  EXPECT_EQ(first["obj"], boost::json::parse(R"({"k":1})"));
  auto second = boost::json::parse(c.lines[1]).as_object();
  EXPECT_EQ(second["service"], "relay");
  EXPECT_EQ(second["level"], "warn");
}

TEST(LoggerTest, EscapesAndStaysOneLine) {
  Captured c;
  // The bytes E2 80 A8 encode U+2028, which comes out as an escape; FF is never valid UTF-8 and
  // turns into U+FFFD. The raw line feed in the message has to be escaped too, or one entry would
  // span two lines.
  c.logger.Info("a<b\nc", {{"v", "x&y\xE2\x80\xA8\xff"}});
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_NE(c.lines[0].find(R"("msg":"a\u003cb\nc")"), std::string::npos);
  EXPECT_NE(c.lines[0].find(R"("v":"x\u0026y\u2028\ufffd")"), std::string::npos);
  EXPECT_EQ(c.lines[0].find('\n'), c.lines[0].size() - 1);
}

TEST(LoggerTest, UnencodableLineIsDroppedAlone) {
  Captured c;
  // JSON has no form for NaN or infinity, so each of these entries vanishes whole and the logger
  // goes on to write the next one.
  c.logger.Info("nan", {{"v", std::nan("")}});
  c.logger.Info("inf", {{"v", INFINITY}});
  c.logger.Info("fine");
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_NE(c.lines[0].find("\"fine\""), std::string::npos);
}

TEST(LoggerTest, SetNodeIDChangesLaterLines) {
  Captured c;
  c.logger.SetNodeID("node-7");
  c.logger.Info("x");
  EXPECT_NE(c.lines[0].find(R"("node_id":"node-7")"), std::string::npos);
}

TEST(RelayLoggerTest, WarnIsInfoWithPrefix) {
  Captured c;
  RelayLogger rl(&c.logger);
  rl.Warn("heartbeat_unauthorized", {{"status", 401}});
  c.logger.Warn("plain");
  auto first = boost::json::parse(c.lines.at(0)).as_object();
  EXPECT_EQ(first["level"], "info");
  EXPECT_EQ(first["msg"], "WARN: heartbeat_unauthorized");
  EXPECT_EQ(first["status"], 401);
  auto second = boost::json::parse(c.lines.at(1)).as_object();
  EXPECT_EQ(second["level"], "warn");
  EXPECT_EQ(second["msg"], "plain");
  // A RelayLogger over a null logger accepts calls and drops them, so the count stays at 2.
  RelayLogger none(nullptr);
  none.Warn("ignored");
  none.Info("ignored");
  EXPECT_EQ(c.lines.size(), 2u);
}

TEST(JournalPriorityTest, FollowsTheLevelAndTheRelayWarningForm) {
  EXPECT_EQ(JournalPriority("fatal", "config_error"), 2);
  EXPECT_EQ(JournalPriority("error", "quic_accept_error"), 3);
  EXPECT_EQ(JournalPriority("warn", "fail2ban_deploy_degraded"), 4);
  EXPECT_EQ(JournalPriority("info", "WARN: heartbeat_unauthorized"), 4);
  EXPECT_EQ(JournalPriority("info", "relay_agent_identified"), 6);
  // The letters WARN alone do not raise an info entry to 4; this message lacks the colon and stays
  // at 6.
  EXPECT_EQ(JournalPriority("info", "WARNING"), 6);
}

// With journal priorities on, each line starts with its priority; the JSON after it is the
// line written without them.
TEST(LoggerTest, JournalPrioritiesPrefixTheUnchangedLine) {
  std::vector<std::string> lines;
  Logger logger{"relay", [&](std::string_view l) { lines.emplace_back(l); }};
  RelayLogger relayLog(&logger);
  logger.SetJournalPriorities(true);
  // A fixed ts replaces the clock value, so the later Format call can rebuild the same text byte
  // for byte.
  logger.Error("quic_accept_error", {{"ts", "fixed"}});
  relayLog.Warn("relay_full", {{"ts", "fixed"}});
  logger.Info("relay_agent_identified", {{"ts", "fixed"}});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "<3>" + logger.Format("error", "quic_accept_error", {{"ts", "fixed"}}) + "\n");
  EXPECT_EQ(lines[1], "<4>" + logger.Format("info", "WARN: relay_full", {{"ts", "fixed"}}) + "\n");
  EXPECT_EQ(lines[2].substr(0, 4), "<6>{");
}

TEST(LoggerTest, StdoutIsJournalOnlyWhenTheVariableNamesStdout) {
  struct stat st {};
  ASSERT_EQ(::fstat(STDOUT_FILENO, &st), 0);
  // systemd sets JOURNAL_STREAM to the device and inode of the stream, joined by a colon, so the
  // matching value is built from stdout's own fstat result.
  const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const char* old = std::getenv("JOURNAL_STREAM");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old != nullptr ? old : "";
  for (const auto& [value, want] : std::vector<std::pair<std::string, bool>>{
           {mine, true}, {mine + "1", false}, {"1:2", false}, {"garbage", false}, {"", false}}) {
    ::setenv("JOURNAL_STREAM", value.c_str(), 1);
    EXPECT_EQ(StdoutIsJournal(), want) << value;
  }
  if (old != nullptr) {
    ::setenv("JOURNAL_STREAM", saved.c_str(), 1);
  } else {
    ::unsetenv("JOURNAL_STREAM");
  }
}

TEST(LoggerTest, FatalWritesThenExitsWithStatusOne) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    Logger logger("relay");
    logger.Fatal("config_error", {{"error", Error("bad flag")}});
  }
  // Without this close the parent would itself hold a write end open, and the read loop below
  // would never see end of file.
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  // Waiting comes after the pipe is drained, so the child cannot be stuck on a full pipe while the
  // parent waits for it.
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  auto obj = boost::json::parse(out).as_object();
  EXPECT_EQ(obj["level"], "fatal");
  EXPECT_EQ(obj["msg"], "config_error");
  EXPECT_EQ(obj["error"], "bad flag");
}

} // namespace
} // namespace kestal
