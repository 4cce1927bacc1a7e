#include "relay/quic_adaptor.h"

#include "quic/connection.h"

namespace kestal::relay {

int64_t quicStreamAdaptor::StreamID() const {
  return stream_->ID();
}

asio::awaitable<Result<size_t>> quicStreamAdaptor::Read(std::span<uint8_t> buf) {
  co_return co_await stream_->Read(buf);
}

asio::awaitable<Result<size_t>> quicStreamAdaptor::Write(std::span<const uint8_t> data) {
  co_return co_await stream_->Write(data);
}

Status quicStreamAdaptor::Close() {
  return stream_->Close();
}

void quicStreamAdaptor::Abort() {
  stream_->Reset(0);
}

quicConnAdaptor::quicConnAdaptor(std::shared_ptr<quic::Connection> conn)
    : conn_(conn, conn->GetExecutor()) {}

Status quicConnAdaptor::CloseWithError(uint64_t code, std::string_view reason) {
  conn_->CloseWithError(code, reason);
  return {};
}

asio::awaitable<Result<std::shared_ptr<QUICStream>>> quicConnAdaptor::OpenStreamSync() {
  auto s = co_await conn_->OpenStream();
  if (!s) {
    co_return std::unexpected(s.error());
  }
  co_return std::make_shared<quicStreamAdaptor>(std::move(*s));
}

Duration quicConnAdaptor::RTT() const {
  return conn_->RTT();
}

Result<std::string> quicConnAdaptor::RemoteAddr() const {
  return conn_->RemoteAddr();
}

void quicConnAdaptor::SendDatagram(Datagram payload, SendCompletion& done) {
  // The transport copies the bytes during the call (or queues its own copy), so the payload
  // block can go back to its pool as soon as this returns. One pointer fits the callback's
  // inline storage: no allocation per datagram.
  conn_->SendDatagram(payload.Bytes(), [d = &done](Status st) { d->SendDone(std::move(st)); });
}

asio::awaitable<Result<Datagram>> quicConnAdaptor::ReceiveDatagram() {
  co_return co_await conn_->ReceivePooledDatagram();
}

asio::awaitable<Result<std::shared_ptr<QUICStream>>> quicConnAdaptor::AcceptStream() {
  auto s = co_await conn_->AcceptStream();
  if (!s) {
    co_return std::unexpected(s.error());
  }
  co_return std::make_shared<quicStreamAdaptor>(std::move(*s));
}

ConnTLSState quicConnAdaptor::TLSState() const {
  const auto& facts = conn_->Peer();
  ConnTLSState st;
  st.HasPeerCertificate = facts.hasCert;
  st.PeerCN = facts.subjectCN;
  st.IssuerCN = facts.issuerCN;
  st.Version = facts.tlsVersion;
  return st;
}

bool quicConnAdaptor::ClosedCleanly() const {
  return relay::ClosedCleanly(conn_->CloseReason());
}

bool ClosedCleanly(const std::optional<quic::CloseInfo>& info) {
  if (!info) {
    return false;
  }
  using Kind = quic::CloseInfo::Kind;
  return info->kind == Kind::kIdleTimeout || (info->kind == Kind::kApplication && info->code == 0);
}

asio::any_io_executor quicConnAdaptor::GetExecutor() const {
  return conn_->GetExecutor();
}

std::shared_ptr<QUICConn> WrapConn(std::shared_ptr<quic::Connection> conn) {
  if (!conn) {
    return nullptr;
  }
  return std::make_shared<quicConnAdaptor>(std::move(conn));
}

} // namespace kestal::relay
