#pragma once

// The narrow views through which the hub and the connection handlers use QUIC connections and
// streams. The transport provides an adaptor; tests provide in-memory fakes.

#include "common/duration.h"
#include "common/error.h"
#include "relay/datagram.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kestal::relay {

namespace asio = boost::asio;

// ConnTLSState is what the handshake established about the agent.
struct ConnTLSState {
  bool HasPeerCertificate = false;
  std::string PeerCN;   // leaf subject Common Name
  std::string IssuerCN; // leaf issuer Common Name
  uint16_t Version = 0; // negotiated protocol number, 772 for TLS 1.3
};

// SendCompletion receives the outcome of one QUICConn::SendDatagram.
class SendCompletion {
public:
  // Called exactly once, on the connection's executor, possibly before SendDatagram returns.
  virtual void SendDone(Status result) noexcept = 0;

protected:
  ~SendCompletion() = default;
};

// QUICStream is one bidirectional stream. Operations run on the owning connection's executor.
// Asynchronous operations honour terminal cancellation of the awaiting coroutine.
class QUICStream {
public:
  virtual ~QUICStream() = default;

  // StreamID is the QUIC stream number.
  virtual int64_t StreamID() const = 0;
  // Read waits for at least one byte and returns how many were copied into buf (buf must not
  // be empty); 0 means the peer ended its sending direction. Fails once the stream or the
  // connection is reset or closed.
  virtual asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) = 0;
  // Write queues all of data (waiting for flow-control credit) and returns data.size(), or
  // fails.
  virtual asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> data) = 0;
  // Close ends the sending direction after the queued bytes; reading goes on.
  virtual Status Close() = 0;
  // Abort resets both directions; pending and later operations fail.
  virtual void Abort() = 0;
};

// QUICConn is one agent connection. Everything except RTT and RemoteAddr runs on the
// connection's executor (the data-plane thread); RTT and RemoteAddr may be called from any
// thread. Asynchronous operations honour terminal cancellation of the awaiting coroutine; after
// the connection has closed they fail at once.
class QUICConn {
public:
  virtual ~QUICConn() = default;

  // CloseWithError closes the connection with an application error code and reason text.
  virtual Status CloseWithError(uint64_t code, std::string_view reason) = 0;
  // OpenStreamSync opens a bidirectional stream towards the agent, waiting while the agent's
  // stream limit is reached.
  virtual asio::awaitable<Result<std::shared_ptr<QUICStream>>> OpenStreamSync() = 0;
  // RTT is the transport's current smoothed round-trip estimate.
  virtual Duration RTT() const = 0;
  // RemoteAddr is the agent's address as "ip:port" (IPv6 in brackets).
  virtual Result<std::string> RemoteAddr() const = 0;
  // SendDatagram hands one datagram to the transport; `done` learns whether it was sent. The
  // transport keeps `done` until it calls it and may call it before this function returns.
  // Every send is reported exactly once: sends still pending when the connection closes or
  // the transport object is destroyed are reported as failed.
  virtual void SendDatagram(Datagram payload, SendCompletion& done) = 0;

  // ReceiveDatagram waits for the next datagram the agent sends.
  virtual asio::awaitable<Result<Datagram>> ReceiveDatagram() = 0;
  // AcceptStream waits for the next stream the agent opens.
  virtual asio::awaitable<Result<std::shared_ptr<QUICStream>>> AcceptStream() = 0;
  virtual ConnTLSState TLSState() const = 0;
  // ClosedCleanly says, once the connection has closed, whether it ended the ordinary way: an
  // application close with code 0 from either side (an agent leaving, the relay's shutdown or
  // refusal) or the idle time-out.
  virtual bool ClosedCleanly() const { return false; }
  // GetExecutor is the data-plane executor that owns this connection.
  virtual asio::any_io_executor GetExecutor() const = 0;
};

} // namespace kestal::relay
