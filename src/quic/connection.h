#pragma once

// A QUIC connection and its bidirectional streams, driven by one Asio executor (the data plane).
//
// Threading: every member function must be called on the connection's executor, except the
// ones marked "any thread". Awaitable operations honour per-operation cancellation (for example
// `co_await (conn->OpenStream() || timer.async_wait(use_awaitable))`) and then fail with
// ErrCanceled. After the connection has closed every operation fails with the close error.

#include "common/datagram.h"
#include "common/error.h"
#include "quic/config.h"
#include "quic/notifier.h"
#include "quic/stream.h"
#include "quic/stream_budget.h"
#include "quic/tls.h"
#include "quic/tls_session.h"

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/container/deque.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

struct ngtcp2_conn;

namespace kestal::quic {

namespace asio = boost::asio;

class Transport;
class Connection;

// ngtcp2's clock (nanoseconds of the steady clock), for connections and for the transport's
// Retry tokens alike.
uint64_t NowTs();

// Errors compared by identity.
inline const Error ErrCanceled{"operation canceled"};
inline const Error ErrConnectionClosed{"connection closed"};
inline const Error ErrDatagramTooLarge{"datagram too large"};
inline const Error ErrDatagramsDisabled{"datagrams not supported by peer"};
inline const Error ErrStreamReset{"stream reset by peer"};
inline const Error ErrStreamClosed{"stream closed"};
inline const Error ErrTimeout{"timeout: no recent network activity"};
inline const Error ErrHandshakeTimeout{"timeout: handshake did not complete in time"};
inline const Error ErrStatelessReset{"connection reset by peer (stateless reset)"};

// CloseInfo says how a connection ended.
struct CloseInfo {
  // kStatelessReset: the peer no longer knew the connection (it answered with a reset).
  enum class Kind {
    kApplication,
    kTransport,
    kIdleTimeout,
    kHandshakeTimeout,
    kLocal,
    kStatelessReset
  };
  Kind kind = Kind::kLocal;
  bool remote = false; // the peer closed (CONNECTION_CLOSE received)
  uint64_t code = 0;   // application or transport error code
  std::string reason;
};

// Connection is one QUIC connection (server or client side).
class Connection : public std::enable_shared_from_this<Connection> {
public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const asio::any_io_executor& GetExecutor() const { return ex_; }

  // ReceiveDatagram waits for the next datagram from the peer.
  asio::awaitable<Result<Bytes>> ReceiveDatagram();
  // ReceivePooledDatagram waits for the next datagram and hands over the block the transport
  // received it into: its bytes are not copied again.
  asio::awaitable<Result<Datagram>> ReceivePooledDatagram();
  // SetDatagramPool makes received datagrams take their blocks from pool (by default, from the
  // pool of the thread that runs the executor). Datagrams already received keep theirs.
  void SetDatagramPool(std::shared_ptr<DatagramPool> pool) {
    rxPool_ = std::move(pool);
    rxPoolSet_ = rxPool_ != nullptr;
  }
  // SendDatagram completes once the datagram went into a packet. Fails with
  // ErrDatagramTooLarge when it can never fit the path (counted in DatagramsDropped), with
  // ErrDatagramsDisabled when the peer does not accept datagrams, or with the close error.
  asio::awaitable<Status> SendDatagram(std::span<const uint8_t> data);
  // SendDatagram without a coroutine: `done` is called exactly once on the executor with the
  // outcome, possibly before this returns. `data` only needs to stay valid during the call.
  void SendDatagram(std::span<const uint8_t> data, std::function<void(Status)> done);
  // ReceiveDatagramTo waits for the next datagram and hands its bytes to `sink` (called before
  // it returns); the block then goes back to its pool, so no allocation happens per datagram.
  template <typename Sink> asio::awaitable<Status> ReceiveDatagramTo(Sink sink) {
    auto d = co_await ReceivePooledDatagram();
    if (!d) {
      co_return Fail(d.error());
    }
    sink(d->Bytes());
    co_return Status{};
  }
  // Largest datagram payload that fits a packet on the current path right now.
  size_t MaxDatagramSize() const;
  // The connection ID this side currently sends to: on a client, one the server chose (a
  // relay with several workers leads it with the serving worker's index). Empty while
  // there is none.
  std::vector<uint8_t> DestinationConnectionID() const;

  // AcceptStream waits for the next stream the peer opens.
  asio::awaitable<Result<std::shared_ptr<Stream>>> AcceptStream();
  // OpenStream opens a bidirectional stream, waiting while the peer's stream limit is reached.
  asio::awaitable<Result<std::shared_ptr<Stream>>> OpenStream();

  // CloseWithError closes the connection with an application error code and reason; the peer
  // sees both. Idempotent (the first close wins).
  void CloseWithError(uint64_t code, std::string_view reason);
  // Client: waits until the server confirmed the handshake (it accepted our certificate).
  asio::awaitable<Status> HandshakeConfirmed();
  // Done waits until the connection has closed (for any reason) and returns the close error.
  asio::awaitable<Error> Done();
  bool IsClosed() const { return state_ >= State::kClosing; }
  // Why the connection closed; empty while it is open.
  std::optional<CloseInfo> CloseReason() const { return closeInfo_; }
  std::optional<Error> CloseError() const { return closeErr_; }

  // Smoothed RTT measured by the transport (any thread).
  std::chrono::nanoseconds RTT() const { return std::chrono::nanoseconds(rttNs_.load()); }
  // Remote address as "ip:port" ("[v6]:port" for IPv6) (any thread; fixed at creation).
  const std::string& RemoteAddr() const { return remoteText_; }
  const asio::ip::udp::endpoint& RemoteEndpoint() const { return remote_; }
  // Local address of the connection's path (any thread; fixed at creation). A server
  // listening on a wildcard address reports the address the client sent to.
  const asio::ip::udp::endpoint& LocalEndpoint() const { return local_; }
  // Handshake facts (any thread once the connection was handed out).
  const PeerFacts& Peer() const { return tlsCtx_.facts; }
  const std::string& PeerCertCN() const { return tlsCtx_.facts.subjectCN; }
  const std::string& PeerIssuerCN() const { return tlsCtx_.facts.issuerCN; }
  uint16_t TLSVersion() const { return tlsCtx_.facts.tlsVersion; }

  // Counters (any thread).
  uint64_t DatagramsDropped() const { return dgramDropped_.load(); } // too large to ever fit
  uint64_t DatagramsReceiveDropped() const { return dgramRxDropped_.load(); } // queue full

  // The transport's hold on its connections (src/quic only): see below.
  class Driver;

private:
  friend class Stream;
  enum class State { kHandshaking, kEstablished, kClosing, kDraining, kClosed };

  Connection(std::shared_ptr<Transport> transport, bool server, const QUICConfig& cfg,
             std::shared_ptr<const TLSConfig> tls, const asio::ip::udp::endpoint& remote,
             const asio::ip::udp::endpoint& local);

  // Moves a server connection whose handshake ran on another transport (the handshake
  // thread's) to `t`, on t's executor. Nobody may wait on the connection yet: it has not been
  // handed out.
  void rebind(std::shared_ptr<Transport> t);

  // Set-up (returns an error when the connection cannot be created).
  // `retryODCID`: the client's first destination ID, from the Retry token it returned.
  Status initServer(const struct ngtcp2_pkt_hd& hd, uint32_t version,
                    const struct ngtcp2_cid* retryODCID = nullptr);
  Status initClient();

  // Packet path, called by the transport.
  void onPacket(const uint8_t* data, size_t len, const asio::ip::udp::endpoint& from,
                const asio::ip::udp::endpoint& local);
  void writeOut();
  void scheduleWrite();
  // Sets the connection's deadline after a write that ran at library time `writeTs`.
  void armTimer(uint64_t writeTs);
  // Whether the write a received packet asks for waits for the connection's next ACK tick
  // (see kAckTick in connection.cpp).
  bool holdWrite(uint64_t ts);
  // Whether a datagram of `len` bytes, larger than the path carries now, may wait for path MTU
  // discovery to raise it (see kPathGrowWait in connection.cpp).
  bool pathMayGrowTo(size_t len, uint64_t ts) const;
  void onTimer();
  bool datagramFitsWindow(size_t len, uint64_t ts) const;

  // Closing.
  void closeLocal(const Error& err, CloseInfo info, bool sendClose, uint64_t appCode,
                  bool application, std::string_view reason);
  void enterDraining(const Error& err, CloseInfo info);
  void finishClose(const Error& err, CloseInfo info, State next);
  void failFromLib(int rv);
  void resendClose();
  void teardown();
  Error closedError() const;

  // Stream helpers.
  void queueSend(Stream* s);
  // Server: joins the budget of the peer's identity once the handshake named it.
  Status attachBudget();
  // Gives the peer credit for n bytes consumed on s (null: dropped unread, and only the
  // connection's window counts). `read`: consumed by a reader, which may grow the window.
  void creditConsumed(Stream* s, uint64_t n, bool read);
  // The connection credit for n consumed bytes under the peer's budget: n, less what shrinks
  // the window while the budget is exceeded, plus what the window grows by.
  uint64_t budgetedCredit(uint64_t n, bool read);
  void leaveBudget();
  std::shared_ptr<Stream> streamFor(int64_t id);
  void updateRTT();
  void updatePacing(uint64_t ts, size_t bytes);

  // ngtcp2 callback bodies.
  friend struct Callbacks;

  asio::any_io_executor ex_;
  std::shared_ptr<Transport> transport_;
  const bool server_;
  QUICConfig cfg_;
  State state_ = State::kHandshaking;
  struct ConnDelete {
    void operator()(ngtcp2_conn* c) const noexcept;
  };
  std::unique_ptr<ngtcp2_conn, ConnDelete> conn_; // freed by teardown()
  SessionContext tlsCtx_;
  TLSSession tls_;
  asio::ip::udp::endpoint remote_;
  std::string remoteText_;
  // Local address of the connection's path: where the peer's first packet arrived (a server
  // on a wildcard address answers from it), or the socket's bound address.
  asio::ip::udp::endpoint local_;

  // End of the closing or draining period.
  std::chrono::steady_clock::time_point closeDeadline_ =
      std::chrono::steady_clock::time_point::max();
  // A write held by holdWrite: when it is due (ngtcp2 time; 0: none held) and the packets
  // received meanwhile.
  uint64_t ackHold_ = 0;
  uint32_t heldPackets_ = 0;
  uint64_t unpacedBytes_ = 0;             // sent since pacing was last charged
  uint64_t startTs_ = 0;                  // ngtcp2 timestamp of the connection's creation
  std::array<uint16_t, 4> pmtudProbes_{}; // sizes path MTU discovery tries (ngtcp2 holds them)
  bool handshakeDone_ = false;            // handshake completed (TLS)
  bool handshakeConfirmed_ = false;       // client: the server accepted us (HANDSHAKE_DONE)
  bool announced_ = false;                // server: handed to the listener
  bool statelessReset_ = false;           // the peer answered with a stateless reset
  // Server: the ID the client's first Initial was sent to; routed only until the handshake is
  // confirmed (the client uses our IDs from then on). Empty once retired.
  std::optional<std::array<uint8_t, 21>> initialDCID_;

  // The queues are boost deques: std::deque allocates 576 bytes on construction, and most
  // connections leave most of these queues empty for their whole life.
  boost::container::deque<Datagram> rxDgrams_; // at most cfg_.datagramReceiveQueue
  std::shared_ptr<DatagramPool> rxPool_;       // taken on the first datagram unless set
  bool rxPoolSet_ = false;                     // rxPool_ came from SetDatagramPool
  struct TxDgram {
    Bytes data;
    uint64_t seq;
    std::function<void(Status)> done; // callback senders; coroutine senders wait on seq
  };
  void completeSends();
  Status trySendNow(std::span<const uint8_t> data, bool& accepted);
  std::vector<std::pair<std::function<void(Status)>, Status>> completions_;
  boost::container::deque<TxDgram> txDgrams_;
  uint64_t txSeqNext_ = 0; // sequence of the next queued datagram
  uint64_t txSeqDone_ = 0; // every datagram below this went into a packet or was dropped

  std::unordered_map<int64_t, std::shared_ptr<Stream>> streams_;
  // Bytes written on all streams and not yet acknowledged (bounded by connectionSendBuffer,
  // plus a block per stream), and the writes waiting for that budget to shrink.
  uint64_t streamsUnacked_ = 0;
  int budgetWaiters_ = 0;
  // Server: the budget of the peer's identity (null without one) and this connection's share
  // of it: the receive window (credit beyond what was consumed), and the bytes consumed since
  // the window was last considered for growth, from rxMarkTs_ on.
  std::shared_ptr<PeerBudget> peerBudget_;
  uint64_t rxWindow_ = 0;
  uint64_t rxSinceMark_ = 0;
  uint64_t rxMarkTs_ = 0;
  boost::container::deque<std::shared_ptr<Stream>> acceptQ_;
  // Streams with bytes or a FIN to send (each at most once).
  boost::container::deque<Stream*> sendQ_;

  std::optional<Error> closeErr_;
  std::optional<CloseInfo> closeInfo_;
  std::vector<uint8_t> closePkt_; // CONNECTION_CLOSE re-sent while closing
  // The path in use when the connection closed (the peer may have migrated since the start);
  // closePkt_ goes there.
  asio::ip::udp::endpoint closeRemote_;
  asio::ip::udp::endpoint closeLocal_;
  int closeResends_ = 0;

  std::atomic<int64_t> rttNs_{0};
  std::atomic<uint64_t> dgramDropped_{0};
  std::atomic<uint64_t> dgramRxDropped_{0};

  Notifier dgramRx_;
  Notifier dgramTx_;
  Notifier accept_;
  Notifier openable_;
  Notifier established_;
  Notifier done_;
};

// What the transport that runs a connection does to it: create it, feed it packets, write it
// out, wake it at its deadline, tear it down and move it to another transport. Only the
// transport uses it; the rest of the connection stays private.
class Connection::Driver {
public:
  static std::shared_ptr<Connection> New(std::shared_ptr<Transport> t, bool server,
                                         const QUICConfig& cfg,
                                         std::shared_ptr<const TLSConfig> tls,
                                         const asio::ip::udp::endpoint& remote,
                                         const asio::ip::udp::endpoint& local) {
    return std::shared_ptr<Connection>(
        new Connection(std::move(t), server, cfg, std::move(tls), remote, local));
  }
  static Status InitServer(Connection& c, const struct ngtcp2_pkt_hd& hd, uint32_t version,
                           const struct ngtcp2_cid* retryODCID) {
    return c.initServer(hd, version, retryODCID);
  }
  static Status InitClient(Connection& c) { return c.initClient(); }
  static bool Handshaking(const Connection& c) { return c.state_ == State::kHandshaking; }
  static void OnPacket(Connection& c, const uint8_t* data, size_t len,
                       const asio::ip::udp::endpoint& from, const asio::ip::udp::endpoint& local) {
    c.onPacket(data, len, from, local);
  }
  static void WriteOut(Connection& c) { c.writeOut(); }
  static void ScheduleWrite(Connection& c) { c.scheduleWrite(); }
  static void OnTimer(Connection& c) { c.onTimer(); }
  static void Teardown(Connection& c) { c.teardown(); }
  // Whether `t` runs the connection (it may have moved, or be on its way).
  static bool RunsOn(const Connection& c, const Transport* t) { return c.transport_.get() == t; }
  // On its way to another transport: nobody may reach the old one through it.
  static void Detach(Connection& c) { c.transport_.reset(); }
  static void Rebind(Connection& c, std::shared_ptr<Transport> t) { c.rebind(std::move(t)); }
};

} // namespace kestal::quic
