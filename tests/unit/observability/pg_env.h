#pragma once

// One throwaway PostgreSQL cluster per test process, started on first use and stopped when
// the process's tests end; each test gets its own database in it.

#include "fixtures/event_recorder.h"
#include "fixtures/pg_cluster.h"

#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>

namespace kestal::obs::testing {

struct SharedCluster {
  std::once_flag once;
  std::unique_ptr<kestal::testing::PostgresCluster> cluster;
  std::string error;
};

inline SharedCluster& sharedCluster() {
  static SharedCluster s;
  return s;
}

class PgEnvironment : public ::testing::Environment {
public:
  void TearDown() override { sharedCluster().cluster.reset(); }
};

inline ::testing::Environment* const kPgEnvironment =
    ::testing::AddGlobalTestEnvironment(new PgEnvironment);

// PgTest gives each test a fresh database; it skips when PostgreSQL is not installed and fails
// when it is installed but cannot be started.
class PgTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!kestal::testing::PostgresCluster::ServerBinDir()) {
      GTEST_SKIP() << "PostgreSQL server programs not installed (apt-get install postgresql); "
                      "skipping tests that need a real database";
    }
    auto& s = sharedCluster();
    std::call_once(s.once, [&s] {
      auto c = kestal::testing::PostgresCluster::Start();
      if (c) {
        s.cluster = std::move(*c);
      } else {
        s.error = c.error().Message();
      }
    });
    ASSERT_TRUE(s.cluster) << "starting PostgreSQL failed: " << s.error;
    pg_ = s.cluster.get();
    auto db = pg_->CreateDatabase();
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    dsn_ = pg_->DSN(db_);
  }

  // Query runs SQL in the test's database and returns psql's unaligned output.
  std::string Query(const std::string& sql) {
    auto r = pg_->Psql(sql, db_);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::string();
  }

  kestal::testing::PostgresCluster* pg_ = nullptr;
  std::string db_;
  std::string dsn_;
  kestal::testing::EventRecorder log_;
};

} // namespace kestal::obs::testing
