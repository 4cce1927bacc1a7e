#pragma once

#include "common/duration.h"
#include "common/error.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <pqxx/connection_base>
#include <pqxx/connectionpolicy>
#include <pqxx/errorhandler>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

struct pg_cancel;

namespace kestal::obs {

using Clock = std::chrono::steady_clock;

// NoDeadline marks an operation that has no time limit.
inline constexpr Clock::time_point NoDeadline = Clock::time_point::max();

// DeadlineAfter converts a time limit into a deadline without overflowing.
Clock::time_point DeadlineAfter(Duration limit);

// DeadlineConnect is the connection policy of PgConnection: the connection is established
// with libpq's non-blocking calls so that the attempt ends at a deadline or on stop, and the
// cancel handle is taken on the owning thread right after connecting.
class DeadlineConnect final : public pqxx::connectionpolicy {
public:
  explicit DeadlineConnect(const std::string& dsn) : pqxx::connectionpolicy(dsn) {}
  ~DeadlineConnect() noexcept override;

  handle do_startconnect(handle orig) override;
  handle do_disconnect(handle orig) noexcept override;

  void SetLimits(Clock::time_point deadline, std::stop_token stop) {
    deadline_ = deadline;
    stop_ = std::move(stop);
  }
  pg_cancel* Cancel() const { return cancel_; }
  // Socket is fixed once connected (sessions never reconnect), so other threads may read it.
  int Socket() const { return sock_; }

private:
  Clock::time_point deadline_ = NoDeadline;
  std::stop_token stop_;
  int sock_ = -1;
  pg_cancel* cancel_ = nullptr;
};

// PgConnection is one database session. It connects in its constructor (throwing
// pqxx::broken_connection on failure) and never reconnects on its own: a broken session is
// dropped by the pool instead, so every reconnect happens under a caller's deadline.
class PgConnection final : public pqxx::connection_base {
public:
  PgConnection(const std::string& dsn, Clock::time_point deadline, std::stop_token stop);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Cancel asks the server to stop the running statement; safe from any thread while the
  // connection is alive.
  void Cancel() noexcept;
  // Abort shuts the socket down so that a call blocked on a dead peer returns at once; the
  // session is unusable afterwards.
  void Abort() noexcept;

  Clock::time_point Created() const { return created_; }
  void MarkBroken() { broken_ = true; }
  bool Reusable() const;

private:
  // The policy is referenced by the base class; it is constructed before init() runs.
  DeadlineConnect policy_;
  std::unique_ptr<pqxx::quiet_errorhandler> quiet_;
  Clock::time_point created_;
  bool broken_ = false;
};

struct PoolLimits {
  int MaxOpen = 10;
  int MaxIdle = 5;
  Duration MaxLifetime = std::chrono::minutes(5);
};

class ConnectionPool;

// Lease is one connection taken from the pool; it goes back when the lease ends.
class Lease {
public:
  Lease(ConnectionPool* pool, std::unique_ptr<PgConnection> conn)
      : pool_(pool), conn_(std::move(conn)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  PgConnection& operator*() const { return *conn_; }
  PgConnection* operator->() const { return conn_.get(); }

private:
  ConnectionPool* pool_;
  std::unique_ptr<PgConnection> conn_;
};

// ConnectionPool keeps at most MaxOpen sessions, of which at most MaxIdle wait idle; a session
// older than MaxLifetime is closed instead of being reused. The connection string is kept only
// to open sessions and is never part of any error text.
class ConnectionPool {
public:
  ConnectionPool(std::string dsn, PoolLimits limits) : dsn_(std::move(dsn)), limits_(limits) {}
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Open checks that the connection string parses; its error never repeats the string.
  static Result<std::unique_ptr<ConnectionPool>> Open(std::string dsn, PoolLimits limits);

  // Acquire hands out an idle session or opens a new one, waiting while MaxOpen sessions are
  // in use. It fails when the deadline passes, stop is requested, or the pool is closed.
  Result<Lease> Acquire(Clock::time_point deadline, std::stop_token stop = {});

  // Close ends every idle session now and every leased one when it is returned.
  Status Close();

  int OpenCount() const;
  int IdleCount() const;

private:
  friend class Lease;
  void release(std::unique_ptr<PgConnection> conn);

  const std::string dsn_;
  const PoolLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<PgConnection>> idle_; // guarded by mu_, oldest first
  int open_ = 0;                                    // sessions idle, leased or connecting
  bool closed_ = false;
};

// QueryGuard bounds the database work done on one connection while it lives: at the deadline
// or when stop is requested it cancels the running statement, and if the statement still has
// not returned after a grace period it aborts the socket.
class QueryGuard {
public:
  QueryGuard(PgConnection& conn, Clock::time_point deadline, std::stop_token stop,
             Duration grace = std::chrono::seconds(1));
  ~QueryGuard();
  QueryGuard(const QueryGuard&) = delete;
  QueryGuard& operator=(const QueryGuard&) = delete;

  // Interrupted returns why the guard cut the work short, if it did.
  std::optional<Error> Interrupted() const;

private:
  void watch(std::stop_token own, Clock::time_point deadline, std::stop_token stop, Duration grace);

  PgConnection& conn_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Error> reason_; // guarded by mu_
  std::jthread thread_;
};

// DescribeDBError turns a libpqxx or libpq exception into one line of error text.
std::string DescribeDBError(const std::exception& e);

// ErrorFromException builds the error for a failed database call: the guard's reason when it
// interrupted the call, otherwise the exception's text.
Error ErrorFromException(const std::exception& e, const QueryGuard* guard);

} // namespace kestal::obs
