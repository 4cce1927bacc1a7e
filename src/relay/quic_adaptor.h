#pragma once

// The hub's views (QUICConn, QUICStream) over the QUIC transport's connections and streams.

#include "relay/datagram.h"
#include "relay/quic_view.h"
#include "relay/remote_stream.h"

#include <memory>
#include <optional>

namespace kestal::quic {
class Connection;
class Stream;
struct CloseInfo;
} // namespace kestal::quic

namespace kestal::relay {

// quicStreamAdaptor forwards every operation to one transport stream.
class quicStreamAdaptor final : public QUICStream {
public:
  explicit quicStreamAdaptor(std::shared_ptr<quic::Stream> stream) : stream_(std::move(stream)) {}

  int64_t StreamID() const override;
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> data) override;
  Status Close() override;
  void Abort() override;

  const std::shared_ptr<quic::Stream>& Transport() const { return stream_; }

private:
  std::shared_ptr<quic::Stream> stream_;
};

// quicConnAdaptor forwards every operation to one transport connection. RTT is the transport's
// smoothed estimate, so latency figures reflect the agent's real path. A received datagram is
// copied once, by the transport into a pooled block (from the pool of the worker running the
// connection), and ReceiveDatagram hands that block on.
class quicConnAdaptor final : public QUICConn {
public:
  explicit quicConnAdaptor(std::shared_ptr<quic::Connection> conn);
  // The connection is released on its own worker, after the turn that dropped it: the last
  // reference may be dropped on another (a sender's cached route, a FORWARD from another
  // worker) or inside one of the connection's own callbacks, and tearing a connection down
  // touches its transport.
  ~quicConnAdaptor() override = default;

  Status CloseWithError(uint64_t code, std::string_view reason) override;
  asio::awaitable<Result<std::shared_ptr<QUICStream>>> OpenStreamSync() override;
  Duration RTT() const override;
  Result<std::string> RemoteAddr() const override;
  void SendDatagram(Datagram payload, SendCompletion& done) override;
  asio::awaitable<Result<Datagram>> ReceiveDatagram() override;
  asio::awaitable<Result<std::shared_ptr<QUICStream>>> AcceptStream() override;
  ConnTLSState TLSState() const override;
  bool ClosedCleanly() const override;
  asio::any_io_executor GetExecutor() const override;

  const std::shared_ptr<quic::Connection>& Transport() const { return conn_.shared(); }

private:
  HomePtr<quic::Connection> conn_;
};

// ClosedCleanly is the rule of QUICConn::ClosedCleanly applied to how a transport connection
// ended (nullopt: not closed).
bool ClosedCleanly(const std::optional<quic::CloseInfo>& info);

// WrapConn returns the hub's view of conn, or nullptr for an absent connection.
std::shared_ptr<QUICConn> WrapConn(std::shared_ptr<quic::Connection> conn);

} // namespace kestal::relay
