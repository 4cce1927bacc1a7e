#include "relay/hub.h"

#include "common/fault.h"
#include "metrics/metrics.h"
#include "metrics/relay_metrics.h"
#include "relay/protocol.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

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

// connTracker is the hub's record of one added connection, shared by the hub's tables and the
// connection's send task.
struct Hub::connTracker {
  connTracker(std::shared_ptr<QUICConn> c, std::string id)
      : conn(std::move(c)), connID(std::move(id)), firstSeen(std::chrono::system_clock::now()),
        firstSeenMono(std::chrono::steady_clock::now()), lastSeen(firstSeen),
        wake(conn->GetExecutor()) {}

  const std::shared_ptr<QUICConn> conn;
  const std::string connID;
  const SystemTime firstSeen;
  const std::chrono::steady_clock::time_point firstSeenMono;
  SystemTime lastSeen; // guarded by Hub::mu_
  std::string agentID; // guarded by Hub::mu_
  // The send task's copy of agentID, written together with agentID; guarded by
  // Hub::peerActivitiesMu_. hasAgent tells the send task whether to look at it at all.
  std::string sendAgentID;
  std::atomic<bool> hasAgent{false};

  std::atomic<uint64_t> datagramsIn{0};
  std::atomic<uint64_t> datagramsOut{0};
  std::atomic<uint64_t> bytesIn{0};
  std::atomic<uint64_t> bytesOut{0};

  // Send queue: a ring that grows on demand up to kSendQueueCapacity, so an idle connection
  // costs little and a busy one stops allocating once warmed up.
  std::mutex qmu;
  std::vector<Datagram> ring; // guarded by qmu
  size_t head = 0;            // guarded by qmu
  size_t count = 0;           // guarded by qmu
  bool stopped = false;       // guarded by qmu; the stop signal fired by Remove
  bool parked = false;        // guarded by qmu; the send task waits on `wake`
  asio::steady_timer wake;    // used on the connection's executor only

  // TryPush moves d into the queue unless it is full. needWake: the send task must be woken.
  bool TryPush(Datagram&& d, bool& needWake) {
    std::lock_guard lock(qmu);
    if (count == ring.size()) {
      if (ring.size() >= kSendQueueCapacity) {
        return false;
      }
      std::vector<Datagram> grown(
          std::min(kSendQueueCapacity, std::max<size_t>(8, ring.size() * 2)));
      for (size_t i = 0; i < count; ++i) {
        grown[i] = std::move(ring[(head + i) % ring.size()]);
      }
      ring = std::move(grown);
      head = 0;
    }
    ring[(head + count) % ring.size()] = std::move(d);
    ++count;
    needWake = parked;
    parked = false;
    return true;
  }

  // TryPop takes the oldest datagram; when there is none it marks the send task parked.
  bool TryPop(Datagram& out, bool& isStopped) {
    std::lock_guard lock(qmu);
    isStopped = stopped;
    if (stopped) {
      return false;
    }
    if (count == 0) {
      parked = true;
      return false;
    }
    out = std::move(ring[head]);
    head = (head + 1) % ring.size();
    --count;
    return true;
  }

  bool Stop() {
    std::lock_guard lock(qmu);
    stopped = true;
    bool needWake = parked;
    parked = false;
    return needWake;
  }
};

// sendSlots bounds the sends of one connection that are still with the transport. It outlives
// the send task while a send is outstanding (each busy slot holds a reference).
struct Hub::sendSlots : std::enable_shared_from_this<Hub::sendSlots> {
  struct Op final : SendCompletion {
    sendSlots* owner = nullptr;
    bool busy = false; // the slot is taken until the transport reports
    bool done = false;
    Status result;
    std::shared_ptr<sendSlots> keep;

    void SendDone(Status r) noexcept override {
      result = std::move(r);
      done = true;
      busy = false;
      std::shared_ptr<sendSlots> k = std::move(keep);
      if (owner->awaiting == this) {
        owner->awaiting = nullptr;
        owner->timer.cancel();
      }
      // k may hold the last reference: nothing touches *this after this point.
    }
  };

  explicit sendSlots(const asio::any_io_executor& ex) : timer(ex) {
    for (auto& op : ops) {
      op.owner = this;
    }
  }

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

  std::array<Op, kSendSlots> ops;
  asio::steady_timer timer; // the per-send time limit
  Op* awaiting = nullptr;   // the send the task is waiting for, if any
};

Hub::Hub(HubConfig cfg, metrics::Metrics* metrics, EventLogger* logger,
         metrics::RelayMetrics* relayMetrics)
    : cfg_(cfg), metrics_(metrics), logger_(logger), relayMetrics_(relayMetrics),
      sendTimeoutErr_("send timeout (" + FormatDuration(cfg.SendTimeout) + ")") {}

Hub::~Hub() = default;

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
  auto t = std::make_shared<connTracker>(conn, id);
  auto [it, inserted] = conns_.try_emplace(conn.get(), t);
  if (!inserted) {
    // The same connection added twice: the earlier send task must not run on unseen.
    if (it->second->Stop()) {
      wakeSendTask(it->second);
    }
    it->second = t;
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
  asio::co_spawn(conn->GetExecutor(), sendLoop(t), asio::detached);
  return id;
}

void Hub::AssociateAgent(const QUICConn* conn, std::string_view agentID) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(conn);
  if (it == conns_.end()) {
    return;
  }
  auto& t = it->second;
  t->agentID = std::string(agentID);
  agentConns_.insert_or_assign(std::string(agentID), t);
  const auto now = std::chrono::system_clock::now();
  std::lock_guard plock(peerActivitiesMu_);
  t->sendAgentID = t->agentID;
  t->hasAgent.store(true, std::memory_order_release);
  auto rec = peerActivities_.find(agentID);
  if (rec == peerActivities_.end()) {
    RelayPeerActivity a;
    a.PeerNodeID = std::string(agentID);
    a.FirstSeen = now;
    rec = peerActivities_.emplace(std::string(agentID), std::move(a)).first;
  }
  rec->second.LastSeen = now;
  rec->second.TotalConnects += 1;
}

bool Hub::ForwardDatagramToAgent(std::string_view agentID, Datagram&& payload) {
  std::shared_ptr<connTracker> toWake;
  bool queued = false;
  {
    std::lock_guard lock(mu_);
    auto it = agentConns_.find(agentID);
    if (it == agentConns_.end()) {
      return false;
    }
    bool needWake = false;
    queued = it->second->TryPush(std::move(payload), needWake);
    if (needWake) {
      toWake = it->second;
    }
  }
  if (!queued) {
    countDrop(true);
    return false;
  }
  if (toWake) {
    wakeSendTask(toWake);
  }
  return true;
}

ReceivedDatagram Hub::ReceiveDatagram(const QUICConn* conn, size_t length) {
  ReceivedDatagram r;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(conn);
    if (it == conns_.end()) {
      return r;
    }
    auto& t = *it->second;
    const auto now = std::chrono::system_clock::now();
    t.lastSeen = now;
    t.datagramsIn.fetch_add(1, std::memory_order_relaxed);
    t.bytesIn.fetch_add(length, std::memory_order_relaxed);
    datagramsInTotal_.fetch_add(1, std::memory_order_relaxed);
    if (relayMetrics_ != nullptr) {
      relayMetrics_->BandwidthInBytes.Add(length);
    }
    if (!t.agentID.empty()) {
      std::lock_guard plock(peerActivitiesMu_);
      auto rec = peerActivities_.find(t.agentID);
      if (rec != peerActivities_.end()) {
        rec->second.BytesIn += static_cast<int64_t>(length);
        rec->second.LastSeen = now;
        rec->second.LastLatencyMs = wholeMillis(t.conn->RTT());
      }
    }
    r.Accepted = true;
    r.ConnID = t.connID;
  }
  if (metrics_ != nullptr) {
    metrics_->QuicDatagramsInTotal.Inc();
    metrics_->QuicBytesInTotal.Add(length);
  }
  return r;
}

namespace {

// openWithin opens a stream on conn, giving up after `limit`.
asio::awaitable<Result<std::shared_ptr<QUICStream>>> openWithin(QUICConn& conn, Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (conn.OpenStreamSync() || timer.async_wait(kAwait));
  if (r.index() == 0) {
    co_return std::move(std::get<0>(r));
  }
  co_return Fail("stream open timed out after " + FormatDuration(limit));
}

// openUntilStopped opens a stream on conn, giving up when lifetime is stopped.
asio::awaitable<Result<std::shared_ptr<QUICStream>>> openUntilStopped(QUICConn& conn,
                                                                      std::stop_token lifetime) {
  using namespace asio::experimental::awaitable_operators;
  if (!lifetime.stop_possible()) {
    co_return co_await conn.OpenStreamSync();
  }
  if (lifetime.stop_requested()) {
    co_return Fail("context canceled");
  }
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  std::stop_callback onStop(lifetime,
                            [timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  auto r = co_await (conn.OpenStreamSync() || timer->async_wait(kAwait));
  if (r.index() == 0) {
    co_return std::move(std::get<0>(r));
  }
  co_return Fail("context canceled");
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
  auto opened = co_await openWithin(*conn, kRedirectOpenLimit);
  if (!opened) {
    dropped("stream_open_failed", opened.error());
    co_return;
  }
  std::shared_ptr<QUICStream> stream = std::move(*opened);
  auto written = co_await stream->Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(signal.data()), signal.size()));
  (void)stream->Close();
  if (!written) {
    dropped("stream_write_failed", written.error());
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
  co_await signalRedirectOn(std::move(conn), std::move(connID), std::move(agentID),
                            std::move(target));
}

void Hub::SignalRedirect(std::string_view agentID, std::string_view target, Duration waitLimit) {
  std::shared_ptr<QUICConn> conn;
  std::string connID;
  if (!currentConn(agentID, conn, connID)) {
    return;
  }
  auto ex = conn->GetExecutor();
  auto done = asio::co_spawn(ex,
                             signalRedirectOn(std::move(conn), std::move(connID),
                                              std::string(agentID), std::string(target)),
                             asio::use_future);
  done.wait_for(waitLimit);
}

asio::awaitable<Result<std::shared_ptr<QUICStream>>>
Hub::OpenAgentStream(std::string agentID, std::stop_token lifetime) {
  std::shared_ptr<QUICConn> conn;
  std::string connID;
  if (!currentConn(agentID, conn, connID)) {
    co_return Fail(ErrAgentNotFound);
  }
  auto opened = co_await openUntilStopped(*conn, lifetime);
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
  bool needWake = false;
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
    needWake = t->Stop();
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
  if (needWake) {
    wakeSendTask(t);
  }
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
  std::vector<std::shared_ptr<QUICConn>> all;
  {
    std::lock_guard lock(mu_);
    all.reserve(conns_.size());
    for (const auto& [_, t] : conns_) {
      all.push_back(t->conn);
    }
  }
  for (auto& c : all) {
    auto ex = c->GetExecutor();
    asio::dispatch(ex, [c = std::move(c)] { (void)c->CloseWithError(0, "shutdown"); });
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
  s.DatagramsInTotal = datagramsInTotal_.load(std::memory_order_relaxed);
  s.DatagramsOutTotal = datagramsOutTotal_.load(std::memory_order_relaxed);
  s.DatagramsDroppedTotal = datagramsDropped_.load(std::memory_order_relaxed);
  s.ConnectionsAccepted = connectionsAccepted_;
  s.ConnectionsRejected = connectionsRejected_;
  s.Ready = ready_;
  return s;
}

std::vector<RelayPeerActivity> Hub::GetPeerActivities() {
  std::lock_guard lock(mu_);
  std::lock_guard plock(peerActivitiesMu_);
  std::vector<RelayPeerActivity> out;
  out.reserve(peerActivities_.size());
  for (auto& [agent, rec] : peerActivities_) {
    auto cur = agentConns_.find(agent);
    if (cur != agentConns_.end()) {
      rec.LastLatencyMs = wholeMillis(cur->second->conn->RTT());
    }
    out.push_back(rec);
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

std::string Hub::ConnIDOf(const QUICConn* conn) const {
  std::lock_guard lock(mu_);
  auto it = conns_.find(conn);
  return it == conns_.end() ? std::string() : it->second->connID;
}

void Hub::wakeSendTask(const std::shared_ptr<connTracker>& t) {
  // Runs inline when already on the connection's executor (the usual case on the data plane).
  asio::dispatch(t->wake.get_executor(), [t] { t->wake.cancel(); });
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

void Hub::countDrop(bool bufferFull) {
  datagramsDropped_.fetch_add(1, std::memory_order_relaxed);
  if (metrics_ != nullptr) {
    if (bufferFull) {
      droppedCounter(dropBufferFull_, "buffer_full")->Inc();
    } else {
      droppedCounter(dropSendBacklog_, "send_backlog")->Inc();
    }
  }
}

void Hub::recordSent(connTracker& t, size_t length) {
  t.datagramsOut.fetch_add(1, std::memory_order_relaxed);
  t.bytesOut.fetch_add(length, std::memory_order_relaxed);
  datagramsOutTotal_.fetch_add(1, std::memory_order_relaxed);
  if (relayMetrics_ != nullptr) {
    relayMetrics_->BandwidthOutBytes.Add(length);
  }
  if (t.hasAgent.load(std::memory_order_acquire)) {
    std::lock_guard plock(peerActivitiesMu_);
    auto rec = peerActivities_.find(t.sendAgentID);
    if (rec != peerActivities_.end()) {
      rec->second.BytesOut += static_cast<int64_t>(length);
    }
  }
  if (metrics_ != nullptr) {
    metrics_->QuicDatagramsOutTotal.Inc();
    metrics_->QuicBytesOutTotal.Add(length);
  }
}

asio::awaitable<void> Hub::sendLoop(std::shared_ptr<connTracker> t) {
  try {
    co_await sendLoopBody(t);
  } catch (...) {
    if (logger_ != nullptr) {
      logger_->Error("send_loop_panic",
                     {{"error", FaultText(std::current_exception())}, {"quic_conn_id", t->connID}});
    }
  }
}

asio::awaitable<void> Hub::sendLoopBody(std::shared_ptr<connTracker> t) {
  auto slots = std::make_shared<sendSlots>(t->conn->GetExecutor());
  // If this frame is destroyed while waiting, a late completion must not touch the timer wait.
  struct ClearAwaiting {
    sendSlots* s;
    ~ClearAwaiting() { s->awaiting = nullptr; }
  } clearAwaiting{slots.get()};
  int sendErrors = 0;

  for (;;) {
    Datagram d;
    bool stopped = false;
    if (!t->TryPop(d, stopped)) {
      if (stopped) {
        co_return;
      }
      t->wake.expires_at(asio::steady_timer::time_point::max());
      co_await t->wake.async_wait(kAwait);
      continue;
    }

    sendSlots::Op* op = slots->Acquire();
    if (op == nullptr) {
      countDrop(false);
      continue;
    }
    const size_t length = d.size();
    t->conn->SendDatagram(std::move(d), *op);
    bool timedOut = false;
    if (!op->done) {
      slots->timer.expires_after(cfg_.SendTimeout);
      slots->awaiting = op;
      co_await slots->timer.async_wait(kAwait);
      if (slots->awaiting == op) {
        slots->awaiting = nullptr;
      }
      // An abandoned send keeps its slot until the transport reports.
      timedOut = !op->done;
    }

    if (!timedOut && op->result) {
      recordSent(*t, length);
      sendErrors = 0;
      continue;
    }
    const Error err = timedOut ? sendTimeoutErr_ : op->result.error();
    if (timedOut && metrics_ != nullptr) {
      metrics_->RelaySendLoopTimeoutsTotal.Inc();
    }
    ++sendErrors;
    if (logger_ != nullptr) {
      logger_->Error(
          "quic_relay_send_error",
          {{"error", err}, {"quic_conn_id", t->connID}, {"consecutive_errors", sendErrors}});
    }
    if (sendErrors >= kMaxConsecutiveSendErrors) {
      (void)t->conn->CloseWithError(0, "send failures");
      co_return;
    }
  }
}

} // namespace kestal::relay
