#include "relay/hub.h"

#include "common/fault.h"
#include "common/mailbox.h"
#include "metrics/metrics.h"
#include "metrics/relay_metrics.h"
#include "quic/connection.h"
#include "relay/protocol.h"
#include "relay/remote_stream.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

namespace kestal::relay {

namespace {

int64_t wholeMillis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string addrText(const QUICConn& conn) {
  auto addr = conn.RemoteAddr();
  return addr ? *addr : std::string();
}

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

} // namespace

// SendState is a connection's send loop: the slots whose sends are with the transport, the
// send being waited for and the one alarm that enforces the send time limit. Used on the
// connection's executor only. Busy slots keep it alive; it never owns the connection, so a
// transport that holds a send until the connection goes away keeps only this alive.
struct Hub::SendState : std::enable_shared_from_this<Hub::SendState> {
  struct Op final : SendCompletion {
    bool busy = false; // the slot is taken until the transport reports
    bool done = false;
    Status result;
    size_t length = 0;
    std::chrono::steady_clock::time_point deadline;
    std::shared_ptr<SendState> keep;

    void SendDone(Status r) noexcept override {
      std::shared_ptr<SendState> s = std::move(keep);
      busy = false;
      if (s->awaiting != this) {
        return; // abandoned at its deadline: only the slot comes back
      }
      result = std::move(r);
      done = true;
      if (!s->pumping) {
        if (auto t = s->tracker.lock()) {
          s->hub->sendLoop(*t);
        }
      }
      // s may hold the last reference: nothing touches *this after this point.
    }
  };

  SendState(Hub* h, std::weak_ptr<connTracker> t, const asio::any_io_executor& ex)
      : hub(h), tracker(std::move(t)), alarm(ex) {}

  Op* Acquire() {
    for (auto& op : ops) {
      if (!op.busy) {
        op.busy = true;
        op.done = false;
        op.result = {};
        op.keep = shared_from_this();
        return &op;
      }
    }
    return nullptr;
  }

  Hub* const hub;
  const std::weak_ptr<connTracker> tracker;
  std::array<Op, kSendSlots> ops;
  Op* awaiting = nullptr; // the send the task waits for, if any
  // One timer per connection, not one per datagram: armed at the deadline of the send being
  // waited for and, when it fires early, re-armed at the then current one.
  asio::steady_timer alarm;
  bool alarmArmed = false;
  bool alarmFired = false;
  bool pumping = false;  // sendLoop is on the stack; completions only record their result
  bool finished = false; // stopped, closed after send failures, or faulted
  int sendErrors = 0;
};

// connTracker is the hub's record of one added connection, shared by the hub's tables and the
// connection's send loop.
struct Hub::connTracker {
  connTracker(std::shared_ptr<QUICConn> c, std::string id)
      : conn(std::move(c)), connID(std::move(id)), firstSeen(std::chrono::system_clock::now()),
        firstSeenMono(std::chrono::steady_clock::now()), executor(conn->GetExecutor()),
        lastSeenNs(firstSeen.time_since_epoch().count()) {}

  const std::shared_ptr<QUICConn> conn;
  const std::string connID;
  const SystemTime firstSeen;
  const std::chrono::steady_clock::time_point firstSeenMono;
  const asio::any_io_executor executor;
  std::string agentID; // guarded by Hub::mu_
  // The byte counts when agentID was associated: the agent's record is credited with what the
  // connection moved since then. Guarded by Hub::mu_.
  uint64_t agentBaseIn = 0;
  uint64_t agentBaseOut = 0;
  std::atomic<bool> live{true}; // cleared by Remove

  // Written on the connection's executor only (its handler and its send loop); read by the
  // snapshots. The connection's own cache lines: no other connection's datagram touches them.
  std::atomic<uint64_t> datagramsIn{0};
  std::atomic<uint64_t> datagramsOut{0};
  std::atomic<uint64_t> bytesIn{0};
  std::atomic<uint64_t> bytesOut{0};
  std::atomic<SystemTime::rep> lastSeenNs; // last datagram received, system clock

  std::shared_ptr<SendState> send; // set by Add
  uint32_t home = 0;               // the worker's endpoint in the hub's mailboxes; set by Add

  // The per-target bound: datagrams accepted for this connection and not yet taken by its
  // send loop, wherever they are (a sender's outbox, a mailbox ring, `queued`). A sender
  // reserves its place before it sends (the one write of a datagram's hand-over to a line the
  // target's worker also writes); the send loop gives places back once per run. kDead is set
  // when the last reference went: the last place given back then frees the tracker, so a
  // datagram in flight never points at freed memory.
  static constexpr uint64_t kDead = uint64_t{1} << 63;
  alignas(64) std::atomic<uint64_t> reserved{0};
  std::atomic<bool> stopped{false}; // set by Remove: later datagrams find no route

  // Datagrams delivered to this worker for the send loop, in arrival order (the send loop's
  // only: touched on the connection's executor alone).
  std::deque<Datagram> queued;

  // Reserve takes a place for one datagram: false when kSendQueueCapacity are taken.
  bool Reserve() {
    uint64_t n = reserved.load(std::memory_order_relaxed);
    do {
      if (n >= kSendQueueCapacity) {
        return false;
      }
    } while (!reserved.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    return true;
  }
  // Release gives n places back; true when the caller must free the tracker.
  bool Release(uint64_t n) {
    return n != 0 && reserved.fetch_sub(n, std::memory_order_acq_rel) == (kDead | n);
  }
  // DiscardQueued (on the executor) frees the delivered datagrams and gives their places back.
  bool DiscardQueued() {
    const size_t n = queued.size();
    queued.clear();
    return Release(n);
  }
};

struct Hub::TrackerDeleter {
  void operator()(connTracker* t) const noexcept {
    if (t->reserved.fetch_or(connTracker::kDead, std::memory_order_acq_rel) == 0) {
      delete t;
    }
  }
};

// Letter is what crosses to a connection's worker: a datagram for the connection, holding
// its place in the per-target bound until the send loop has it, or a request to run there.
struct Hub::Letter {
  Letter(connTracker* t, Datagram&& d) : target(t), datagram(std::move(d)) {}
  explicit Letter(std::move_only_function<void()> f)
      : task(std::make_unique<std::move_only_function<void()>>(std::move(f))) {}
  Letter(Letter&& o) noexcept
      : target(std::exchange(o.target, nullptr)), datagram(std::move(o.datagram)),
        task(std::move(o.task)) {}
  Letter& operator=(Letter&&) = delete;
  ~Letter() {
    if (target != nullptr && target->Release(1)) {
      delete target;
    }
  }

  connTracker* target = nullptr;
  Datagram datagram;
  std::unique_ptr<std::move_only_function<void()>> task; // one pointer: letters stay small
};

struct Hub::crossing final : Crossing {
  explicit crossing(Hub* h) : hub(h) {}
  void Run(const asio::any_io_executor& to, std::move_only_function<void()> f) override {
    hub->runOn(to, std::move(f));
  }
  Hub* const hub;
};

std::string_view DropReasonText(DropReason r) {
  switch (r) {
  case DropReason::None:
    return "";
  case DropReason::NoRoute:
    return "no_route";
  case DropReason::BufferFull:
    return "buffer_full";
  case DropReason::SendBacklog:
    return "send_backlog";
  case DropReason::Invalid:
    return "invalid";
  case DropReason::TooLarge:
    return "too_large";
  }
  return "";
}

// A ring per worker pair holds this many letters; a sender's worker keeps what does not fit
// for its next turn. The locked entry of other threads is bounded by the per-target bound.
constexpr size_t kMailboxCapacity = 256;

Hub::Hub(HubConfig cfg, metrics::Metrics* metrics, EventLogger* logger,
         metrics::RelayMetrics* relayMetrics)
    : cfg_(cfg), metrics_(metrics), logger_(logger), relayMetrics_(relayMetrics),
      sendTimeoutErr_("send timeout (" + FormatDuration(cfg.SendTimeout) + ")"),
      mail_(std::make_unique<Mailboxes<Letter>>(
          [this](uint32_t, Letter&& l) { deliver(std::move(l)); }, kMailboxCapacity, SIZE_MAX)),
      crossing_(std::make_unique<crossing>(this)) {}

Hub::~Hub() {
  // The data plane has stopped running (the hub outlives it): no send loop runs now, so the
  // datagrams its connections still hold are freed here.
  mail_->Stop();
  std::lock_guard lock(mu_);
  for (auto& [_, t] : conns_) {
    if (!t->send->pumping) {
      (void)t->DiscardQueued(); // the table still holds the tracker
    }
  }
}

std::unique_ptr<Hub> NewHub(HubConfig cfg, metrics::Metrics* metrics, EventLogger* logger) {
  return std::make_unique<Hub>(cfg, metrics, logger, &metrics::RelayFamily());
}

std::unique_ptr<Hub> NewHub(HubConfig cfg, metrics::Metrics* metrics, EventLogger* logger,
                            metrics::RelayMetrics* relayMetrics) {
  return std::make_unique<Hub>(cfg, metrics, logger, relayMetrics);
}

bool Hub::AcquireConn(std::string_view remoteIP) {
  size_t total = 0;
  {
    std::lock_guard lock(mu_);
    if (cfg_.MaxConnections > 0 && static_cast<int64_t>(conns_.size()) >= cfg_.MaxConnections) {
      ++connectionsRejected_;
      return false;
    }
    ++connectionsAccepted_;
    total = conns_.size();
  }
  if (logger_ != nullptr) {
    logger_->Info("quic_connection_accepted",
                  {{"remote_ip", std::string(remoteIP)}, {"total_conns", total}});
  }
  return true;
}

std::string Hub::Add(std::shared_ptr<QUICConn> conn) {
  std::lock_guard lock(mu_);
  ++nextID_;
  std::string id = "quic-" + std::to_string(nextID_);
  std::shared_ptr<connTracker> t(new connTracker(conn, id), TrackerDeleter{});
  t->send = std::make_shared<SendState>(this, t, t->executor);
  t->home = mail_->Register(t->executor);
  auto [it, inserted] = conns_.try_emplace(conn.get(), t);
  if (!inserted) {
    // The same connection added twice: the earlier send loop must not run on unseen.
    stopTracker(it->second);
    it->second = t;
    routeGen_.fetch_add(1, std::memory_order_release);
  }
  if (metrics_ != nullptr) {
    metrics_->QuicConnectionsActive.Inc();
    metrics_->QuicConnectionsTotal.Inc();
  }
  if (relayMetrics_ != nullptr) {
    relayMetrics_->RecordQUICHandshake(true);
    relayMetrics_->ConnectionsPerSecond.Inc();
  }
  if (logger_ != nullptr) {
    logger_->Info("quic_connection_added", {{"quic_conn_id", id}, {"peer_addr", addrText(*conn)}});
  }
  // The send loop starts idle: the first datagram delivered for the connection runs it.
  return id;
}

void Hub::AssociateAgent(const QUICConn* conn, std::string_view agentID) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(conn);
  if (it == conns_.end()) {
    return;
  }
  auto& t = it->second;
  const auto now = std::chrono::system_clock::now();
  std::lock_guard plock(peerActivitiesMu_);
  if (t->agentID != agentID) {
    if (!t->agentID.empty()) {
      // The previous agent keeps what the connection moved for it.
      if (auto prev = peerActivities_.find(t->agentID); prev != peerActivities_.end()) {
        creditLive(prev->second, *t);
      }
    }
    t->agentBaseIn = t->bytesIn.load(std::memory_order_relaxed);
    t->agentBaseOut = t->bytesOut.load(std::memory_order_relaxed);
    t->agentID = std::string(agentID);
  }
  // A repeated IDENTIFY (same agent, same connection) changes no route: every port's cache
  // stays valid.
  auto cur = agentConns_.find(agentID);
  if (cur == agentConns_.end()) {
    agentConns_.emplace(std::string(agentID), t);
    routeGen_.fetch_add(1, std::memory_order_release);
  } else if (cur->second != t) {
    cur->second = t;
    routeGen_.fetch_add(1, std::memory_order_release);
  }
  auto rec = peerActivities_.find(agentID);
  if (rec == peerActivities_.end()) {
    PeerRecord a;
    a.peerNodeID = std::make_shared<const std::string>(agentID);
    a.firstSeen = now;
    rec = peerActivities_.emplace(std::string(agentID), std::move(a)).first;
  }
  rec->second.lastSeen = now;
  rec->second.totalConnects += 1;
}

std::shared_ptr<Hub::connTracker> Hub::trackerOf(const QUICConn* conn) const {
  std::lock_guard lock(mu_);
  auto it = conns_.find(conn);
  return it == conns_.end() ? nullptr : it->second;
}

std::shared_ptr<Hub::connTracker> Hub::routeOf(std::string_view agentID, uint64_t& gen) const {
  std::lock_guard lock(mu_);
  gen = routeGen_.load(std::memory_order_relaxed); // moves only under mu_
  auto it = agentConns_.find(agentID);
  return it == agentConns_.end() ? nullptr : it->second;
}

ForwardOutcome Hub::ForwardDatagramToAgent(std::string_view agentID, Datagram&& payload) {
  uint64_t gen = 0;
  auto target = routeOf(agentID, gen);
  if (!target) {
    return {DropReason::NoRoute};
  }
  return push(*target, std::move(payload), Mailboxes<Letter>::kNone);
}

ForwardOutcome Hub::push(connTracker& target, Datagram&& payload, uint32_t from) {
  if (target.stopped.load(std::memory_order_acquire) || mail_->Stopped()) {
    return {DropReason::NoRoute};
  }
  if (!target.Reserve()) {
    countDrop(DropReason::BufferFull);
    return {DropReason::BufferFull};
  }
  Letter l(&target, std::move(payload));
  const bool onSender = from != Mailboxes<Letter>::kNone && mail_->OnEndpoint(from);
  if (onSender && from == target.home) {
    deliver(std::move(l)); // the target is on the sender's worker: straight to its send loop
  } else if (onSender) {
    mail_->Send(from, target.home, std::move(l));
  } else if (target.home != Mailboxes<Letter>::kNone) {
    mail_->SendShared(target.home, std::move(l));
  } else {
    // More executors than the mailboxes take (never a relay's workers): one post per datagram.
    asio::post(target.executor, [this, l = std::make_shared<Letter>(std::move(l))] {
      if (!mail_->Stopped()) {
        deliver(std::move(*l));
      }
    });
  }
  return {};
}

// deliver runs on the letter's worker: a request runs, a datagram joins its target's queue and
// the target's send loop runs unless it is already on the stack.
void Hub::deliver(Letter&& l) {
  if (l.task) {
    (*l.task)();
    return;
  }
  connTracker& t = *l.target;
  if (t.stopped.load(std::memory_order_acquire)) {
    return; // removed: the letter frees the datagram and gives its place back
  }
  t.queued.push_back(std::move(l.datagram));
  l.target = nullptr; // the place now belongs to the queued datagram
  if (!t.send->pumping) {
    sendLoop(t);
  }
}

Crossing* Hub::Via() const {
  return crossing_.get();
}

void Hub::runOn(const asio::any_io_executor& to, std::move_only_function<void()> f) {
  const uint32_t dst = mail_->Register(to);
  if (dst == Mailboxes<Letter>::kNone || mail_->Stopped()) {
    asio::post(to, std::move(f)); // beyond the mailboxes, or the hub is going away
    return;
  }
  const uint32_t here = mail_->Current();
  if (here != Mailboxes<Letter>::kNone) {
    mail_->Send(here, dst, Letter(std::move(f)));
  } else {
    mail_->SendShared(dst, Letter(std::move(f)));
  }
}

void Hub::runHome(const std::shared_ptr<connTracker>& t, std::move_only_function<void()> f) {
  if (t->home != Mailboxes<Letter>::kNone && mail_->OnEndpoint(t->home)) {
    f();
  } else {
    runOn(t->executor, std::move(f));
  }
}

// stopTracker makes later datagrams for t find no route and frees those already delivered
// (on its executor; a running send loop frees them itself when it next looks).
void Hub::stopTracker(const std::shared_ptr<connTracker>& t) {
  t->stopped.store(true, std::memory_order_release);
  runHome(t, [this, t] {
    if (!t->send->pumping) {
      (void)t->DiscardQueued(); // never the last reference: t holds one
      sendLoop(*t);
    }
  });
}

std::optional<Hub::Port> Hub::PortFor(const QUICConn* conn) {
  auto t = trackerOf(conn);
  if (!t) {
    return std::nullopt;
  }
  return Port(this, std::move(t));
}

bool Hub::Port::Receive(size_t length) {
  return hub_->account(*self_, length);
}

const std::string& Hub::Port::ConnID() const {
  return self_->connID;
}

ForwardOutcome Hub::Port::Forward(std::string_view agentID, Datagram&& payload) {
  if (hub_->routeGen_.load(std::memory_order_acquire) != routeGen_ || agentID != target_) {
    route_ = hub_->routeOf(agentID, routeGen_);
    target_.assign(agentID);
  }
  if (!route_) {
    return {DropReason::NoRoute};
  }
  return hub_->push(*route_, std::move(payload), self_->home);
}

void Hub::CountDropped(DropReason reason) {
  if (metrics_ == nullptr) {
    return;
  }
  switch (reason) {
  case DropReason::NoRoute:
    droppedCounter(dropNoRoute_, "no_route")->Inc();
    return;
  case DropReason::Invalid:
    droppedCounter(dropInvalid_, "invalid")->Inc();
    return;
  default:
    return; // the hub counts its own drops
  }
}

ReceivedDatagram Hub::ReceiveDatagram(const QUICConn* conn, size_t length) {
  auto t = trackerOf(conn);
  if (!t || !account(*t, length)) {
    return {};
  }
  return {true, t->connID};
}

bool Hub::account(connTracker& t, size_t length) {
  if (!t.live.load(std::memory_order_relaxed)) {
    return false;
  }
  t.datagramsIn.fetch_add(1, std::memory_order_relaxed);
  t.bytesIn.fetch_add(length, std::memory_order_relaxed);
  t.lastSeenNs.store(std::chrono::system_clock::now().time_since_epoch().count(),
                     std::memory_order_relaxed);
  datagramsInTotal_.Add(1);
  if (relayMetrics_ != nullptr) {
    relayMetrics_->BandwidthInBytes.Add(length);
  }
  if (metrics_ != nullptr) {
    metrics_->QuicDatagramsInTotal.Inc();
    metrics_->QuicBytesInTotal.Add(length);
  }
  return true;
}

void Hub::creditLive(PeerRecord& rec, const connTracker& t) {
  rec.bytesIn += static_cast<int64_t>(t.bytesIn.load(std::memory_order_relaxed) - t.agentBaseIn);
  rec.bytesOut += static_cast<int64_t>(t.bytesOut.load(std::memory_order_relaxed) - t.agentBaseOut);
  rec.lastSeen = std::max(
      rec.lastSeen, SystemTime(SystemTime::duration(t.lastSeenNs.load(std::memory_order_relaxed))));
}

namespace {

// openUntilStopped opens a stream on conn, giving up when lifetime is stopped or after `limit`.
// Runs on conn's executor; with `remote`, the stream is wrapped for use from another one.
asio::awaitable<Result<std::shared_ptr<QUICStream>>>
openUntilStopped(std::shared_ptr<QUICConn> conn, std::stop_token lifetime, Duration limit,
                 Crossing* via, bool remote) {
  using namespace asio::experimental::awaitable_operators;
  Result<std::shared_ptr<QUICStream>> r;
  if (lifetime.stop_requested()) {
    co_return Fail("context canceled");
  }
  // An agent that never grants stream credit must not hold the opener for ever: the wait is
  // bounded (then "stream open failed") as well as ended by the lifetime.
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, limit);
  auto stopped = std::make_shared<bool>(false);
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  if (lifetime.stop_possible()) {
    onStop.emplace(lifetime, std::function<void()>([timer, stopped, ex, via] {
                     RunOn(via, ex, [timer, stopped] {
                       *stopped = true;
                       timer->cancel();
                     });
                   }));
  }
  auto raced = co_await (conn->OpenStreamSync() || timer->async_wait(kAwait));
  if (raced.index() != 0) {
    if (*stopped) {
      co_return Fail("context canceled");
    }
    co_return Fail("no stream credit from the agent within " + FormatDuration(limit));
  }
  r = std::move(std::get<0>(raced));
  if (r && remote) {
    const int64_t id = (*r)->StreamID();
    r = OnOwner(std::move(*r), id, conn->GetExecutor(), via);
  }
  co_return r;
}

} // namespace

asio::awaitable<void> Hub::signalRedirectOn(std::shared_ptr<QUICConn> conn, std::string connID,
                                            std::string agentID, std::string target) {
  const std::string signal = EncodeRedirectSignal(target);
  auto dropped = [&](std::string_view reason, const Error& err) {
    if (logger_ != nullptr) {
      logger_->Warn("signal_redirect_dropped", {{"quic_conn_id", connID},
                                                {"agent_id", agentID},
                                                {"target", target},
                                                {"reason", reason},
                                                {"error", err}});
    }
  };
  using namespace asio::experimental::awaitable_operators;
  // One limit for the whole signal, so that no signal outlives it: an agent that never grants
  // a stream, or never the credit for the bytes, cannot hold one open.
  asio::steady_timer limit(co_await asio::this_coro::executor, kRedirectOpenLimit);
  auto opened = co_await (conn->OpenStreamSync() || limit.async_wait(kAwait));
  if (opened.index() == 1) {
    dropped("stream_open_failed",
            Error("stream open timed out after " + FormatDuration(kRedirectOpenLimit)));
    co_return;
  }
  if (!std::get<0>(opened)) {
    dropped("stream_open_failed", std::get<0>(opened).error());
    co_return;
  }
  std::shared_ptr<QUICStream> stream = std::move(*std::get<0>(opened));
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(signal.data()),
                                       signal.size());
  auto written = co_await (stream->Write(bytes) || limit.async_wait(kAwait));
  if (written.index() == 1) {
    stream->Abort(); // a cut-off signal must not look complete
    dropped("stream_write_failed",
            Error("stream write timed out after " + FormatDuration(kRedirectOpenLimit)));
    co_return;
  }
  (void)stream->Close();
  if (!std::get<0>(written)) {
    dropped("stream_write_failed", std::get<0>(written).error());
    co_return;
  }
  if (logger_ != nullptr) {
    logger_->Info("signal_redirect_sent", {{"quic_conn_id", connID},
                                           {"agent_id", agentID},
                                           {"target", target},
                                           {"action", target.empty() ? "drain" : "reassign"}});
  }
}

bool Hub::currentConn(std::string_view agentID, std::shared_ptr<QUICConn>& conn,
                      std::string& connID) const {
  std::lock_guard lock(mu_);
  auto it = agentConns_.find(agentID);
  if (it == agentConns_.end()) {
    return false;
  }
  conn = it->second->conn;
  connID = it->second->connID;
  return true;
}

asio::awaitable<void> Hub::SignalRedirectAsync(std::string agentID, std::string target) {
  std::shared_ptr<QUICConn> conn;
  std::string connID;
  if (!currentConn(agentID, conn, connID)) {
    co_return;
  }
  auto owner = conn->GetExecutor();
  if (owner == co_await asio::this_coro::executor) {
    co_await signalRedirectOn(std::move(conn), std::move(connID), std::move(agentID),
                              std::move(target));
    co_return;
  }
  // The signal's stream belongs to the agent's worker: the signal runs there, the mailboxes
  // carry it and its end.
  asio::awaitable<void> work =
      signalRedirectOn(std::move(conn), std::move(connID), std::move(agentID), std::move(target));
  asio::awaitable<void> call = SpawnOn(crossing_.get(), owner, std::move(work));
  co_await std::move(call);
}

void Hub::SignalRedirect(std::string_view agentID, std::string_view target, std::stop_token stop,
                         Duration waitLimit) {
  if (stop.stop_requested() || closing_.stop_requested()) {
    return;
  }
  std::shared_ptr<QUICConn> conn;
  std::string connID;
  if (!currentConn(agentID, conn, connID)) {
    return;
  }
  // Ends the caller's wait: the signal finished, stop was requested or the hub is closing.
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false; // guarded by mu
    void Finish() {
      {
        std::lock_guard lock(mu);
        done = true;
      }
      cv.notify_all();
    }
  };
  auto w = std::make_shared<Waiter>();
  auto ex = conn->GetExecutor();
  // The request crosses through the mailbox; the signal then runs on the agent's worker.
  runOn(ex, [this, w, ex, conn = std::move(conn), connID = std::move(connID),
             agentID = std::string(agentID), target = std::string(target)]() mutable {
    asio::co_spawn(
        ex,
        signalRedirectOn(std::move(conn), std::move(connID), std::move(agentID), std::move(target)),
        [w](const std::exception_ptr&) { w->Finish(); });
  });
  std::stop_callback onStop(stop, [w] { w->Finish(); });
  std::stop_callback onClosing(closing_.get_token(), [w] { w->Finish(); });
  std::unique_lock lock(w->mu);
  w->cv.wait_for(lock, waitLimit, [&] { return w->done; });
}

asio::awaitable<Result<std::shared_ptr<QUICStream>>>
Hub::OpenAgentStream(std::string agentID, std::stop_token lifetime) {
  std::shared_ptr<QUICConn> conn;
  std::string connID;
  if (!currentConn(agentID, conn, connID)) {
    co_return Fail(ErrAgentNotFound);
  }
  // The agent's connection may live on another worker: the stream is opened there and used
  // from here through OnOwner.
  auto here = co_await asio::this_coro::executor;
  auto owner = conn->GetExecutor();
  Result<std::shared_ptr<QUICStream>> opened;
  if (owner == here) {
    opened = co_await openUntilStopped(conn, std::move(lifetime), cfg_.StreamOpenLimit,
                                       crossing_.get(), false);
  } else {
    // Not cancellable from here (see SpawnOn); the lifetime token ends it instead.
    asio::awaitable<Result<std::shared_ptr<QUICStream>>> work =
        openUntilStopped(conn, std::move(lifetime), cfg_.StreamOpenLimit, crossing_.get(), true);
    asio::awaitable<Result<std::shared_ptr<QUICStream>>> call =
        SpawnOn(crossing_.get(), owner, std::move(work));
    opened = co_await std::move(call);
  }
  if (opened) {
    co_return opened;
  }
  {
    std::lock_guard lock(mu_);
    if (agentConns_.find(agentID) == agentConns_.end()) {
      co_return Fail(ErrAgentDisconnected);
    }
  }
  co_return FailWrap("open stream", opened.error());
}

void Hub::Remove(const QUICConn* conn) {
  std::shared_ptr<connTracker> t;
  std::string addr;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(conn);
    if (it == conns_.end()) {
      return;
    }
    t = it->second;
    if (!t->agentID.empty()) {
      auto a = agentConns_.find(t->agentID);
      if (a != agentConns_.end() && a->second == t) {
        agentConns_.erase(a);
      }
    }
    conns_.erase(it);
    t->live.store(false, std::memory_order_relaxed);
    routeGen_.fetch_add(1, std::memory_order_release);
    t->stopped.store(true, std::memory_order_release);
    if (!t->agentID.empty()) {
      std::lock_guard plock(peerActivitiesMu_);
      peerActivities_.erase(t->agentID);
    }
    addr = addrText(*t->conn);
    if (metrics_ != nullptr) {
      const std::chrono::duration<double> lived =
          std::chrono::steady_clock::now() - t->firstSeenMono;
      metrics_->QuicConnectionDuration.Observe(lived.count());
      metrics_->QuicConnectionsActive.Dec();
    }
  }
  // Datagrams still queued for the connection go back now: ports of senders may hold its
  // tracker until they forward again. The send loop owns the queue, so this runs on its
  // executor.
  stopTracker(t);
  if (logger_ != nullptr) {
    logger_->Info("quic_connection_closed",
                  {{"quic_conn_id", t->connID},
                   {"peer_addr", addr},
                   {"agent_id", t->agentID},
                   {"datagrams_in", t->datagramsIn.load(std::memory_order_relaxed)},
                   {"datagrams_out", t->datagramsOut.load(std::memory_order_relaxed)},
                   {"bytes_in", t->bytesIn.load(std::memory_order_relaxed)},
                   {"bytes_out", t->bytesOut.load(std::memory_order_relaxed)}});
  }
}

void Hub::CloseAll() {
  closing_.request_stop();
  std::vector<std::shared_ptr<connTracker>> all;
  {
    std::lock_guard lock(mu_);
    all.reserve(conns_.size());
    for (const auto& [_, t] : conns_) {
      all.push_back(t);
    }
  }
  for (auto& t : all) {
    runHome(t, [c = t->conn] { (void)c->CloseWithError(0, "shutdown"); });
  }
}

void Hub::SetReady(bool ready) {
  std::lock_guard lock(mu_);
  ready_ = ready;
}

int64_t Hub::ConnectionCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(conns_.size());
}

HealthStatus Hub::HealthSnapshot() const {
  std::lock_guard lock(mu_);
  HealthStatus s;
  s.Connections = static_cast<int64_t>(conns_.size());
  s.MaxConnections = cfg_.MaxConnections;
  s.IdentifiedAgents = static_cast<int64_t>(agentConns_.size());
  s.DatagramsInTotal = datagramsInTotal_.Load();
  s.DatagramsOutTotal = datagramsOutTotal_.Load();
  s.DatagramsDroppedTotal = datagramsDropped_.Load();
  s.ConnectionsAccepted = connectionsAccepted_;
  s.ConnectionsRejected = connectionsRejected_;
  s.Ready = ready_;
  return s;
}

std::vector<RelayPeerActivity> Hub::GetPeerActivities() {
  // Under the locks the records are only refreshed and copied flat (the identifier is shared,
  // not copied); the texts are built after the locks are released.
  std::vector<PeerRecord> snapshot;
  std::unordered_map<std::string_view, size_t> at; // agent -> its record in snapshot
  {
    std::lock_guard plock(peerActivitiesMu_);
    snapshot.reserve(peerActivities_.size() + 16);
    at.reserve(peerActivities_.size() + 16);
  }
  {
    std::lock_guard lock(mu_);
    std::lock_guard plock(peerActivitiesMu_);
    for (auto& [agent, rec] : peerActivities_) {
      auto cur = agentConns_.find(agent);
      if (cur != agentConns_.end()) {
        rec.lastLatencyMs = wholeMillis(cur->second->conn->RTT());
      }
      at.emplace(*rec.peerNodeID, snapshot.size());
      snapshot.push_back(rec);
    }
    // The datagrams themselves only count on their connections; an agent's record adds what
    // its connections moved since they were associated with it.
    for (const auto& [_, t] : conns_) {
      if (t->agentID.empty()) {
        continue;
      }
      if (auto r = at.find(t->agentID); r != at.end()) {
        creditLive(snapshot[r->second], *t);
      }
    }
  }
  std::vector<RelayPeerActivity> out;
  out.reserve(snapshot.size());
  for (const auto& rec : snapshot) {
    RelayPeerActivity a;
    a.PeerNodeID = *rec.peerNodeID;
    a.FirstSeen = rec.firstSeen;
    a.LastSeen = rec.lastSeen;
    a.TotalConnects = rec.totalConnects;
    a.BytesIn = rec.bytesIn;
    a.BytesOut = rec.bytesOut;
    a.LastLatencyMs = rec.lastLatencyMs;
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<Duration> Hub::ActiveConnRTTs() const {
  std::lock_guard lock(mu_);
  std::vector<Duration> out;
  out.reserve(conns_.size());
  for (const auto& [_, t] : conns_) {
    out.push_back(t->conn->RTT());
  }
  return out;
}

bool Hub::BeginForward(const QUICConn* conn, std::string& key) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(conn);
  if (it == conns_.end()) {
    // Removed meanwhile: the connection is going away with its streams; nothing to count.
    key.clear();
    return true;
  }
  const connTracker& t = *it->second;
  key = t.agentID.empty() ? "conn " + t.connID : "agent " + t.agentID;
  int& open = forwards_[key];
  if (open >= kMaxForwardsPerAgent) {
    key.clear();
    return false;
  }
  ++open;
  return true;
}

void Hub::EndForward(const std::string& key) {
  if (key.empty()) {
    return;
  }
  std::lock_guard lock(mu_);
  auto it = forwards_.find(key);
  if (it != forwards_.end() && --it->second <= 0) {
    forwards_.erase(it);
  }
}

std::string Hub::ConnIDOf(const QUICConn* conn) const {
  auto t = trackerOf(conn);
  return t ? t->connID : std::string();
}

metrics::Counter* Hub::droppedCounter(std::atomic<metrics::Counter*>& slot,
                                      std::string_view reason) {
  metrics::Counter* c = slot.load(std::memory_order_acquire);
  if (c == nullptr) {
    c = &metrics_->QuicDatagramsDroppedTotal.WithLabelValues({reason});
    slot.store(c, std::memory_order_release);
  }
  return c;
}

void Hub::countDrop(DropReason reason) {
  datagramsDropped_.Add(1);
  if (metrics_ != nullptr) {
    if (reason == DropReason::BufferFull) {
      droppedCounter(dropBufferFull_, "buffer_full")->Inc();
    } else if (reason == DropReason::TooLarge) {
      droppedCounter(dropTooLarge_, "too_large")->Inc();
    } else {
      droppedCounter(dropSendBacklog_, "send_backlog")->Inc();
    }
  }
}

void Hub::recordSent(connTracker& t, size_t length) {
  t.datagramsOut.fetch_add(1, std::memory_order_relaxed);
  t.bytesOut.fetch_add(length, std::memory_order_relaxed);
  datagramsOutTotal_.Add(1);
  if (relayMetrics_ != nullptr) {
    relayMetrics_->BandwidthOutBytes.Add(length);
  }
  if (metrics_ != nullptr) {
    metrics_->QuicDatagramsOutTotal.Inc();
    metrics_->QuicBytesOutTotal.Add(length);
  }
}

// The send loop. Datagrams leave the queue one at a time in order: the next one is handed to
// the transport once the previous send has completed, failed, or passed its time limit (then
// it is abandoned to finish on its own, keeping its slot). The time limit is a deadline on the
// send being waited for, enforced by the connection's one alarm; nothing is armed per datagram.
// The places of the datagrams it took go back to the per-target bound once per run.
void Hub::sendLoop(connTracker& t) noexcept {
  SendState& s = *t.send;
  if (s.pumping) {
    return;
  }
  if (s.finished && !t.stopped.load(std::memory_order_acquire)) {
    return; // closed after send failures: what arrives waits for the removal
  }
  s.pumping = true;
  size_t taken = 0;
  try {
    taken = sendLoopBody(t);
  } catch (...) {
    s.finished = true;
    s.alarm.cancel();
    if (logger_ != nullptr) {
      try {
        logger_->Error("send_loop_panic", {{"error", FaultText(std::current_exception())},
                                           {"quic_conn_id", t.connID}});
      } catch (...) {
        // Nothing more can be done for a logger that fails.
      }
    }
  }
  s.pumping = false;
  if (t.Release(taken)) {
    delete &t; // its last reference went while datagrams were on their way
  }
}

size_t Hub::sendLoopBody(connTracker& t) {
  SendState& s = *t.send;
  const bool alarmFired = std::exchange(s.alarmFired, false);
  size_t taken = 0;
  for (;;) {
    if (s.awaiting != nullptr) {
      SendState::Op* op = s.awaiting;
      if (!op->done) {
        if (!alarmFired || std::chrono::steady_clock::now() < op->deadline) {
          armAlarm(t);
          return taken;
        }
        s.awaiting = nullptr; // abandoned; it keeps its slot until the transport reports
        finishSend(t, Status{}, op->length, /*timedOut=*/true);
      } else {
        s.awaiting = nullptr;
        finishSend(t, op->result, op->length, /*timedOut=*/false);
      }
      if (s.finished) {
        return taken;
      }
      continue;
    }

    if (t.stopped.load(std::memory_order_acquire)) {
      s.finished = true;
      s.alarm.cancel();
      taken += t.queued.size();
      t.queued.clear();
      return taken;
    }
    if (t.queued.empty()) {
      return taken;
    }
    Datagram d = std::move(t.queued.front());
    t.queued.pop_front();
    ++taken;
    SendState::Op* op = s.Acquire();
    if (op == nullptr) {
      countDrop(DropReason::SendBacklog);
      continue;
    }
    op->length = d.size();
    s.awaiting = op;
    t.conn->SendDatagram(std::move(d), *op);
    if (!op->done) {
      op->deadline = std::chrono::steady_clock::now() + cfg_.SendTimeout;
    }
  }
}

void Hub::armAlarm(connTracker& t) {
  SendState& s = *t.send;
  if (s.alarmArmed) {
    return; // it fires at an earlier deadline and is re-armed then
  }
  s.alarmArmed = true;
  s.alarm.expires_at(s.awaiting->deadline);
  s.alarm.async_wait([this, w = s.tracker](const boost::system::error_code&) {
    if (auto tracker = w.lock()) {
      onAlarm(*tracker);
    }
  });
}

void Hub::onAlarm(connTracker& t) noexcept {
  SendState& s = *t.send;
  s.alarmArmed = false;
  s.alarmFired = true;
  sendLoop(t);
}

void Hub::finishSend(connTracker& t, const Status& result, size_t length, bool timedOut) {
  SendState& s = *t.send;
  if (!timedOut && result) {
    recordSent(t, length);
    s.sendErrors = 0;
    return;
  }
  if (!timedOut && Is(result.error(), quic::ErrDatagramTooLarge)) {
    // The sender's path took it and the target's does not (a smaller path MTU, or a smaller
    // datagram limit of the target's): the datagram's fault, not the connection's. Counting
    // it as a send failure would let one agent disconnect another with ten such datagrams.
    countDrop(DropReason::TooLarge);
    return;
  }
  const Error err = timedOut ? sendTimeoutErr_ : result.error();
  if (timedOut && metrics_ != nullptr) {
    metrics_->RelaySendLoopTimeoutsTotal.Inc();
  }
  ++s.sendErrors;
  if (logger_ != nullptr) {
    logger_->Error(
        "quic_relay_send_error",
        {{"error", err}, {"quic_conn_id", t.connID}, {"consecutive_errors", s.sendErrors}});
  }
  if (s.sendErrors >= kMaxConsecutiveSendErrors) {
    s.finished = true;
    s.alarm.cancel();
    (void)t.conn->CloseWithError(0, "send failures");
  }
}

} // namespace kestal::relay
