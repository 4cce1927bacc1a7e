/*
 * Opens PostgreSQL sessions within a deadline, shares them through a bounded pool and interrupts
 * calls that take too long. ConnectionPool::Acquire hands out a Lease on an idle or new
 * PgConnection, and the lease's destructor gives the session back through release. DeadlineConnect
 * does the connecting for PgConnection, and a QueryGuard kept alive around a database call first
 * cancels it and then cuts its socket. The pool's mutex covers the idle list and the counts, but
 * sessions are connected and closed outside it.
 */
#include "observability/pg_pool.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <libpq-fe.h>
#include <poll.h>
#include <pqxx/except>
#include <sys/socket.h>

namespace kestal::obs {

namespace {

// Upper bound of one poll() while connecting, so a stop request is noticed promptly.
constexpr auto kConnectPollSlice = std::chrono::milliseconds(50);

std::string trimMessage(std::string_view msg) {
  // libpq texts end with a newline and may span lines; a log field wants one line.
  std::string out;
  out.reserve(msg.size());
  bool space = false;
  for (char c : msg) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      // Whitespace is only remembered here and written when another character follows, so runs
      // shrink to one blank and both ends are trimmed: "a\n b\n" becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space) {
      out.push_back(' ');
      space = false;
    }
    out.push_back(c);
  }
  return out;
}

// Takes the text by value because libpq's own message belongs to `conn`, which is freed before the
// throw.
[[noreturn]] void failConnect(PGconn* conn, std::string msg) {
  PQfinish(conn);
  throw pqxx::broken_connection(msg);
}

} // namespace

Clock::time_point DeadlineAfter(Duration limit) {
  const auto now = Clock::now();
  // Compares with the time left up to NoDeadline before adding anything, so a huge limit cannot
  // overflow the clock.
  if (limit >= NoDeadline - now) {
    return NoDeadline;
  }
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

DeadlineConnect::~DeadlineConnect() noexcept {
  if (cancel_ != nullptr) {
    PQfreeCancel(cancel_);
  }
}

DeadlineConnect::handle DeadlineConnect::do_startconnect(handle orig) {
  if (orig != nullptr) {
    return orig;
  }
  PGconn* conn = PQconnectStart(options().c_str());
  // libpq returns null only when it cannot allocate the connection object; other failures show in
  // its status.
  if (conn == nullptr) {
    throw std::bad_alloc();
  }
  if (PQstatus(conn) == CONNECTION_BAD) {
    failConnect(conn, trimMessage(PQerrorMessage(conn)));
  }
  // The first poll waits for writability, as libpq's documentation prescribes.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) {
      failConnect(conn, trimMessage(PQerrorMessage(conn)));
    }
    // Waits in slices until the socket is ready. A slice that runs out, or a signal, leads back to
    // the stop and deadline tests: with 120 ms left, the waits are about 50, 50 and 20 ms.
    for (;;) {
      if (stop_.stop_requested()) {
        failConnect(conn, "connection attempt cancelled");
      }
      const auto now = Clock::now();
      if (now >= deadline_) {
        failConnect(conn, "timed out connecting to the database");
      }
      auto slice = std::min<Clock::duration>(deadline_ - now, kConnectPollSlice);
      pollfd pfd{};
      // Asked for again each time, because libpq may change sockets during the attempt, for
      // example when it moves on to another host.
      pfd.fd = PQsocket(conn);
      pfd.events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
      // Rounded up to at least 1 ms: a remainder of 0.3 ms would otherwise become 0 and make the
      // loop spin.
      const int ms = static_cast<int>(
          std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
      const int n = ::poll(&pfd, 1, ms);
      if (n > 0) {
        break;
      }
      if (n < 0 && errno != EINTR) {
        failConnect(conn, "poll failed while connecting to the database");
      }
    }
    state = PQconnectPoll(conn);
  }
  // The cancel object holds what PQcancel needs, so another thread can cancel a statement without
  // touching the connection in use.
  cancel_ = PQgetCancel(conn);
  sock_ = PQsocket(conn);
  return conn;
}

DeadlineConnect::handle DeadlineConnect::do_disconnect(handle orig) noexcept {
  if (cancel_ != nullptr) {
    PQfreeCancel(cancel_);
    cancel_ = nullptr;
  }
  // Forgotten so that a later Abort does not shut down an unrelated descriptor that got the same
  // number.
  sock_ = -1;
  return pqxx::connectionpolicy::do_disconnect(orig);
}

PgConnection::PgConnection(const std::string& dsn, Clock::time_point deadline, std::stop_token stop)
    : pqxx::connection_base(policy_), policy_(dsn), created_(Clock::now()) {
  // The base class is constructed before `policy_` and merely receives a reference to it.
  // Connecting happens in init(), so the limits must be set before that call.
  policy_.SetLimits(deadline, std::move(stop));
  init();
  // Reactivation would silently reconnect without a deadline; the pool replaces broken
  // sessions instead.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  inhibit_reactivation(true);
#pragma GCC diagnostic pop
  // Server notices ("relation ... already exists, skipping") would otherwise go to stderr.
  quiet_ = std::make_unique<pqxx::quiet_errorhandler>(*this);
  // The limits were for connecting only; this also lets go of the caller's stop token.
  policy_.SetLimits(NoDeadline, {});
}

PgConnection::~PgConnection() {
  // The handler is tied to this connection, so it goes first. Closing here rather than in the base
  // destructor means `policy_` still exists when it is called.
  quiet_.reset();
  close();
}

void PgConnection::Cancel() noexcept {
  if (pg_cancel* c = policy_.Cancel(); c != nullptr) {
    char buf[256];
    // Asks the server, over a separate connection, to stop the running statement, and blocks until
    // the request is sent. The session itself stays open.
    PQcancel(c, buf, sizeof buf);
  }
}

void PgConnection::Abort() noexcept {
  // Marks the session so that the pool drops it on return. The shutdown below wakes a thread
  // blocked on the socket but leaves the descriptor to libpq, which still has to close it.
  broken_ = true;
  if (int fd = policy_.Socket(); fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
  }
}

bool PgConnection::Reusable() const {
  return !broken_ && is_open();
}

Lease::~Lease() {
  if (conn_ != nullptr && pool_ != nullptr) {
    pool_->release(std::move(conn_));
  }
}

ConnectionPool::~ConnectionPool() {
  (void)Close();
}

Result<std::unique_ptr<ConnectionPool>> ConnectionPool::Open(std::string dsn, PoolLimits limits) {
  // libpq's parse errors can quote the whole string, password included, so only a fixed
  // text is reported.
  char* err = nullptr;
  // Only checks the syntax; no session is opened until the first Acquire.
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (opts == nullptr) {
    if (err != nullptr) {
      PQfreemem(err);
    }
    return Fail("invalid connection string");
  }
  PQconninfoFree(opts);
  return std::make_unique<ConnectionPool>(std::move(dsn), limits);
}

Result<Lease> ConnectionPool::Acquire(Clock::time_point deadline, std::stop_token stop) {
  std::unique_ptr<PgConnection> expired;
  {
    std::unique_lock lock(mu_);
    // Each round looks for a closed pool, an idle session and a free place, in that order, and
    // waits only when none is found.
    for (;;) {
      if (closed_) {
        return Fail("database is closed");
      }
      while (!idle_.empty()) {
        // Newest first: the oldest sessions are the first to reach their lifetime.
        auto conn = std::move(idle_.back());
        idle_.pop_back();
        if (Clock::now() - conn->Created() < limits_.MaxLifetime && conn->Reusable()) {
          return Lease(this, std::move(conn));
        }
        // The place is given up before the slow close, which runs without the lock. Close may be
        // called meanwhile, hence the second look at `closed_`.
        --open_;
        lock.unlock();
        conn.reset();
        lock.lock();
        if (closed_) {
          return Fail("database is closed");
        }
      }
      if (open_ < limits_.MaxOpen) {
        // Reserves the place under the lock, before connecting without it. With MaxOpen 2 and one
        // session open, the first of two callers raises the count to 2 and the second waits.
        ++open_;
        break;
      }
      // False means that the deadline passed or a stop came while nothing was available. True
      // leads to another round, which takes the session or the place.
      const bool ready = cv_.wait_until(lock, stop, deadline, [&] {
        return closed_ || !idle_.empty() || open_ < limits_.MaxOpen;
      });
      if (!ready) {
        if (stop.stop_requested()) {
          return Fail("operation cancelled");
        }
        return Fail("timed out waiting for a database connection");
      }
    }
  }
  try {
    return Lease(this, std::make_unique<PgConnection>(dsn_, deadline, std::move(stop)));
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(mu_);
      // Gives the reserved place back, so a failed connect does not shrink the pool for good; a
      // waiter may then try.
      --open_;
    }
    cv_.notify_all();
    return Fail(DescribeDBError(e));
  }
}

void ConnectionPool::release(std::unique_ptr<PgConnection> conn) {
  {
    std::unique_lock lock(mu_);
    // The idle count is taken before adding this session, so with MaxIdle 2 and two already idle
    // it is closed.
    const bool keep = !closed_ && conn->Reusable() &&
                      Clock::now() - conn->Created() < limits_.MaxLifetime &&
                      static_cast<int>(idle_.size()) < limits_.MaxIdle;
    if (keep) {
      idle_.push_back(std::move(conn));
    } else {
      --open_;
    }
  }
  conn.reset(); // closed outside the lock: closing talks to the server
  // A waiter can go on in either case, with the idle session or the freed place.
  cv_.notify_all();
}

Status ConnectionPool::Close() {
  std::vector<std::unique_ptr<PgConnection>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    // Leased sessions stay counted; release closes each one when it comes back, because `closed_`
    // is set. A second Close finds no idle sessions.
    open_ -= static_cast<int>(idle.size());
  }
  cv_.notify_all();
  idle.clear();
  return {};
}

int ConnectionPool::OpenCount() const {
  std::lock_guard lock(mu_);
  return open_;
}

int ConnectionPool::IdleCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(idle_.size());
}

QueryGuard::QueryGuard(PgConnection& conn, Clock::time_point deadline, std::stop_token stop,
                       Duration grace)
    : conn_(conn) {
  // With neither a deadline nor a possible stop there is nothing to watch for, so no thread is
  // started.
  if (deadline == NoDeadline && !stop.stop_possible()) {
    return;
  }
  thread_ = std::jthread([this, deadline, stop = std::move(stop), grace](std::stop_token own) {
    watch(own, deadline, stop, grace);
  });
}

QueryGuard::~QueryGuard() {
  if (thread_.joinable()) {
    // Ends the watch when the guarded call is over. The join also waits for a cancel in progress,
    // so it cannot hit the next statement on the same session.
    thread_.request_stop();
    thread_.join();
  }
}

void QueryGuard::watch(std::stop_token own, Clock::time_point deadline, std::stop_token stop,
                       Duration grace) {
  // Registered before the lock is taken: the callback runs at once if stop was already asked.
  std::stop_callback wake(stop, [this] {
    // Taking the lock keeps the wake-up from falling between the watcher's test of `stop` and its
    // wait, where it would be lost.
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, own, deadline, [&] { return stop.stop_requested(); });
  // Looked at first, so a call that has already ended is not marked as interrupted.
  if (own.stop_requested()) {
    return;
  }
  // Set before the cancel goes out, so the reason is there when the cancelled call fails and
  // ErrorFromException asks for it.
  reason_ = stop.stop_requested() ? Error("database call cancelled by shutdown")
                                  : Error("database call timed out");
  // Cancelling can block on the network, and Interrupted needs this lock.
  lock.unlock();
  conn_.Cancel();
  lock.lock();
  // The predicate is constantly false, so the wait lasts the whole grace period unless the guard
  // is being destroyed. If the call is still running after that, its socket is cut.
  if (cv_.wait_for(lock, own, grace, [] { return false; }) || own.stop_requested()) {
    return;
  }
  lock.unlock();
  conn_.Abort();
}

std::optional<Error> QueryGuard::Interrupted() const {
  std::lock_guard lock(mu_);
  return reason_;
}

std::string DescribeDBError(const std::exception& e) {
  return trimMessage(e.what());
}

Error ErrorFromException(const std::exception& e, const QueryGuard* guard) {
  if (guard != nullptr) {
    // The guard's reason leads and the driver's text follows in brackets, as in "database call
    // timed out (...)", with the reason kept as the cause. Without an interruption only the
    // driver's text is reported.
    if (auto reason = guard->Interrupted()) {
      return Error::WithCause(reason->Message() + " (" + DescribeDBError(e) + ")", *reason);
    }
  }
  return Error(DescribeDBError(e));
}

} // namespace kestal::obs
