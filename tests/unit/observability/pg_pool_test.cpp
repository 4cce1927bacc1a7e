#include "fixtures/process.h"
#include "observability/pg_pool.h"
#include "pg_env.h"

#include <csignal>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <pqxx/nontransaction>
#include <pqxx/result>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// libpqxx 6.4 drops the error result libpq makes when a session dies inside exec(); the abort
// test below provokes exactly that, so the library's few hundred bytes are not this code's leak.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:PQmakeEmptyPGresult\n";
}
#endif

namespace kestal::obs {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class PoolTest : public testing::PgTest {
protected:
  std::unique_ptr<ConnectionPool> Open(PoolLimits limits = {}) {
    auto p = ConnectionPool::Open(dsn_, limits);
    EXPECT_TRUE(p);
    return p ? std::move(*p) : nullptr;
  }
  static Clock::time_point Soon() { return DeadlineAfter(10s); }
};

TEST_F(PoolTest, IdleSessionsAreReusedWithinLimits) {
  PoolLimits limits;
  limits.MaxOpen = 3;
  limits.MaxIdle = 1;
  auto pool = Open(limits);
  int pid = 0;
  {
    auto a = pool->Acquire(Soon());
    ASSERT_TRUE(a) << a.error().Message();
    pid = (*a)->backendpid();
  }
  EXPECT_EQ(pool->IdleCount(), 1);
  {
    auto a = pool->Acquire(Soon());
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)->backendpid(), pid);
    auto b = pool->Acquire(Soon());
    auto c = pool->Acquire(Soon());
    ASSERT_TRUE(b && c);
    EXPECT_EQ(pool->OpenCount(), 3);
  }
  // Only one of the three returned sessions stays idle.
  EXPECT_EQ(pool->OpenCount(), 1);
  EXPECT_EQ(pool->IdleCount(), 1);
}

TEST_F(PoolTest, SessionsPastTheirLifetimeAreReplaced) {
  PoolLimits limits;
  limits.MaxLifetime = 0s;
  auto pool = Open(limits);
  int first = 0;
  {
    auto a = pool->Acquire(Soon());
    ASSERT_TRUE(a);
    first = (*a)->backendpid();
  }
  auto b = pool->Acquire(Soon());
  ASSERT_TRUE(b);
  EXPECT_NE((*b)->backendpid(), first);
}

TEST_F(PoolTest, FullPoolWaitsForAReturnedSession) {
  PoolLimits limits;
  limits.MaxOpen = 2;
  auto pool = Open(limits);
  auto a = pool->Acquire(Soon());
  auto b = pool->Acquire(Soon());
  ASSERT_TRUE(a && b);
  auto timedOut = pool->Acquire(DeadlineAfter(100ms));
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().Message(), "timed out waiting for a database connection");

  std::stop_source stop;
  auto cancelled =
      std::async(std::launch::async, [&] { return pool->Acquire(Soon(), stop.get_token()); });
  // A stop before the wait begins ends it the same way; the pause makes the wake-up of a
  // waiting Acquire the likely path.
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  auto c = cancelled.get();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "operation cancelled");

  const int pidA = (*a)->backendpid();
  auto waiter = std::async(std::launch::async, [&] { return pool->Acquire(Soon()); });
  { auto release = std::move(*a); }
  auto got = waiter.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->backendpid(), pidA);
}

TEST_F(PoolTest, ClosedPoolRefusesAndDropsReturnedSessions) {
  auto pool = Open();
  auto a = pool->Acquire(Soon());
  ASSERT_TRUE(a);
  ASSERT_TRUE(pool->Close());
  auto b = pool->Acquire(Soon());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "database is closed");
  { auto release = std::move(*a); }
  EXPECT_EQ(pool->OpenCount(), 0);
}

TEST_F(PoolTest, GuardCancelsAStatementAtTheDeadlineOrOnStop) {
  auto pool = Open();
  struct Case {
    const char* name;
    bool useStop;
    const char* want;
  };
  for (const Case& c : {Case{"deadline", false, "database call timed out"},
                        Case{"stop", true, "database call cancelled by shutdown"}}) {
    auto conn = pool->Acquire(Soon());
    ASSERT_TRUE(conn);
    const std::string backend = std::to_string((*conn)->backendpid());
    std::stop_source stop;
    std::optional<Error> err;
    std::optional<QueryGuard> guard;
    {
      // The guard starts once the server runs the statement: a cancel request that arrives
      // before the statement would be lost, and the statement would run to its end.
      std::jthread starter([&] {
        EXPECT_TRUE(kestal::testing::WaitUntil(
            [&] {
              return Query("SELECT count(*) FROM pg_stat_activity WHERE pid = " + backend +
                           " AND state = 'active'") == "1";
            },
            10s))
            << c.name;
        guard.emplace(**conn, c.useStop ? DeadlineAfter(60s) : DeadlineAfter(150ms),
                      stop.get_token(), 5s);
        if (c.useStop) {
          stop.request_stop();
        }
      });
      try {
        pqxx::nontransaction tx(**conn);
        tx.exec("SELECT pg_sleep(60)");
      } catch (const std::exception& e) {
        starter.join();
        err = ErrorFromException(e, &*guard);
      }
    }
    guard.reset();
    ASSERT_TRUE(err) << c.name;
    EXPECT_THAT(err->Message(), HasSubstr(c.want)) << c.name;
    EXPECT_THAT(err->Message(), HasSubstr("canceling statement")) << c.name;
    // Cancelling the statement keeps the session usable.
    pqxx::nontransaction tx(**conn);
    EXPECT_EQ(tx.exec("SELECT 1")[0][0].as<int>(), 1);
  }
}

TEST_F(PoolTest, GuardAbortsASessionWhoseServerStopsAnswering) {
  auto pool = Open();
  auto conn = pool->Acquire(Soon());
  ASSERT_TRUE(conn);
  // A frozen backend ignores the cancel request too; only shutting the socket frees the call.
  const pid_t backend = (*conn)->backendpid();
  if (::kill(backend, SIGSTOP) != 0) {
    GTEST_SKIP() << "cannot stop the server process (needs root or the server's user)";
  }
  std::optional<Error> err;
  {
    QueryGuard guard(**conn, DeadlineAfter(100ms), {}, 100ms);
    try {
      pqxx::nontransaction tx(**conn);
      tx.exec("SELECT 1");
    } catch (const std::exception& e) {
      err = ErrorFromException(e, &guard);
    }
  }
  ::kill(backend, SIGCONT);
  ASSERT_TRUE(err);
  EXPECT_THAT(err->Message(), HasSubstr("database call timed out"));
  EXPECT_FALSE((*conn)->Reusable());
  { auto release = std::move(*conn); }
  EXPECT_EQ(pool->OpenCount(), 0);
}

} // namespace
} // namespace kestal::obs
