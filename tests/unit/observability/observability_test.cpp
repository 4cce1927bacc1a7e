#include "fixtures/event_recorder.h"
#include "fixtures/process.h"
#include "observability/observability.h"
#include "pg_env.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestal::obs {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(ObservabilityTest, DefaultConfig) {
  const Config c = DefaultConfig("relay");
  EXPECT_EQ(c.Service, "relay");
  EXPECT_EQ(c.PostgresDSN, "");
  EXPECT_EQ(c.FlushInterval, std::chrono::seconds(10));
  EXPECT_EQ(c.RetentionDays, 365);
}

TEST(ObservabilityTest, WithoutConnectionStringOnlyTheRegistryExists) {
  kestal::testing::EventRecorder log;
  const auto before = std::chrono::system_clock::now();
  auto o = New(DefaultConfig("relay"), &log);
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ((*o)->Storage(), nullptr);
  EXPECT_EQ((*o)->Registry().Service(), "relay");
  EXPECT_EQ((*o)->Service(), "relay");
  EXPECT_GE((*o)->StartTime(), before);
  EXPECT_TRUE((*o)->Registry().GetAllMetrics().empty());

  const auto all = log.All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].msg, "observability_initialized");
  EXPECT_EQ(all[0].level, "info");
  EXPECT_EQ(all[0].Text("service"), "relay");
  EXPECT_EQ(all[0].Text("postgresql"), "false");
  EXPECT_EQ(all[0].Text("flush_interval"), "10s");
  EXPECT_EQ(all[0].Text("retention_days"), "365");
  EXPECT_TRUE((*o)->Shutdown());
  EXPECT_TRUE((*o)->Shutdown());
  EXPECT_EQ(log.Size(), 1u);

  // The logger is optional.
  auto quiet = New(DefaultConfig("relay"), nullptr);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE((*quiet)->Shutdown());
}

// A listener that never answers: connecting succeeds through the backlog, the startup
// exchange never completes.
class SilentListener {
public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "silent listener setup failed";
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int Port() const { return port_; }

private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(ObservabilityTest, UnusableDatabaseFailsWithoutRevealingTheConnectionString) {
  const kestal::testing::ReservedPort closed; // bound, never listening: connections are refused
  SilentListener silent;
  StorageOptions opts;
  opts.PingTimeout = 300ms;
  struct Case {
    std::string dsn;
    std::string wantPrefix;
    std::string wantDetail;
  };
  const Case cases[] = {
      {"host=127.0.0.1 port=" + std::to_string(closed.Port()) +
           " user=u password=Hunter2Secret dbname=x",
       "failed to initialize PostgreSQL storage: failed to ping database: ", "refused"},
      {"postgresql://u:Hunter2Secret@127.0.0.1:" + std::to_string(silent.Port()) + "/x",
       "failed to initialize PostgreSQL storage: failed to ping database: ", "timed out"},
      {"postgresql://u:Hunter2Secret@[::1/x",
       "failed to initialize PostgreSQL storage: "
       "failed to open database: ",
       "invalid connection string"},
      {"host=127.0.0.1 password='Hunter2Secret",
       "failed to initialize PostgreSQL storage: "
       "failed to open database: ",
       "invalid connection string"},
  };
  for (const auto& c : cases) {
    kestal::testing::EventRecorder log;
    Config cfg = DefaultConfig("relay");
    cfg.PostgresDSN = c.dsn;
    auto o = New(cfg, &log, opts);
    ASSERT_FALSE(o) << c.dsn;
    EXPECT_THAT(o.error().Message(), StartsWith(c.wantPrefix));
    EXPECT_THAT(o.error().Message(), HasSubstr(c.wantDetail));
    EXPECT_THAT(o.error().Message(), Not(HasSubstr("Hunter2Secret")));
    EXPECT_EQ(log.Size(), 0u);
  }
}

TEST(ObservabilityTest, NonPositiveFlushIntervalIsRefused) {
  Config cfg = DefaultConfig("relay");
  cfg.PostgresDSN = "host=127.0.0.1 port=1";
  cfg.FlushInterval = Duration::zero();
  auto o = New(cfg, nullptr);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Message(), "failed to initialize PostgreSQL storage: invalid flush "
                                 "interval 0s: must be positive");
}

using ObservabilityPgTest = testing::PgTest;

TEST_F(ObservabilityPgTest, StorageRunsUntilShutdownWritesTheFinalFlush) {
  Config cfg = DefaultConfig("relay");
  cfg.PostgresDSN = pg_->URL(db_);
  auto o = New(cfg, &log_);
  ASSERT_TRUE(o) << o.error().Message();
  ASSERT_NE((*o)->Storage(), nullptr);
  EXPECT_TRUE((*o)->Storage()->IsRunning());

  const auto all = log_.All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].msg, "postgres_storage_started");
  EXPECT_EQ(all[0].Text("flush_interval"), "10s");
  EXPECT_EQ(all[1].msg, "observability_initialized");
  EXPECT_EQ(all[1].Text("postgresql"), "true");
  for (const auto& e : all) {
    for (const auto& [k, v] : e.fields) {
      EXPECT_THAT(e.Text(k), Not(HasSubstr("postgresql://"))) << e.msg << " " << k;
    }
  }

  metrics::Counter c("kestal_test_total", "test");
  (*o)->Registry().MustRegister(&c);
  c.Add(11);
  ASSERT_TRUE((*o)->Shutdown());
  EXPECT_FALSE((*o)->Storage()->IsRunning());
  EXPECT_EQ(Query("SELECT value, service FROM metrics WHERE name = 'kestal_test_total'"),
            "11|relay");
  EXPECT_EQ(log_.Count("observability_stopped"), 1u);
  ASSERT_TRUE((*o)->Shutdown());
  EXPECT_EQ(log_.Count("observability_stopped"), 1u);
}

TEST_F(ObservabilityPgTest, SchemaFailureFailsStart) {
  // PostgreSQL 15 no longer lets every role create tables in the public schema.
  Query("CREATE ROLE kestal_reader LOGIN");
  Config cfg = DefaultConfig("relay");
  cfg.PostgresDSN = pg_->DSN(db_, "kestal_reader");
  auto o = New(cfg, &log_);
  Query("DROP ROLE kestal_reader");
  ASSERT_FALSE(o);
  EXPECT_THAT(o.error().Message(),
              StartsWith("failed to start storage: failed to initialize schema: failed to "
                         "create metrics table: "));
  EXPECT_THAT(o.error().Message(), HasSubstr("permission denied"));
  EXPECT_EQ(log_.Count("observability_initialized"), 0u);
}

} // namespace
} // namespace kestal::obs
