#include "quic/transport.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

namespace kestal::quic {

Transport::Transport(asio::any_io_executor ex, bool server, QUICConfig cfg,
                     std::shared_ptr<const TLSConfig> tls)
    : ex_(std::move(ex)), server_(server), cfg_(cfg), tls_(std::move(tls)), sock_(ex_),
      acceptReady_(ex_), rxBuf_(std::make_unique_for_overwrite<uint8_t[]>(kBatch * kSlot)),
      rx_(std::make_unique_for_overwrite<Batch>()), rxMsgs_(rx_->msgs), rxIov_(rx_->iov),
      rxAddr_(rx_->addr), txBuf_(std::make_unique_for_overwrite<uint8_t[]>(kBatch * kSlot)),
      tx_(std::make_unique_for_overwrite<Batch>()), txMsgs_(tx_->msgs), txIov_(tx_->iov),
      txAddr_(tx_->addr) {
  gnutls_rnd(GNUTLS_RND_RANDOM, secret_.data(), secret_.size());
  for (size_t i = 0; i < kBatch; ++i) {
    rxIov_[i] = {rxBuf_.get() + i * kSlot, kSlot};
    txIov_[i] = {txBuf_.get() + i * kSlot, 0};
  }
}

Transport::~Transport() {
  boost::system::error_code ec;
  sock_.close(ec);
}

Status Transport::Open(const asio::ip::udp::endpoint& local) {
  boost::system::error_code ec;
  sock_.open(local.protocol(), ec);
  if (!ec) {
    sock_.bind(local, ec);
  }
  if (ec) {
    sock_.close();
    return Fail(fmt::format("listen udp {}: {}",
                            local.address().to_string() + ":" + std::to_string(local.port()),
                            ec.message()));
  }
  sock_.non_blocking(true, ec);
  // Large socket buffers absorb bursts between two turns of the event loop.
  int size = 4 << 20;
  int fd = sock_.native_handle();
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size)) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  }
  local_ = sock_.local_endpoint(ec);
  std::memcpy(&localSa_, local_.data(), local_.size());
  localSaLen_ = static_cast<socklen_t>(local_.size());
  return {};
}

void Transport::Start() {
  asio::co_spawn(
      ex_, [self = shared_from_this()]() { return self->recvLoop(); }, asio::detached);
}

void Transport::Close() {
  if (closed_) {
    return;
  }
  closed_ = true;
  accepting_ = false;
  auto self = shared_from_this();
  std::vector<std::shared_ptr<Connection>> all;
  all.reserve(conns_.size());
  for (auto& [p, c] : conns_) {
    all.push_back(p->shared_from_this());
  }
  for (auto& c : all) {
    c->CloseWithError(0, "shutdown");
  }
  Flush();
  for (auto& c : all) {
    c->teardown();
  }
  acceptQ_.clear();
  acceptReady_.Notify();
  boost::system::error_code ec;
  sock_.close(ec);
}

void Transport::StopAccepting() {
  auto self = shared_from_this();
  accepting_ = false;
  auto queued = std::move(acceptQ_);
  acceptQ_.clear();
  for (auto& c : queued) {
    c->CloseWithError(0, "server closed");
  }
  acceptReady_.Notify();
  if (conns_.empty()) {
    closed_ = true;
    boost::system::error_code ec;
    sock_.close(ec);
  }
}

asio::awaitable<Result<std::shared_ptr<Connection>>> Transport::Accept() {
  auto self = shared_from_this();
  for (;;) {
    if (!acceptQ_.empty()) {
      auto c = std::move(acceptQ_.front());
      acceptQ_.pop_front();
      co_return c;
    }
    if (!accepting_ || closed_) {
      co_return Fail(Error::WithCause("quic: server closed", ErrConnectionClosed));
    }
    if (!co_await acceptReady_.Wait()) {
      co_return Fail(ErrCanceled);
    }
  }
}

Result<std::shared_ptr<Connection>> Transport::Connect(const asio::ip::udp::endpoint& remote) {
  std::shared_ptr<Connection> c(new Connection(shared_from_this(), false, cfg_, tls_, remote));
  // The caller owns a client connection: dropping it ends the connection (see ~Connection).
  conns_[c.get()] = nullptr;
  if (auto st = c->initClient(); !st) {
    c->teardown();
    return Fail(st.error());
  }
  c->scheduleWrite();
  return c;
}

void Transport::Register(const uint8_t* cid, size_t len, Connection* c) {
  auto key = CIDKey::From(cid, len);
  auto [it, inserted] = cids_.emplace(key, c);
  if (!inserted) {
    if (it->second == c) {
      return;
    }
    // A random 16-byte collision; the older owner keeps it.
    return;
  }
  c->cids_.push_back(key.bytes);
}

void Transport::Unregister(const uint8_t* cid, size_t len) {
  auto key = CIDKey::From(cid, len);
  auto it = cids_.find(key);
  if (it == cids_.end()) {
    return;
  }
  Connection* c = it->second;
  cids_.erase(it);
  std::erase(c->cids_, key.bytes);
}

void Transport::Remove(Connection* c) {
  auto self = shared_from_this();
  for (const auto& k : c->cids_) {
    cids_.erase(CIDKey{k});
  }
  c->cids_.clear();
  if (c->handshakeCounted_) {
    c->handshakeCounted_ = false;
    --handshaking_;
  }
  std::erase_if(waitingTx_, [c](const auto& p) { return p.get() == c; });
  // Pending-write lists hold the connection, which holds this transport: drop it from them.
  std::erase_if(dirty_, [c](const auto& p) { return p.get() == c; });
  c->writeQueued_ = false;
  conns_.erase(c);
  // A client transport exists for its one connection.
  if (!server_ && conns_.empty()) {
    closed_ = true;
    Flush(); // the connection's last packet (its close) must still leave
    boost::system::error_code ec;
    sock_.close(ec);
  }
  if (server_ && !accepting_ && conns_.empty()) {
    closed_ = true;
    Flush();
    boost::system::error_code ec;
    sock_.close(ec);
  }
}

void Transport::MarkDirty(Connection* c) {
  if (c->writeQueued_) {
    return;
  }
  c->writeQueued_ = true;
  dirty_.push_back(c->shared_from_this());
  if (!inReceive_ && !flushPosted_) {
    flushPosted_ = true;
    asio::post(ex_, [self = shared_from_this()] { self->flushDirty(); });
  }
}

void Transport::flushDirty() {
  flushPosted_ = false;
  while (!dirty_.empty()) {
    auto list = std::move(dirty_);
    dirty_.clear();
    for (auto& c : list) {
      c->writeQueued_ = false;
      c->writeOut();
    }
    if (txBlocked_) {
      break;
    }
    // A connection that used its whole batch asked for another turn; give the loop a chance
    // to read first.
    if (!dirty_.empty()) {
      if (!flushPosted_) {
        flushPosted_ = true;
        asio::post(ex_, [self = shared_from_this()] { self->flushDirty(); });
      }
      break;
    }
  }
  Flush();
}

void Transport::OnHandshakeCompleted(Connection* c) {
  if (c->handshakeCounted_) {
    c->handshakeCounted_ = false;
    --handshaking_;
  }
  if (!accepting_ || closed_ || acceptQ_.size() >= cfg_.acceptQueue) {
    stats_.droppedBusy.fetch_add(1, std::memory_order_relaxed);
    c->CloseWithError(0, "server busy");
    return;
  }
  acceptQ_.push_back(c->shared_from_this());
  acceptReady_.Notify();
}

void Transport::OnHandshakeEnded(Connection* c) {
  if (c->handshakeCounted_) {
    c->handshakeCounted_ = false;
    --handshaking_;
  }
}

uint8_t* Transport::Reserve() {
  if (closed_ && !sock_.is_open()) {
    return nullptr;
  }
  if (txCount_ == kBatch) {
    Flush();
    if (txCount_ == kBatch) {
      return nullptr;
    }
  }
  return txBuf_.get() + txCount_ * kSlot;
}

void Transport::Commit(size_t len, const sockaddr* to, socklen_t tolen) {
  mmsghdr& m = txMsgs_[txCount_];
  std::memcpy(&txAddr_[txCount_], to, tolen);
  txIov_[txCount_].iov_len = len;
  m.msg_hdr = {};
  m.msg_hdr.msg_name = &txAddr_[txCount_];
  m.msg_hdr.msg_namelen = tolen;
  m.msg_hdr.msg_iov = &txIov_[txCount_];
  m.msg_hdr.msg_iovlen = 1;
  ++txCount_;
  if (txCount_ == kBatch && !txBlocked_) {
    Flush();
  }
  if (!inReceive_ && !flushPosted_) {
    flushPosted_ = true;
    asio::post(ex_, [self = shared_from_this()] { self->flushDirty(); });
  }
}

void Transport::SendNow(const uint8_t* data, size_t len, const asio::ip::udp::endpoint& to) {
  uint8_t* buf = Reserve();
  if (buf == nullptr || len > kSlot) {
    return; // the socket is saturated; the peer retransmits and gets another chance
  }
  std::memcpy(buf, data, len);
  Commit(len, to.data(), static_cast<socklen_t>(to.size()));
}

void Transport::WaitTx(Connection* c) {
  waitingTx_.push_back(c->shared_from_this());
}

void Transport::Flush() {
  if (!sock_.is_open()) {
    txCount_ = txSent_ = 0;
    return;
  }
  const int fd = sock_.native_handle();
  while (txSent_ < txCount_) {
    int n =
        ::sendmmsg(fd, &txMsgs_[txSent_], static_cast<unsigned>(txCount_ - txSent_), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
        if (!txBlocked_) {
          txBlocked_ = true;
          asio::co_spawn(
              ex_, [self = shared_from_this()]() { return self->waitWritable(); }, asio::detached);
        }
        return;
      }
      // This one packet cannot be sent (for example an unreachable address); QUIC treats it
      // as lost.
      stats_.sendErrors.fetch_add(1, std::memory_order_relaxed);
      ++txSent_;
      continue;
    }
    stats_.packetsOut.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    txSent_ += static_cast<size_t>(n);
  }
  txCount_ = txSent_ = 0;
}

asio::awaitable<void> Transport::waitWritable() {
  auto self = shared_from_this();
  boost::system::error_code ec;
  co_await sock_.async_wait(asio::ip::udp::socket::wait_write,
                            asio::redirect_error(asio::use_awaitable, ec));
  txBlocked_ = false;
  if (ec) {
    txCount_ = txSent_ = 0;
    co_return;
  }
  // Slide unsent packets to the front so that the batch has room again.
  if (txSent_ > 0) {
    size_t left = txCount_ - txSent_;
    for (size_t i = 0; i < left; ++i) {
      std::memcpy(txBuf_.get() + i * kSlot, txBuf_.get() + (txSent_ + i) * kSlot,
                  txIov_[txSent_ + i].iov_len);
      txAddr_[i] = txAddr_[txSent_ + i];
      txIov_[i].iov_len = txIov_[txSent_ + i].iov_len;
      txMsgs_[i].msg_hdr.msg_namelen = txMsgs_[txSent_ + i].msg_hdr.msg_namelen;
      txMsgs_[i].msg_hdr.msg_name = &txAddr_[i];
      txMsgs_[i].msg_hdr.msg_iov = &txIov_[i];
      txMsgs_[i].msg_hdr.msg_iovlen = 1;
    }
    txCount_ = left;
    txSent_ = 0;
  }
  Flush();
  if (txBlocked_) {
    co_return;
  }
  auto waiting = std::move(waitingTx_);
  waitingTx_.clear();
  for (auto& c : waiting) {
    MarkDirty(c.get());
  }
}

asio::awaitable<void> Transport::recvLoop() {
  auto self = shared_from_this();
  const int fd = sock_.native_handle();
  while (sock_.is_open()) {
    boost::system::error_code ec;
    co_await sock_.async_wait(asio::ip::udp::socket::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !sock_.is_open()) {
      break;
    }
    for (int round = 0; round < 8 && sock_.is_open(); ++round) {
      for (size_t i = 0; i < kBatch; ++i) {
        auto& h = rxMsgs_[i].msg_hdr;
        h = {};
        h.msg_name = &rxAddr_[i];
        h.msg_namelen = sizeof(sockaddr_storage);
        h.msg_iov = &rxIov_[i];
        h.msg_iovlen = 1;
        rxMsgs_[i].msg_len = 0;
      }
      int n = ::recvmmsg(fd, rxMsgs_.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) {
        break;
      }
      inReceive_ = true;
      for (int i = 0; i < n; ++i) {
        const auto& h = rxMsgs_[i].msg_hdr;
        stats_.packetsIn.fetch_add(1, std::memory_order_relaxed);
        if ((h.msg_flags & MSG_TRUNC) != 0) {
          stats_.droppedTruncated.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        asio::ip::udp::endpoint from;
        if (h.msg_namelen > from.capacity()) {
          continue;
        }
        std::memcpy(from.data(), h.msg_name, h.msg_namelen);
        from.resize(h.msg_namelen);
        onDatagram(rxBuf_.get() + static_cast<size_t>(i) * kSlot, rxMsgs_[i].msg_len, from);
      }
      inReceive_ = false;
      flushDirty();
      if (static_cast<size_t>(n) < kBatch) {
        break;
      }
    }
  }
}

void Transport::onDatagram(const uint8_t* data, size_t len, const asio::ip::udp::endpoint& from) {
  if (len == 0) {
    // ngtcp2 asserts on empty input; an empty UDP datagram is never QUIC.
    stats_.droppedMalformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kSCIDLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (server_ && accepting_) {
      sendVersionNegotiation(vc, from);
    }
    return;
  }
  if (rv != 0) {
    stats_.droppedMalformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto it = cids_.find(CIDKey::From(vc.dcid, vc.dcidlen));
  if (it != cids_.end()) {
    it->second->onPacket(data, len, from);
    return;
  }
  if (!server_ || !accepting_ || closed_) {
    stats_.droppedUnknown.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) {
    stats_.droppedUnknown.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (handshaking_ >= cfg_.maxHandshakes) {
    stats_.droppedBusy.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::shared_ptr<const TLSConfig> tls = tls_;
  if (tls_->perHandshake) {
    auto fresh = tls_->perHandshake();
    if (!fresh || !*fresh) {
      // The settings for this handshake could not be built (for example a broken certificate
      // file); refuse this client without touching other connections.
      stats_.handshakeRefused.fetch_add(1, std::memory_order_relaxed);
      std::array<uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
      static constexpr std::string_view kReason = "tls configuration unavailable";
      auto n = ngtcp2_crypto_write_connection_close(
          buf.data(), buf.size(), hd.version, &hd.scid, &hd.dcid, NGTCP2_CONNECTION_REFUSED,
          reinterpret_cast<const uint8_t*>(kReason.data()), kReason.size());
      if (n > 0) {
        SendNow(buf.data(), static_cast<size_t>(n), from);
      }
      return;
    }
    tls = *fresh;
  }
  std::shared_ptr<Connection> c(new Connection(shared_from_this(), true, cfg_, tls, from));
  conns_[c.get()] = c;
  c->handshakeCounted_ = true;
  ++handshaking_;
  if (auto st = c->initServer(hd, hd.version); !st) {
    c->teardown();
    return;
  }
  c->onPacket(data, len, from);
}

void Transport::sendVersionNegotiation(const ngtcp2_version_cid& vc,
                                       const asio::ip::udp::endpoint& to) {
  stats_.versionNegotiations.fetch_add(1, std::memory_order_relaxed);
  std::array<uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
  // A reserved version first keeps clients from relying on the list's order.
  uint32_t reserved = 0;
  gnutls_rnd(GNUTLS_RND_NONCE, &reserved, sizeof(reserved));
  reserved = (reserved & 0xf0f0f0f0u) | 0x0a0a0a0au;
  std::array<uint32_t, 2> sv{reserved, NGTCP2_PROTO_VER_V1};
  uint8_t unused = 0;
  gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
  auto n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid, vc.scidlen,
                                                vc.dcid, vc.dcidlen, sv.data(), sv.size());
  if (n > 0) {
    SendNow(buf.data(), static_cast<size_t>(n), to);
  }
}

} // namespace kestal::quic
