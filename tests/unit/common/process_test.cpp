#include "fixtures/process.h"

#include <csignal>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace kestal::testing {
namespace {

using namespace std::chrono_literals;

// A child that ends while the test waits for it to say something, or that is found gone when
// the test ends, fails the test with its status and its last output.
TEST(ProcessTest, AChildThatEndsUnexpectedlyFailsTheTestWithItsLastOutput) {
  EXPECT_NONFATAL_FAILURE(
      {
        Process p("/bin/sh", {"-c", "echo starting; echo cannot bind >&2; exit 3"});
        EXPECT_FALSE(p.WaitForOutput("serving", 60s));
      },
      "ended with status 3\n--- last standard output ---\nstarting\n\n"
      "--- last standard error ---\ncannot bind");
  EXPECT_NONFATAL_FAILURE(
      {
        Process p("/bin/sh", {"-c", "echo gone"});
        NotifySocket notify;
        EXPECT_FALSE(notify.WaitReady(p, 60s));
      },
      "ended with status 0");
  // An end the test asked for or waits for is no failure.
  Process stopped("/bin/sleep", {"60"});
  stopped.Signal(SIGTERM);
  Process done("/bin/sh", {"-c", "exit 0"});
  EXPECT_EQ(done.Wait(60s), 0);
}

} // namespace
} // namespace kestal::testing
