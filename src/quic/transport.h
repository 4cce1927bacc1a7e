#pragma once

// Transport owns one UDP socket and every connection on it: batched receive (recvmmsg, with
// UDP receive offload: a message of several datagrams is split again), routing by destination
// connection ID, batched send (sendmmsg, with UDP segmentation offload for runs of equal-sized
// packets to one peer). Internal to src/quic.

#include "common/mailbox.h"
#include "quic/cid_table.h"
#include "quic/classify.h"
#include "quic/config.h"
#include "quic/connection.h"
#include "quic/deadline_heap.h"
#include "quic/handshake_thread.h"
#include "quic/notifier.h"
#include "quic/send_limits.h"
#include "quic/tls.h"
#include "quic/transport_stats.h"
#include "quic/udp_batch.h"

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kestal::quic {

class Transport;

// WorkerGroup ties the server transports that share one UDP port (SO_REUSEPORT), one per
// worker thread. Worker i owns the connections whose IDs start with byte i; the kernel steers
// packets by that byte when the group's classic BPF program is attached, and a packet that
// still reaches another worker (no program, a peer that moved) is handed to its owner.
// Members are set before any transport starts and read-only afterwards.
class WorkerGroup {
public:
  static constexpr size_t kMaxWorkers = 128;
  explicit WorkerGroup(size_t n);
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  size_t Size() const { return members_->size(); }
  std::shared_ptr<Transport> Member(size_t i) const { return (*members_)[i].lock(); }
  // Whether member `i` is there (no reference taken).
  bool Running(size_t i) const { return !(*members_)[i].expired(); }
  // Makes `t` member `i` and its executor an endpoint of the group's hand-offs.
  void SetMember(size_t i, const std::shared_ptr<Transport>& t);
  // Worker that owns a packet whose destination connection ID starts with `lead`.
  size_t Owner(uint8_t lead) const { return lead % members_->size(); }
  // Attaches the steering program to the group through `fd` (any member's socket); false when
  // the kernel refuses it (packets then spread by address and are handed over in-process).
  bool AttachSteering(int fd);
  bool Steered() const { return steered_.load(std::memory_order_relaxed); }

  // Packets one worker passes to another during a turn, collected per receiving worker.
  struct HandOffBatch {
    struct Entry {
      size_t offset;
      size_t len;
      asio::ip::udp::endpoint from;
      asio::ip::udp::endpoint local;
    };
    size_t target = 0; // the receiving member
    std::vector<uint8_t> bytes;
    std::vector<Entry> entries;
  };
  using HandOffs = Mailboxes<std::unique_ptr<HandOffBatch>>;
  // The hand-offs between the members (set up with them; their loops only).
  HandOffs& Mail() const { return *mail_; }
  // The mailbox endpoint of member `i` (kNone before SetMember).
  uint32_t Endpoint(size_t i) const { return endpoints_[i]; }

private:
  using Members = std::vector<std::weak_ptr<Transport>>;
  // Shared with the mailbox's delivery, which may outlive the group on a loop.
  std::shared_ptr<Members> members_;
  std::vector<uint32_t> endpoints_;
  std::unique_ptr<HandOffs> mail_;
  std::atomic<bool> steered_{false};
};

class Transport : public std::enable_shared_from_this<Transport> {
public:
  static constexpr size_t kSCIDLen = quic::kSCIDLen;
  static constexpr size_t kBatch = UdpBatch::kBatch;
  static constexpr size_t kSlot = UdpBatch::kSlot; // every packet we send or accept fits

  Transport(asio::any_io_executor ex, bool server, QUICConfig cfg,
            std::shared_ptr<const TLSConfig> tls);
  ~Transport();

  // With reusePort, other sockets of the same user may bind the same address (a worker group).
  Status Open(const asio::ip::udp::endpoint& local, bool reusePort = false);
  // Makes this server transport worker `index` of `group`: its connection IDs start with the
  // index, and packets for other workers' IDs are handed to them. Before Start.
  void JoinGroup(std::shared_ptr<const WorkerGroup> group, size_t index);
  // Fills a new connection ID of ours (random; a group member's starts with its index).
  void NewConnectionID(uint8_t* data, size_t len) const;
  void Start(); // begins receiving (on the executor)
  void Close(); // closes every connection and the socket
  bool IsOpen() const { return sock_.is_open(); }
  int NativeHandle() { return sock_.native_handle(); }

  const asio::any_io_executor& Executor() const { return ex_; }
  asio::ip::udp::endpoint LocalEndpoint() const { return local_; }
  const QUICConfig& Config() const { return cfg_; }
  TransportStats& Stats() { return *stats_; }
  size_t ConnectionCount() const { return conns_.size(); }

  // Server: handshaken connections are queued here until Accept.
  void SetAccepting(bool on) { accepting_ = on; }
  // Stops accepting: queued connections are closed; established ones stay until they end.
  void StopAccepting();
  asio::awaitable<Result<std::shared_ptr<Connection>>> Accept();

  // Client side: creates and registers a connection to `remote`.
  Result<std::shared_ptr<Connection>> Connect(const asio::ip::udp::endpoint& remote);

  // For connections. Register returns false (and routes nothing) when the ID already belongs
  // to another connection: the caller picks another ID or gives up.
  [[nodiscard]] bool Register(const uint8_t* cid, size_t len, Connection* c);
  void Unregister(const uint8_t* cid, size_t len);
  void Remove(Connection* c);
  // Whether `c` is one of this transport's connections.
  bool Runs(const Connection* c) const { return conns_.contains(c); }
  void MarkDirty(Connection* c);
  void OnHandshakeCompleted(Connection* c);
  void OnHandshakeEnded(Connection* c); // left the handshake phase (done or failed)
  // Packet slots: Reserve returns a buffer of kSlot bytes or nullptr while the socket is full.
  // Commit sends the slot to `to` from `from` (the local address of the connection's path;
  // null: the socket's bound address).
  uint8_t* Reserve();
  void Commit(size_t len, const sockaddr* to, socklen_t tolen, const sockaddr* from = nullptr,
              socklen_t fromlen = 0);
  void Flush();
  // Queues a copy of a ready packet (connection close, version negotiation) and flushes soon.
  void SendNow(const uint8_t* data, size_t len, const asio::ip::udp::endpoint& to,
               const asio::ip::udp::endpoint* from = nullptr);
  // A connection received a datagram: while they flow, new handshakes run on the handshake
  // thread (see onDatagram).
  void NoteDatagram() { datagramSeen_ = true; }
  // Whether sends are grouped into UDP segmentation offload batches.
  bool GSO() const { return io_.GSO(); }
  // Whether the kernel may hand over several datagrams of one peer as one message.
  bool GRO() const { return io_.GRO(); }
  // The connection could not get a packet slot; it is written again once the socket drains.
  void WaitTx(Connection* c);
  // Sets the connection's one deadline (max: none). Deadlines live in a heap of this
  // transport's: due ones are handled after every receive batch, and one timer wakes the loop
  // for the earliest, re-armed only when it moves earlier by more than kTimerSlack. No timer
  // system call per packet.
  static constexpr std::chrono::milliseconds kTimerSlack{1};
  void SetDeadline(Connection* c, std::chrono::steady_clock::time_point at);
  const std::array<uint8_t, 32>& StaticSecret() const { return secret_; }
  // Replaces the random secret before any connection exists (a server whose reset tokens must
  // stay valid across restarts).
  void SetStaticSecret(const std::array<uint8_t, 32>& secret) { secret_ = secret; }
  // Counts this server's half-open connections in `budget` (shared with the other workers of
  // its listener) instead of a budget of its own. Before Start.
  void ShareHalfOpenBudget(std::shared_ptr<HalfOpenBudget> budget) {
    halfOpen_ = std::move(budget);
  }
  // Runs this server's new handshakes on `h` while it carries datagrams (null: all here). `h`
  // must outlive the transport's Close. Before Start.
  void UseHandshakeThread(HandshakeThread* h) { handshakes_ = h; }

private:
  struct Slot;
  asio::awaitable<void> recvLoop();
  asio::awaitable<void> waitWritable();
  class View;
  // Classifies a packet, then does what the route says. The sorting pass (Pass::kSort) leaves
  // handshake work for after the batch's running connections: it returns kHandshakeStep or
  // kNewConnection for those, and kConnection for everything it handled.
  Route onDatagram(const uint8_t* data, size_t len, const asio::ip::udp::endpoint& from,
                   const asio::ip::udp::endpoint& local, Pass pass = Pass::kNow);
  // Creates a server connection for an accepted Initial (after address validation and within
  // the half-open budget).
  void openConnection(const struct ngtcp2_pkt_hd& hd, const uint8_t* data, size_t len,
                      const asio::ip::udp::endpoint& from, const asio::ip::udp::endpoint& local);
  // A new connection's packet beyond this turn's handshake budget: to the handshake thread,
  // or without one to the backlog.
  void handleOverBudget(const struct ngtcp2_version_cid& vc, const uint8_t* data, size_t len,
                        const asio::ip::udp::endpoint& from, const asio::ip::udp::endpoint& local);
  // Copies a new connection's packet to the backlog (dropped when it is full).
  void queueBacklog(const uint8_t* data, size_t len, const asio::ip::udp::endpoint& from,
                    const asio::ip::udp::endpoint& local);
  // Handles up to `budget` backlog packets, oldest first; returns the budget left.
  size_t runBacklog(size_t budget);
  // While the backlog holds packets, one more turn of them after what the loop has queued.
  void postBacklogTurn();
  void sendVersionNegotiation(const struct ngtcp2_version_cid& vc,
                              const asio::ip::udp::endpoint& to,
                              const asio::ip::udp::endpoint& local);
  // Answers a client's first Initial with a Retry whose token proves its address when the
  // client sends it back; nothing is kept meanwhile.
  void sendRetry(const struct ngtcp2_pkt_hd& hd, const asio::ip::udp::endpoint& to,
                 const asio::ip::udp::endpoint& local);
  void sendStatelessReset(const struct ngtcp2_version_cid& vc, size_t triggerLen,
                          const asio::ip::udp::endpoint& to, const asio::ip::udp::endpoint& local);
  void flushDirty();
  // Handshake offload. A worker (a server transport with a handshake thread) has a transport
  // on that thread, its handshake side (handshakeSide_), which sends through a duplicate of the
  // worker's socket and never reads it. The worker passes it every packet that would open a
  // connection while it carries datagrams, and those of connections it does not know (they may
  // be in their handshake there); the handshake side creates the connections, runs their
  // handshakes and sends each one back once it is established (sendEstablished,
  // takeEstablished). A packet the handshake side does not know either comes back
  // (returnUnknown) and is handled by the worker as unknown (returned_).
  void startHandshakeSide();
  // The worker's side: queues a packet for the handshake side (false when its queue is full);
  // flushToHandshakeThread passes what the turn queued in one hand-over.
  // Packets that open connections (`opens`) and packets of connections already there count
  // against separate bounds, so that a peer flooding its half-open connection's ID cannot
  // take the queue from new connections.
  bool passToHandshakeThread(const uint8_t* data, size_t len, const asio::ip::udp::endpoint& from,
                             const asio::ip::udp::endpoint& local, bool opens);
  void flushToHandshakeThread();
  struct Packet {
    std::vector<uint8_t> data;
    asio::ip::udp::endpoint from;
    asio::ip::udp::endpoint local;
    bool opens = false; // counted in passedOpens_ (else in passedSteps_)
  };
  // Gives back the queue places of packets the handshake side handled or that never reached it.
  void releasePassed(const std::vector<Packet>& batch);
  // The worker's side: a short-header packet of an ID of ours that nobody here knows
  // while handshakes run on the handshake side. It is most likely the first of a connection whose
  // handshake just completed there and which is on its way here, so it waits for it
  // (takeEstablished) instead of going over and back; see releaseWaiting for the rest.
  void waitForArrival(const struct ngtcp2_version_cid& vc, const uint8_t* data, size_t len,
                      const asio::ip::udp::endpoint& from, const asio::ip::udp::endpoint& local);
  // Waiting packets that waited kWaitFor go to the handshake side (answered as unknown when it has
  // no handshake left).
  void releaseWaiting(std::chrono::steady_clock::time_point now);
  // The handshake side: packets from the worker, and a packet of nobody it knows going back.
  void handlePassed(std::vector<Packet>& batch);
  void returnUnknown(const uint8_t* data, size_t len, const asio::ip::udp::endpoint& from,
                     const asio::ip::udp::endpoint& local);
  // The handshake side: hands the connections whose handshake completed to the worker.
  void sendEstablished();
  // An established connection on its way from the handshake side to the worker: its IDs and
  // deadline go with it, to be registered again where it arrives.
  struct InTransit {
    std::shared_ptr<Connection> conn;
    std::vector<std::array<uint8_t, 21>> ids;
    std::chrono::steady_clock::time_point deadline;
  };
  // The worker's side: takes over an established connection from the handshake side.
  void takeEstablished(InTransit t);
  // Queues a handshaken server connection for Accept (or refuses it when none can be taken).
  void queueForAccept(Connection* c);
  // Worker: closes the handshake side and (on the handshake thread) its socket; waits for that only
  // when called from outside this transport's loop.
  void closeHandshakeSide();

  // Handles every connection whose deadline has passed, then re-arms the wake-up.
  void runTimers();
  void armWake();
  // Passes a packet whose connection worker `owner` of the group has to that worker.
  void handOff(size_t owner, const uint8_t* data, size_t len, const asio::ip::udp::endpoint& from,
               const asio::ip::udp::endpoint& local);
  using HandOffBatch = WorkerGroup::HandOffBatch;
  using HandOffs = WorkerGroup::HandOffs;
  static constexpr size_t kMaxHandOffsQueued = 1024; // per receiving worker
  void flushHandOffs();
  // Packets handed over by another worker, handled as if this worker had read them.
  void onHandedOff(const HandOffBatch& batch);
  friend class WorkerGroup; // delivers hand-offs

  asio::any_io_executor ex_;
  const bool server_;
  QUICConfig cfg_;
  std::shared_ptr<const TLSConfig> tls_;
  asio::ip::udp::socket sock_;
  asio::ip::udp::endpoint local_;
  std::array<uint8_t, 32> secret_{};         // stateless reset tokens derive from it
  std::shared_ptr<const WorkerGroup> group_; // null: a transport of its own
  size_t workerIndex_ = 0;
  // Hand-offs collected in this turn, by owning worker (sent through the group's mailboxes at
  // its end); handOffQueued_ counts the packets other workers have sent here and this worker
  // has not yet handled.
  std::vector<std::unique_ptr<HandOffBatch>> handOffs_;
  bool handOffsPending_ = false;
  std::atomic<size_t> handOffQueued_{0};
  // Which stateless resets may leave (allocated at the first one due).
  std::unique_ptr<ResetRation> resetRation_;

  CIDTable cids_;
  // The transport's bookkeeping of one of its connections.
  struct Slot {
    Connection* conn = nullptr;
    // Holds a server connection until it ends (a client's connection is its caller's).
    std::shared_ptr<Connection> ref;
    std::vector<std::array<uint8_t, 21>> ids; // our connection IDs routed to it (CIDKey bytes)
    // Its one deadline (next ngtcp2 expiry, or the end of the closing period) and its place in
    // the deadline heap.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    size_t heapIndex = SIZE_MAX;
    bool writeQueued = false;      // in dirty_
    bool handshakeCounted = false; // server: counted in the handshake limits
  };
  std::unordered_map<const Connection*, Slot> conns_;
  Slot* slotOf(const Connection* c);
  // Gives back the connection's place in the handshake limits, once.
  void releaseHandshake(Slot& slot);
  size_t handshaking_ = 0;
  // Watches the certificate files of tls_->files and publishes renewed settings.
  std::unique_ptr<TLSFilesWatch> tlsWatch_;

  // Handshake backlog: packets that would open new connections beyond the per-turn budget
  // (cfg_.handshakesPerTurn), so that a burst of Initials cannot hold up datagrams of
  // running connections. A ring of cfg_.handshakeBacklog slots (allocated at first use); a packet
  // that finds it full is dropped (the peer retransmits).
  struct Deferred {
    size_t len = 0;
    asio::ip::udp::endpoint from;
    asio::ip::udp::endpoint local;
  };
  std::unique_ptr<uint8_t[]> backlogBuf_;
  std::vector<Deferred> backlog_;
  size_t backlogHead_ = 0;
  size_t backlogCount_ = 0;
  bool turnPosted_ = false;
  // Handshake packets of the current receive batch, handled after the rest of it. They point
  // into the receive buffer, which holds them until the batch is done.
  struct Later {
    const uint8_t* data;
    size_t len;
    Route kind; // kHandshakeStep or kNewConnection
    asio::ip::udp::endpoint from;
    asio::ip::udp::endpoint local;
  };
  std::vector<Later> later_;

  bool accepting_ = false;
  std::deque<std::shared_ptr<Connection>> acceptQ_;
  Notifier acceptReady_;

  // Min-heap of connections by deadline (each slot knows its index); the wake-up timer and the
  // time it is set for (max: not armed).
  DeadlineHeap<Slot> timers_;
  std::vector<std::shared_ptr<Connection>> due_; // runTimers' scratch list
  asio::steady_timer wake_;
  std::chrono::steady_clock::time_point wakeAt_ = std::chrono::steady_clock::time_point::max();

  std::vector<std::shared_ptr<Connection>> dirty_;
  bool flushPosted_ = false;
  // One turn of this transport's work on its loop (a receive batch, a timer wake-up, packets
  // handed over or given back): sends, hand-overs and the wake-up are collected during it and
  // leave together when it ends (End: flushDirty). A turn inside a turn is part of it.
  class LoopTurn {
  public:
    explicit LoopTurn(Transport& t) : t_(t), outer_(t.inTurn_) { t.inTurn_ = true; }
    ~LoopTurn() {
      // Left early (a fault): nothing is flushed here, the next turn sends it.
      if (!ended_ && !outer_) {
        t_.inTurn_ = false;
      }
    }
    LoopTurn(const LoopTurn&) = delete;
    LoopTurn& operator=(const LoopTurn&) = delete;
    void End() {
      if (ended_) {
        return;
      }
      ended_ = true;
      if (!outer_) {
        t_.inTurn_ = false;
        t_.flushDirty();
      }
    }

  private:
    Transport& t_;
    const bool outer_; // already in a turn
    bool ended_ = false;
  };
  bool inTurn_ = false;

  // The socket's batched receive and send; the send side is blocked while the socket is full.
  UdpBatch io_;
  bool txBlocked_ = false;
  std::vector<std::shared_ptr<Connection>> waitingTx_;

  std::shared_ptr<TransportStats> stats_; // the handshake side counts into its worker's
  // Server connections in their handshake, counted with every other worker of the listener
  // and the handshake thread (shared with them; a transport alone has its own).
  std::shared_ptr<HalfOpenBudget> halfOpen_;
  bool closed_ = false;

  HandshakeThread* handshakes_ = nullptr;    // not owned
  std::shared_ptr<Transport> handshakeSide_; // worker: the handshake side on the handshake thread
  std::weak_ptr<Transport> worker_;          // handshake side: the transport its connections go to
  // Packets passed to the handshake side and not yet handled there (the worker and its handshake
  // side share it).
  std::shared_ptr<std::atomic<size_t>> passedOpens_;
  std::shared_ptr<std::atomic<size_t>> passedSteps_; // the same for packets of known connections
  // Connections in their handshake on the handshake side or on their way back (written there, read
  // by the worker).
  std::shared_ptr<std::atomic<size_t>> handshakeThreadLive_;
  // The IDs that route to those connections: added by the handshake side as it registers them,
  // removed as it drops them or (for a connection handed back) by the worker once it has taken
  // them over. The worker sends the handshake side only packets of these IDs and new connections,
  // and answers any other unknown packet itself at once.
  struct Routes {
    std::mutex mu;
    std::unordered_set<CIDKey, CIDHash> ids;
  };
  std::shared_ptr<Routes> handshakeRoutes_;
  // Worker: whether the handshake side routes `dcid` (no lock while it has no connection).
  bool routedToHandshakeThread(const CIDKey& dcid) const;
  // Takes the connection's IDs out of the routes (it ended there, or the worker took it over).
  void dropHandshakeRoutes(const std::vector<std::array<uint8_t, 21>>& ids);
  // Worker: handles a packet as one nobody routes to the handshake side (it came back, or it was
  // held for a connection that arrived or ended).
  void handleReturned(const uint8_t* data, size_t len, const asio::ip::udp::endpoint& from,
                      const asio::ip::udp::endpoint& local);
  bool onHandshakeThread_ = false; // this is a worker's handshake side
  // Handshake side: its duplicate of the worker's socket, used for sends only. Not registered with
  // the event loop, which would otherwise wake the handshake thread for every packet the worker
  // receives.
  int sendFd_ = -1;
  // The descriptor sends go to (-1: none open).
  int txFd() {
    return onHandshakeThread_ ? sendFd_ : (sock_.is_open() ? sock_.native_handle() : -1);
  }
  bool returned_ = false; // worker: handling a packet the handshake side gave back
  std::vector<std::shared_ptr<Connection>> leaving_; // handshake side: established, to hand back
  std::vector<Packet> toHandshakeThread_; // worker: queued for the handshake side this turn
  struct Waiting {
    Packet p;
    CIDKey dcid;
    std::chrono::steady_clock::time_point at;
  };
  static constexpr size_t kWaitingMax = 64;
  static constexpr std::chrono::milliseconds kWaitFor{10};
  std::deque<Waiting> waiting_; // worker: see waitForArrival()
  // Worker: datagrams were received since the last receive batch, and when the last batch
  // that had any began; kCarrying after it, new handshakes may run here again.
  static constexpr std::chrono::milliseconds kCarrying{100};
  bool datagramSeen_ = false;
  bool carrying_ = false; // as of the current receive batch
  std::chrono::steady_clock::time_point datagramsAt_{};
  // Worker: the IDs that clients' first Initials were sent to, for connections passed to the
  // handshake side, so that a client's repeated Initial finds its handshake there. Oldest first;
  // kept for the handshake time-out, at most kPassedInitialsMax.
  static constexpr size_t kPassedInitialsMax = 16384;
  std::unordered_set<CIDKey, CIDHash> passedInitials_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, CIDKey>> passedInitialsOrder_;
  void rememberPassedInitial(const CIDKey& dcid);
  void forgetPassedInitials(std::chrono::steady_clock::time_point now);
};

} // namespace kestal::quic
