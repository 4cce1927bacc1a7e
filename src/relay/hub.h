#pragma once

#include "common/duration.h"
#include "common/error.h"
#include "common/rfc3339.h"
#include "common/sharded_count.h"
#include "common/strings.h"
#include "log/logger.h"
#include "relay/datagram.h"
#include "relay/quic_view.h"

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestal {
template <class T> class Mailboxes;
} // namespace kestal

namespace kestal::metrics {
class Metrics;
class RelayMetrics;
class Counter;
} // namespace kestal::metrics

namespace kestal::relay {

class Crossing;

// Compared by identity (Is) through any wrapping.
inline const Error ErrAgentNotFound{"agent not connected"};
inline const Error ErrAgentDisconnected{"agent disconnected during stream open"};

struct HubConfig {
  // Capacity: AcquireConn refuses once this many connections are added (0: no limit); also
  // the base of the utilisation and degraded figures.
  int64_t MaxConnections = 0;
  // Carried for the operator's information; no datagram rate limit is applied.
  int64_t RateLimit = 0;
  int64_t RateBurst = 0;
  // How long the send loop waits for one datagram send before counting it as failed.
  Duration SendTimeout = std::chrono::seconds(2);
  // How long OpenAgentStream waits for the target to allow one more stream.
  Duration StreamOpenLimit = std::chrono::seconds(10);
};

// HealthStatus is a point-in-time view of the hub for health reporting.
struct HealthStatus {
  int64_t Connections = 0;
  int64_t MaxConnections = 0;
  int64_t IdentifiedAgents = 0; // agents with a current connection
  uint64_t DatagramsInTotal = 0;
  uint64_t DatagramsOutTotal = 0;
  uint64_t DatagramsDroppedTotal = 0;
  uint64_t ConnectionsAccepted = 0;
  uint64_t ConnectionsRejected = 0;
  bool Ready = false;

  // IsDegraded: more connections than 90 % of the capacity (truncated to a whole number).
  bool IsDegraded() const {
    return Connections > static_cast<int64_t>(static_cast<double>(MaxConnections) * 0.9);
  }
};

// RelayPeerActivity is the per-agent activity record reported to the coordinator.
struct RelayPeerActivity {
  std::string RelayID; // left empty by the hub
  std::string PeerNodeID;
  SystemTime FirstSeen{};
  SystemTime LastSeen{};
  int64_t TotalConnects = 0;
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  int64_t LastLatencyMs = 0;
};

// DropReason says why a datagram was not relayed; its text is the "reason" label and field.
enum class DropReason : uint8_t {
  None,        // not dropped
  NoRoute,     // the target agent has no current connection
  BufferFull,  // kSendQueueCapacity datagrams for the target are on their way to its send loop
  SendBacklog, // every send slot of the target is still with the transport
  Invalid,     // the envelope could not be read
  TooLarge,    // larger than the target's path or datagram limit takes
};
std::string_view DropReasonText(DropReason r);

// ForwardOutcome is ForwardDatagramToAgent's answer: true when the datagram was queued.
struct ForwardOutcome {
  DropReason Reason = DropReason::None;
  explicit operator bool() const { return Reason == DropReason::None; }
};

// ReceivedDatagram is the hub's answer for one received datagram.
struct ReceivedDatagram {
  bool Accepted = false;
  std::string ConnID; // empty when not accepted
};

// The queues a relayed datagram passes, from the sender's socket to the target's, each with
// its bound and what happens beyond it:
//
//  1. The sending worker's UDP socket receive buffer (SO_RCVBUF): the kernel drops.
//  2. The sender connection's received datagrams (QUICConfig::datagramReceiveQueue, 1,024),
//     until its handler reads them: dropped and counted by the connection.
//  3. The target's bound (Hub::kSendQueueCapacity, 1,024): datagrams accepted for the target
//     and not yet taken by its sendLoop, wherever they are (the sending worker's outbox for
//     this turn, the mailbox ring between the two workers, the target's own queue): dropped,
//     "buffer_full". Inside it, a mailbox ring between two workers holds 256 letters; what
//     does not fit waits in the sender's outbox for its next turn (back-pressure, never a
//     drop: the target's bound already holds those places).
//  4. The target's send slots (Hub::kSendSlots, 16): sendLoop hands the transport one
//     datagram at a time and waits for it to go into a packet; a send past
//     HubConfig::SendTimeout keeps its slot until the transport reports. With every slot so
//     held: dropped, "send_backlog".
//  5. The target connection's datagrams waiting for the congestion window
//     (QUICConfig::datagramSendQueue, 256; the hub keeps at most one there): a callback sender
//     is refused, which sendLoop counts as a send error.
//  6. The target worker's send batch (64 messages per sendmmsg, segmented by GSO): a full
//     socket (EAGAIN) waits for it to drain (back-pressure).
//  7. The target worker's UDP socket send buffer (SO_SNDBUF): the kernel.
//
// Hub is the registry of live agent connections and the datagram switch. Its operations may
// be called from any thread; it reaches connections only on their own executors. Lock order:
// mu_ before peerActivitiesMu_. The hub must outlive the data-plane io_context's run.
class Hub {
public:
  static constexpr size_t kSendQueueCapacity = 1024;
  static constexpr int kSendSlots = 16;
  static constexpr int kMaxConsecutiveSendErrors = 10;
  // The whole REDIRECT signal (stream open and write) runs within this limit.
  static constexpr Duration kRedirectOpenLimit = std::chrono::seconds(2);
  // How long SignalRedirect's caller waits for the signal; a slower one finishes on its own.
  static constexpr Duration kRedirectWaitLimit = std::chrono::milliseconds(500);

  Hub(HubConfig cfg, metrics::Metrics* metrics, EventLogger* logger,
      metrics::RelayMetrics* relayMetrics);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // AcquireConn admits one connection from remoteIP, or refuses it (counted in
  // ConnectionsRejected) when MaxConnections are already added.
  bool AcquireConn(std::string_view remoteIP);
  // Add registers conn and returns "quic-<n>". Its send loop runs on conn's executor, woken by
  // the first datagram queued for it.
  std::string Add(std::shared_ptr<QUICConn> conn);
  // AssociateAgent binds agentID to conn (the latest association of an agent wins).
  void AssociateAgent(const QUICConn* conn, std::string_view agentID);
  // ForwardDatagramToAgent queues payload for the agent's current connection without waiting.
  // On success the payload has been moved into the queue; otherwise it is left with the caller
  // and the outcome says why. A full queue is counted ("buffer_full"); an unknown agent is not.
  ForwardOutcome ForwardDatagramToAgent(std::string_view agentID, Datagram&& payload);
  // CountDropped counts a datagram the connection handler dropped before the hub could queue
  // it (no route, invalid envelope) in QuicDatagramsDroppedTotal under its reason.
  void CountDropped(DropReason reason);
  // ReceiveDatagram accounts one datagram of `length` bytes received on conn.
  ReceivedDatagram ReceiveDatagram(const QUICConn* conn, size_t length);
  // SignalRedirectAsync sends the REDIRECT signal to the agent on a new stream (data plane).
  asio::awaitable<void> SignalRedirectAsync(std::string agentID, std::string target);
  // SignalRedirect does the same from a thread outside the data plane (the heartbeat). It
  // returns when the signal has been sent or dropped, after `waitLimit`, when `stop` is
  // requested or when CloseAll has run, whichever comes first; a signal still under way then
  // finishes (or is dropped) on the data plane within kRedirectOpenLimit. If stop was requested
  // or CloseAll ran before the call, nothing is sent. Never call it on the data plane.
  void SignalRedirect(std::string_view agentID, std::string_view target, std::stop_token stop = {},
                      Duration waitLimit = kRedirectWaitLimit);
  // OpenAgentStream opens a stream to the agent's current connection; it gives up when
  // `lifetime` is stopped. Errors: ErrAgentNotFound, ErrAgentDisconnected, "open stream: ...".
  asio::awaitable<Result<std::shared_ptr<QUICStream>>> OpenAgentStream(std::string agentID,
                                                                       std::stop_token lifetime);
  // At most this many FORWARDs of one agent (or of one connection before it identifies) are
  // open at once: each holds stream buffers on two connections.
  static constexpr int kMaxForwardsPerAgent = 32;
  // The default of HubConfig::StreamOpenLimit.
  static constexpr Duration kStreamOpenLimit = HubConfig{}.StreamOpenLimit;
  // BeginForward counts a FORWARD that arrived on conn, or refuses it (false) when its agent
  // already has kMaxForwardsPerAgent open; `key` is what EndForward is called with when the
  // FORWARD ends (the agent at its start, whatever it associates with later; empty, and
  // nothing counted, for a connection already removed).
  bool BeginForward(const QUICConn* conn, std::string& key);
  void EndForward(const std::string& key);
  // Remove forgets conn and ends its send loop.
  void Remove(const QUICConn* conn);
  // CloseAll closes every added connection with code 0 "shutdown"; trackers stay until their
  // handlers call Remove. It also ends SignalRedirect waits: the relay is going away.
  void CloseAll();
  void SetReady(bool ready);
  int64_t ConnectionCount() const;
  HealthStatus HealthSnapshot() const;
  std::vector<RelayPeerActivity> GetPeerActivities();
  std::vector<Duration> ActiveConnRTTs() const;

  // ConnIDOf returns the identifier Add gave conn, or "".
  std::string ConnIDOf(const QUICConn* conn) const;
  // RouteGeneration moves whenever an agent's route may have changed (ports then look their
  // target up again).
  uint64_t RouteGeneration() const { return routeGen_.load(std::memory_order_acquire); }
  // Via is the hub's crossing between workers (the mailboxes), for work that must run on
  // another connection's executor.
  Crossing* Via() const;

private:
  struct connTracker;

public:
  // Port is one added connection's datagram path through the hub, held by its handler on the
  // connection's executor. Accounting goes to the connection's own counters and to per-thread
  // cells, and the target's route is cached until an association or removal anywhere changes
  // the routes: a datagram takes no lock that other connections' datagrams take, except the
  // target's queue.
  class Port {
  public:
    // Receive accounts one datagram of `length` bytes; false once the connection was removed.
    bool Receive(size_t length);
    // Forward is ForwardDatagramToAgent through the route cache.
    ForwardOutcome Forward(std::string_view agentID, Datagram&& payload);
    const std::string& ConnID() const;

  private:
    friend class Hub;
    Port(Hub* hub, std::shared_ptr<connTracker> self) : hub_(hub), self_(std::move(self)) {}

    Hub* hub_;
    std::shared_ptr<connTracker> self_;
    // The last target looked up, its tracker (null: no route) and the route generation seen.
    std::string target_;
    std::shared_ptr<connTracker> route_;
    uint64_t routeGen_ = UINT64_MAX;
  };
  // PortFor returns conn's port, or nothing when conn is not added.
  std::optional<Port> PortFor(const QUICConn* conn);

private:
  struct SendState;
  // PeerRecord is the stored form of a RelayPeerActivity. The agent identifier is shared so
  // that GetPeerActivities can copy records under the locks without allocating. Byte counts and
  // lastSeen hold what connections no longer associated with the agent moved; those still
  // associated are added when the record is read (datagrams never touch the record).
  struct PeerRecord {
    std::shared_ptr<const std::string> peerNodeID;
    SystemTime firstSeen{};
    SystemTime lastSeen{};
    int64_t totalConnects = 0;
    int64_t bytesIn = 0;
    int64_t bytesOut = 0;
    int64_t lastLatencyMs = 0;
  };

  asio::awaitable<void> signalRedirectOn(std::shared_ptr<QUICConn> conn, std::string connID,
                                         std::string agentID, std::string target);
  bool currentConn(std::string_view agentID, std::shared_ptr<QUICConn>& conn,
                   std::string& connID) const;
  // The send loop of a connection runs as callbacks on the connection's executor: sendLoop
  // hands queued datagrams to the transport one at a time, a send completion or the deadline
  // alarm continues it. See hub.cpp.
  struct Letter;
  struct TrackerDeleter;
  struct crossing;
  void deliver(Letter&& l);
  // runOn runs f on executor `to`'s thread through the mailboxes, from any thread, in order
  // per sending thread; runHome runs it inline when already on conn's executor.
  void runOn(const asio::any_io_executor& to, std::move_only_function<void()> f);
  void runHome(const std::shared_ptr<connTracker>& t, std::move_only_function<void()> f);
  void stopTracker(const std::shared_ptr<connTracker>& t);
  void sendLoop(connTracker& t) noexcept;
  size_t sendLoopBody(connTracker& t); // returns how many datagrams it took
  void armAlarm(connTracker& t);
  void onAlarm(connTracker& t) noexcept;
  void finishSend(connTracker& t, const Status& result, size_t length, bool timedOut);
  void recordSent(connTracker& t, size_t length);
  // The tracker of an added connection, and an agent's current route with the route
  // generation it belongs to (null when there is none).
  std::shared_ptr<connTracker> trackerOf(const QUICConn* conn) const;
  std::shared_ptr<connTracker> routeOf(std::string_view agentID, uint64_t& gen) const;
  bool account(connTracker& t, size_t length);
  // Adds to rec what t moved since it was associated (callers hold mu_ and peerActivitiesMu_).
  static void creditLive(PeerRecord& rec, const connTracker& t);
  // push queues payload for target; `from` is the sender's worker when called on it.
  ForwardOutcome push(connTracker& target, Datagram&& payload, uint32_t from);
  void countDrop(DropReason reason);
  metrics::Counter* droppedCounter(std::atomic<metrics::Counter*>& slot, std::string_view reason);

  const HubConfig cfg_;
  metrics::Metrics* const metrics_;           // may be null
  EventLogger* const logger_;                 // may be null
  metrics::RelayMetrics* const relayMetrics_; // may be null
  const Error sendTimeoutErr_;

  mutable std::mutex mu_;
  std::unordered_map<const QUICConn*, std::shared_ptr<connTracker>> conns_; // guarded by mu_
  // Current connection of each associated agent (its tracker); guarded by mu_.
  std::unordered_map<std::string, std::shared_ptr<connTracker>, StringHash, std::equal_to<>>
      agentConns_;
  // Open FORWARDs by BeginForward's key; guarded by mu_.
  std::unordered_map<std::string, int, StringHash, std::equal_to<>> forwards_;
  uint64_t nextID_ = 0;              // guarded by mu_
  uint64_t connectionsAccepted_ = 0; // guarded by mu_
  uint64_t connectionsRejected_ = 0; // guarded by mu_
  bool ready_ = false;               // guarded by mu_

  std::mutex peerActivitiesMu_;
  std::unordered_map<std::string, PeerRecord, StringHash, std::equal_to<>>
      peerActivities_; // guarded by peerActivitiesMu_

  // Requested by CloseAll; ends SignalRedirect waits.
  std::stop_source closing_;

  ShardedCount datagramsInTotal_;
  ShardedCount datagramsOutTotal_;
  ShardedCount datagramsDropped_;
  // Bumped under mu_ whenever an agent's route may have changed (association, removal); ports
  // drop their cached route when it moved.
  std::atomic<uint64_t> routeGen_{0};

  // Labelled members resolved on first use, so a fresh exposition shows no series for them.
  std::atomic<metrics::Counter*> dropBufferFull_{nullptr};
  std::atomic<metrics::Counter*> dropSendBacklog_{nullptr};
  std::atomic<metrics::Counter*> dropNoRoute_{nullptr};
  std::atomic<metrics::Counter*> dropInvalid_{nullptr};
  std::atomic<metrics::Counter*> dropTooLarge_{nullptr};

  // Everything that crosses from one worker to another (datagrams to a target, requests run
  // on a connection's executor). Declared last: stopped first when the hub goes away.
  std::unique_ptr<Mailboxes<Letter>> mail_;
  std::unique_ptr<crossing> crossing_; // runOn for the stream and call helpers
};

// NewHub creates a hub reporting to the process-wide relay metric family unless another one
// (or nullptr) is given.
std::unique_ptr<Hub> NewHub(HubConfig cfg, metrics::Metrics* metrics, EventLogger* logger);
std::unique_ptr<Hub> NewHub(HubConfig cfg, metrics::Metrics* metrics, EventLogger* logger,
                            metrics::RelayMetrics* relayMetrics);

} // namespace kestal::relay
