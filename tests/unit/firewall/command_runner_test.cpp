#include "firewall/command_runner.h"
#include "fixtures/process.h"
#include "fixtures/test_certs.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace kestal::firewall {
namespace {

TEST(RealCommandRunnerTest, FeedsStdinAndCapturesBothOutputsApart) {
  RealCommandRunner runner;
  // 1 MiB through cat: more than a pipe holds, so writing and reading must interleave.
  std::string big(1 << 20, 'x');
  CommandOutput out = runner.Run({}, "sh", big, {"-c", "cat; echo oops >&2; exit 3"});
  EXPECT_EQ(out.Stdout, big);
  EXPECT_EQ(out.Stderr, "oops\n");
  ASSERT_FALSE(out.Result);
  EXPECT_EQ(out.Result.error().Message(), "exit status 3");
}

TEST(RealCommandRunnerTest, WithoutStdinTheChildReadsTheNullDevice) {
  RealCommandRunner runner;
  CommandOutput out = runner.Run({}, "sh", std::nullopt, {"-c", "wc -c"});
  ASSERT_TRUE(out.Result);
  EXPECT_EQ(out.Stdout, "0\n");
}

TEST(RealCommandRunnerTest, ChildThatIgnoresItsInputDoesNotHurtUs) {
  RealCommandRunner runner;
  std::string big(1 << 20, 'y');
  CommandOutput out = runner.Run({}, "true", big, {});
  EXPECT_TRUE(out.Result);
}

TEST(RealCommandRunnerTest, MissingProgramReadsLikeAnExecError) {
  RealCommandRunner runner;
  CommandOutput out = runner.Run({}, "kestal-no-such-program", std::nullopt, {});
  ASSERT_FALSE(out.Result);
  EXPECT_EQ(out.Result.error().Message(),
            "exec: \"kestal-no-such-program\": executable file not found in $PATH");
}

TEST(RealCommandRunnerTest, StopKillsTheRunningChild) {
  RealCommandRunner runner;
  kestal::testing::TempDir dir;
  const auto started = dir / "started";
  std::stop_source stop;
  // The stop comes once the child runs (it leaves a file behind first).
  std::jthread stopper([&] {
    EXPECT_TRUE(kestal::testing::WaitUntil([&] { return std::filesystem::exists(started); },
                                           std::chrono::seconds(10)));
    stop.request_stop();
  });
  // A grandchild keeps the output pipes open; the run must still end with the child.
  CommandOutput out = runner.Run(stop.get_token(), "sh", std::nullopt,
                                 {"-c", ": > \"$0\"; sleep 30 & sleep 30", started.string()});
  ASSERT_FALSE(out.Result);
  EXPECT_EQ(out.Result.error().Message(), "signal: killed");
}

TEST(RealCommandRunnerTest, AlreadyStoppedNeverStarts) {
  RealCommandRunner runner;
  std::stop_source stop;
  stop.request_stop();
  CommandOutput out = runner.Run(stop.get_token(), "sh", std::nullopt, {"-c", "exit 0"});
  EXPECT_FALSE(out.Result);
}

} // namespace
} // namespace kestal::firewall
