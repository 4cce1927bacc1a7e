#include "app/relay_main.h"
#include "log/logger.h"
#include "metrics/registry.h"
#include "metrics/relay_metrics.h"

#include <cstdio>
#include <gtest/gtest.h>

namespace kestal::app {
namespace {

// A registry that already holds the relay's family (or any of its names) stops start-up with
// a fatal line instead of serving metrics that nobody can scrape.
TEST(RelayStartupDeathTest, RelayFamilyThatCannotRegisterEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  metrics::RelayMetrics family;
  metrics::MetricsRegistry fresh("relay");
  Logger quiet("relay", [](std::string_view) {});
  RegisterRelayFamily(quiet, family, &fresh); // returns: nothing collides

  metrics::MetricsRegistry taken("relay");
  ASSERT_TRUE(family.RegisterMetrics(&taken));
  EXPECT_EXIT(
      {
        Logger logger("relay", [](std::string_view line) {
          std::fwrite(line.data(), 1, line.size(), stderr);
        });
        RegisterRelayFamily(logger, family, &taken);
      },
      ::testing::ExitedWithCode(1),
      R"("error":"[^"]*already registered".*"level":"fatal","msg":"relay_metrics_register_error")");
}

} // namespace
} // namespace kestal::app
