#include "quic/connection.h"

#include "quic/transport.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstring>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

namespace kestal::quic {
uint64_t NowTs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

namespace {

using Clock = std::chrono::steady_clock;

ngtcp2_tstamp nowTs() {
  return NowTs();
}

Clock::time_point toTimePoint(ngtcp2_tstamp ts) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

void randomBytes(uint8_t* dest, size_t len) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0) {
    // gnutls_rnd only fails when the system random source is broken.
    std::abort();
  }
}

std::string endpointText(const asio::ip::udp::endpoint& ep) {
  if (ep.address().is_v6()) {
    return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  }
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::string reasonText(const ngtcp2_ccerr& ccerr) {
  if (ccerr.reason == nullptr || ccerr.reasonlen == 0) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
}

// Largest DATAGRAM frame overhead around the payload in a short-header packet: first byte,
// destination connection ID (at most 20), packet number (at most 4), AEAD tag (16), frame type
// (1) and length (2 for payloads below 16 KiB).
constexpr size_t kDatagramOverhead = 1 + 20 + 4 + 16 + 1 + 2;

// Fresh random connection IDs that hit an existing route are drawn again; a repeated hit means
// a broken random source, and the connection (or the ID) is refused.
constexpr int kCIDAttempts = 8;

asio::ip::udp::endpoint toEndpoint(const ngtcp2_addr& a) {
  asio::ip::udp::endpoint ep;
  if (a.addr != nullptr && a.addrlen > 0 && a.addrlen <= ep.capacity()) {
    std::memcpy(ep.data(), a.addr, a.addrlen);
    ep.resize(a.addrlen);
  }
  return ep;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// ngtcp2 callbacks. They only record state and notify waiters; coroutines resume later on the
// executor, so nothing re-enters ngtcp2 from inside a callback.

struct Callbacks {
  static Connection* C(void* ud) { return static_cast<Connection*>(ud); }

  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Connection*>(ref->user_data)->conn_.get();
  }

  static int handshakeCompleted(ngtcp2_conn*, void* ud) noexcept {
    Connection* c = C(ud);
    c->handshakeDone_ = true;
    c->tls_.CollectFacts(&c->tlsCtx_);
    if (c->server_) {
      c->state_ = Connection::State::kEstablished;
      if (!c->attachBudget()) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
    }
    return 0;
  }

  static int handshakeConfirmed(ngtcp2_conn*, void* ud) noexcept {
    Connection* c = C(ud);
    c->handshakeConfirmed_ = true;
    if (c->state_ == Connection::State::kHandshaking) {
      c->state_ = Connection::State::kEstablished;
    }
    c->established_.Notify();
    c->openable_.Notify();
    return 0;
  }

  static int recvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                            size_t len, void* ud, void*) noexcept {
    auto s = C(ud)->streamFor(id);
    if (s) {
      s->onData(data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    }
    return 0;
  }

  static int ackedStreamDataOffset(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t datalen,
                                   void* ud, void*) noexcept {
    auto s = C(ud)->streamFor(id);
    if (s) {
      s->onAcked(offset + datalen);
    }
    return 0;
  }

  static int streamOpen(ngtcp2_conn*, int64_t id, void* ud) noexcept {
    Connection* c = C(ud);
    if (!ngtcp2_is_bidi_stream(id)) {
      return 0; // we never allow unidirectional streams
    }
    try {
      auto s = std::make_shared<Stream>(c->shared_from_this(), id);
      c->streams_.emplace(id, s);
      c->acceptQ_.push_back(std::move(s));
    } catch (...) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c->accept_.Notify();
    return 0;
  }

  static int streamClose(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* ud,
                         void*) noexcept {
    Connection* c = C(ud);
    auto it = c->streams_.find(id);
    if (it != c->streams_.end()) {
      auto s = it->second;
      c->streams_.erase(it);
      if (s->inSendQueue_) {
        c->sendQ_.erase(std::remove(c->sendQ_.begin(), c->sendQ_.end(), s.get()), c->sendQ_.end());
        s->inSendQueue_ = false;
      }
      s->onClosed();
    }
    if (!ngtcp2_conn_is_local_stream(conn, id) && ngtcp2_is_bidi_stream(id)) {
      // Let the peer open another stream in place of this one.
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    }
    return 0;
  }

  static int streamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud,
                         void*) noexcept {
    if (auto s = C(ud)->streamFor(id)) {
      s->onReset(code);
    }
    return 0;
  }

  static int streamStopSending(ngtcp2_conn*, int64_t id, uint64_t code, void* ud, void*) noexcept {
    if (auto s = C(ud)->streamFor(id)) {
      s->onStopSending(code);
    }
    return 0;
  }

  static int extendMaxLocalStreamsBidi(ngtcp2_conn*, uint64_t, void* ud) noexcept {
    C(ud)->openable_.Notify();
    return 0;
  }

  static int extendMaxStreamData(ngtcp2_conn*, int64_t, uint64_t, void* ud, void*) noexcept {
    // Blocked streams stay in the send queue; the next write pass retries them.
    C(ud)->scheduleWrite();
    return 0;
  }

  static void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) noexcept {
    gnutls_rnd(GNUTLS_RND_NONCE, dest, len);
  }

  static int getNewConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                                void* ud) noexcept {
    Connection* c = C(ud);
    cid->datalen = cidlen;
    bool registered = false;
    try {
      for (int i = 0; i < kCIDAttempts && !registered; ++i) {
        c->transport_->NewConnectionID(cid->data, cidlen);
        registered = c->transport_->Register(cid->data, cid->datalen, c);
      }
    } catch (...) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (!registered) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    const auto& secret = c->transport_->StaticSecret();
    if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) !=
        0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int removeConnectionID(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) noexcept {
    C(ud)->transport_->Unregister(cid->data, cid->datalen);
    return 0;
  }

  static int recvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len,
                          void* ud) noexcept {
    Connection* c = C(ud);
    if (c->rxDgrams_.size() >= c->cfg_.datagramReceiveQueue) {
      c->dgramRxDropped_.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
    try {
      // The one copy of the payload: the relay passes this block on as it is.
      if (!c->rxPool_) {
        c->rxPool_ = ThreadDatagramPool();
      }
      c->rxDgrams_.push_back(c->rxPool_->CopyOf(std::span<const uint8_t>(data, len)));
    } catch (...) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c->dgramRx_.Notify();
    c->transport_->NoteDatagram();
    return 0;
  }

  static int recvStatelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*,
                                void* ud) noexcept {
    C(ud)->statelessReset_ = true;
    return 0;
  }

  static void fill(ngtcp2_callbacks& cb, bool server) {
    std::memset(&cb, 0, sizeof(cb));
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.handshake_completed = handshakeCompleted;
    cb.handshake_confirmed = handshakeConfirmed;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_stream_data = recvStreamData;
    cb.acked_stream_data_offset = ackedStreamDataOffset;
    cb.stream_open = streamOpen;
    cb.stream_close = streamClose;
    cb.stream_reset = streamReset;
    cb.stream_stop_sending = streamStopSending;
    cb.extend_max_local_streams_bidi = extendMaxLocalStreamsBidi;
    cb.extend_max_stream_data = extendMaxStreamData;
    cb.rand = rand;
    cb.get_new_connection_id = getNewConnectionID;
    cb.remove_connection_id = removeConnectionID;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.recv_datagram = recvDatagram;
    cb.recv_stateless_reset = recvStatelessReset;
  }
};

// ---------------------------------------------------------------------------------------------
// Connection

Connection::Connection(std::shared_ptr<Transport> transport, bool server, const QUICConfig& cfg,
                       std::shared_ptr<const TLSConfig> tls, const asio::ip::udp::endpoint& remote,
                       const asio::ip::udp::endpoint& local)
    : ex_(transport->Executor()), transport_(std::move(transport)), server_(server), cfg_(cfg),
      remote_(remote), remoteText_(endpointText(remote)), local_(local), dgramRx_(ex_),
      dgramTx_(ex_), accept_(ex_), openable_(ex_), established_(ex_), done_(ex_) {
  tlsCtx_.ref.get_conn = Callbacks::getConn;
  tlsCtx_.ref.user_data = this;
  tlsCtx_.cfg = std::move(tls);
  tlsCtx_.server = server;
}

void Connection::ConnDelete::operator()(ngtcp2_conn* c) const noexcept {
  ngtcp2_conn_del(c);
}

Connection::~Connection() {
  leaveBudget();
  // Reached for a connection nobody holds any more (a client connection dropped without a
  // close): forget it at the transport before its memory goes.
  if (transport_) {
    transport_->Remove(this);
  }
  if (conn_ != nullptr) {
    conn_.reset();
  }
}

namespace {

// Pacing debt below which packets leave at once.
constexpr ngtcp2_tstamp kPacingTolerance = NGTCP2_MILLISECONDS;

// ACK coalescing. The library delays an ACK by smoothed RTT / 8, microseconds on a local or
// data-centre path, so a peer that only sends had nearly every packet answered by an ACK-only
// packet and a timer. A packet that leaves a connection nothing to send of its own is not
// written for at once: the write waits for the next multiple of kAckTick on the monotonic
// clock, which every connection of a worker shares (one wake-up serves them all, and their
// packets leave in one send), or for kAckEvery packets. An ACK then leaves at most kAckTick
// (plus the wake-up timer's 1 ms slack) after the packet, far inside the 25 ms max_ack_delay
// the relay advertises (RFC 9000 13.2), and it reports its delay, so the peer's RTT samples
// stay right. Anything else a held packet asks for (a retransmission, a PATH_RESPONSE) and the
// library's own timers wait as long at most; a write of ours ends the hold, the ACK riding on
// it.
constexpr ngtcp2_tstamp kAckTick = 4 * NGTCP2_MILLISECONDS;
constexpr uint32_t kAckEvery = 4;
// No write waits in a connection's first moments: path MTU discovery and the congestion
// window's first growth run on prompt ACKs of each side's probes. Held there, a sender's
// path to the relay grew before the relay's path to the target, and the relay dropped the
// first larger datagrams as too large for the target.
constexpr ngtcp2_tstamp kAckHoldAfter = 250 * NGTCP2_MILLISECONDS;
// A datagram larger than the path carries yet, but not larger than discovery may raise it to,
// waits this long into the connection's life instead of being refused: a sender's path to the
// relay may grow a little before the relay's path to the target does.
constexpr ngtcp2_tstamp kPathGrowWait = 500 * NGTCP2_MILLISECONDS;

// The largest UDP payload path MTU discovery raises a connection to: the configured size,
// within what every path carries and what a 1500-byte path carries.
size_t pmtudCeiling(const QUICConfig& cfg) {
  return std::clamp<size_t>(cfg.initialPacketSize, NGTCP2_MAX_UDP_PAYLOAD_SIZE,
                            NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE);
}

// `probes` receives the path MTU discovery sizes; ngtcp2 keeps a pointer to them, so they must
// live as long as the connection.
void fillSettings(ngtcp2_settings& s, const QUICConfig& cfg, ngtcp2_tstamp start,
                  std::array<uint16_t, 4>& probes) {
  ngtcp2_settings_default(&s);
  s.initial_ts = start;
  // A peer that never completes its handshake holds the connection this long at most.
  s.handshake_timeout = static_cast<ngtcp2_duration>(cfg.handshakeIdleTimeout.count());
  // Window auto-tuning never lets a peer have more than this much of our memory in flight.
  // With per-peer budgets the connection window is tuned by the connection itself, within
  // the peer's budget (the library would grow it whatever the peer's other connections hold).
  s.max_window = cfg.peerStreamBudgets ? 0 : cfg.maxConnectionReceiveWindow;
  s.max_stream_window = cfg.maxStreamReceiveWindow;
  // An immediate ACK once as many ack-eliciting packets arrived as a held write waits for
  // (a peer cannot have each one answered).
  s.ack_thresh = kAckEvery;
  // Our packets never exceed what a 1500-byte path carries, whatever size the peer announces.
  s.max_tx_udp_payload_size = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;
  const size_t pkt = pmtudCeiling(cfg);
  if (pkt > NGTCP2_MAX_UDP_PAYLOAD_SIZE) {
    // Every path carries 1200 bytes; the configured size is what path MTU discovery raises a
    // connection to once its path has carried a probe of that size (sent from the first
    // packet on, it was lost whole on links of a smaller MTU). The configured size is probed
    // first, so a path that carries it gets it after one round trip.
    s.max_tx_udp_payload_size = pkt;
    size_t count = 0;
    probes[count++] = static_cast<uint16_t>(pkt);
    // Each size a path refuses costs discovery three probe time-outs, so the fallbacks are
    // few: 1412 fills a 1460-byte link of IPv6 (and nearly of IPv4), 1372 one of 1420, 1232
    // the IPv6 minimum of 1280.
    for (uint16_t p : {1412, 1372, 1232}) {
      if (p < pkt && p > NGTCP2_MAX_UDP_PAYLOAD_SIZE && count < probes.size()) {
        probes[count++] = p;
      }
    }
    s.pmtud_probes = probes.data();
    s.pmtud_probeslen = count;
  }
}

void fillParams(ngtcp2_transport_params& p, const QUICConfig& cfg) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = cfg.initialStreamReceiveWindow;
  p.initial_max_stream_data_bidi_remote = cfg.initialStreamReceiveWindow;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = cfg.initialConnectionReceiveWindow;
  p.initial_max_streams_bidi = cfg.maxIncomingStreams;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(cfg.maxIdleTimeout.count());
  p.max_udp_payload_size = 1500; // our receive slots hold more; peers stay below it
  p.active_connection_id_limit = 4;
  p.max_datagram_frame_size = cfg.enableDatagrams ? 65535 : 0;
}

} // namespace

Status Connection::initServer(const ngtcp2_pkt_hd& hd, uint32_t version,
                              const ngtcp2_cid* retryODCID) {
  ngtcp2_callbacks cb;
  Callbacks::fill(cb, true);
  ngtcp2_settings settings;
  startTs_ = nowTs();
  fillSettings(settings, cfg_, startTs_, pmtudProbes_);
  ngtcp2_transport_params params;
  fillParams(params, cfg_);
  params.original_dcid = hd.dcid;
  params.original_dcid_present = 1;
  if (retryODCID != nullptr) {
    // The client came back with our Retry's token: its address is validated, and the
    // transport parameters name both the ID it first used and the one our Retry gave it.
    params.original_dcid = *retryODCID;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
    settings.tokenlen = hd.tokenlen;
    settings.token_type = NGTCP2_TOKEN_TYPE_RETRY;
  }

  // Both IDs are routed here before the connection exists; teardown forgets them on failure.
  ngtcp2_cid scid;
  scid.datalen = Transport::kSCIDLen;
  bool registered = false;
  for (int i = 0; i < kCIDAttempts && !registered; ++i) {
    transport_->NewConnectionID(scid.data, scid.datalen);
    registered = transport_->Register(scid.data, scid.datalen, this);
  }
  if (!registered) {
    return Fail("quic: no free connection ID");
  }
  if (!transport_->Register(hd.dcid.data, hd.dcid.datalen, this)) {
    return Fail("quic: client's connection ID already in use");
  }
  initialDCID_ = CIDKey::From(hd.dcid.data, hd.dcid.datalen).bytes;
  const auto& secret = transport_->StaticSecret();
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(),
                                                   secret.size(), &scid) != 0) {
    return Fail("quic: stateless reset token");
  }
  params.stateless_reset_token_present = 1;

  ngtcp2_path path{
      {const_cast<sockaddr*>(local_.data()), static_cast<ngtcp2_socklen>(local_.size())},
      {const_cast<sockaddr*>(remote_.data()), static_cast<ngtcp2_socklen>(remote_.size())},
      nullptr};
  ngtcp2_conn* raw = nullptr;
  if (int rv = ngtcp2_conn_server_new(&raw, &hd.scid, &scid, &path, version, &cb, &settings,
                                      &params, nullptr, this);
      rv != 0) {
    return Fail(fmt::format("quic: new connection: {}", ngtcp2_strerror(rv)));
  }
  conn_.reset(raw);
  if (auto st = tls_.Init(&tlsCtx_); !st) {
    return st;
  }
  ngtcp2_conn_set_tls_native_handle(conn_.get(), tls_.Native());
  if (cfg_.keepAlivePeriod.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn_.get(),
                                       static_cast<ngtcp2_duration>(cfg_.keepAlivePeriod.count()));
  }
  return {};
}

Status Connection::initClient() {
  ngtcp2_callbacks cb;
  Callbacks::fill(cb, false);
  ngtcp2_settings settings;
  startTs_ = nowTs();
  fillSettings(settings, cfg_, startTs_, pmtudProbes_);
  ngtcp2_transport_params params;
  fillParams(params, cfg_);

  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  randomBytes(dcid.data, dcid.datalen);
  if (cfg_.initialDCIDLead >= 0) {
    dcid.data[0] = static_cast<uint8_t>(cfg_.initialDCIDLead);
  }
  scid.datalen = Transport::kSCIDLen;
  randomBytes(scid.data, scid.datalen);

  ngtcp2_path path{
      {const_cast<sockaddr*>(local_.data()), static_cast<ngtcp2_socklen>(local_.size())},
      {const_cast<sockaddr*>(remote_.data()), static_cast<ngtcp2_socklen>(remote_.size())},
      nullptr};
  ngtcp2_conn* raw = nullptr;
  if (int rv = ngtcp2_conn_client_new(&raw, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                      &settings, &params, nullptr, this);
      rv != 0) {
    return Fail(fmt::format("quic: new connection: {}", ngtcp2_strerror(rv)));
  }
  conn_.reset(raw);
  if (auto st = tls_.Init(&tlsCtx_); !st) {
    return st;
  }
  ngtcp2_conn_set_tls_native_handle(conn_.get(), tls_.Native());
  if (cfg_.keepAlivePeriod.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn_.get(),
                                       static_cast<ngtcp2_duration>(cfg_.keepAlivePeriod.count()));
  }
  // A client transport carries this one connection: its ID cannot collide.
  (void)transport_->Register(scid.data, scid.datalen, this);
  return {};
}

std::shared_ptr<Stream> Connection::streamFor(int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void Connection::updateRTT() {
  ngtcp2_conn_info ci;
  ngtcp2_conn_get_conn_info(conn_.get(), &ci);
  rttNs_.store(static_cast<int64_t>(ci.smoothed_rtt), std::memory_order_relaxed);
}

// The library holds every packet until its pacing time, which a tight run of small sends
// reaches within microseconds. Its pacing is charged only once the bytes sent since the last
// charge take longer than kPacingTolerance at its rate (smoothed RTT * 0.8 / window per byte;
// a 1 ms round trip until the first sample): bursts shorter than that leave unpaced.
void Connection::updatePacing(uint64_t ts, size_t bytes) {
  unpacedBytes_ += bytes;
  ngtcp2_conn_info ci;
  ngtcp2_conn_get_conn_info(conn_.get(), &ci);
  const uint64_t rtt = ci.min_rtt == UINT64_MAX ? NGTCP2_MILLISECONDS : ci.smoothed_rtt;
  if (ci.cwnd == 0 || unpacedBytes_ * (rtt * 100 / 125) / ci.cwnd <= kPacingTolerance) {
    return;
  }
  ngtcp2_conn_update_pkt_tx_time(conn_.get(), ts);
  unpacedBytes_ = 0;
}

void Connection::rebind(std::shared_ptr<Transport> t) {
  transport_ = std::move(t);
  ex_ = transport_->Executor();
  for (Notifier* n : {&dgramRx_, &dgramTx_, &accept_, &openable_, &established_, &done_}) {
    *n = Notifier(ex_);
  }
  for (auto& [id, s] : streams_) {
    s->rebind(ex_);
  }
  for (auto& s : acceptQ_) { // may hold streams already closed and out of streams_
    s->rebind(ex_);
  }
  // Blocks come from the pool of the thread that runs the connection.
  if (!rxPoolSet_) {
    rxPool_.reset();
  }
}

void Connection::onPacket(const uint8_t* data, size_t len, const asio::ip::udp::endpoint& from,
                          const asio::ip::udp::endpoint& local) {
  if (state_ == State::kClosing) {
    resendClose();
    return;
  }
  if (state_ != State::kHandshaking && state_ != State::kEstablished) {
    return;
  }
  auto self = shared_from_this();
  ngtcp2_path path{{const_cast<sockaddr*>(local.data()), static_cast<ngtcp2_socklen>(local.size())},
                   {const_cast<sockaddr*>(from.data()), static_cast<ngtcp2_socklen>(from.size())},
                   nullptr};
  ngtcp2_pkt_info pi{};
  // Only once the handshake is behind both sides may a write wait: the packets that finish it
  // (our Finished, HANDSHAKE_DONE and the new IDs) leave at once.
  const ngtcp2_tstamp ts = nowTs();
  const bool settled = handshakeDone_ && (server_ ? announced_ : handshakeConfirmed_) &&
                       ts - startTs_ >= kAckHoldAfter;
  int rv = ngtcp2_conn_read_pkt(conn_.get(), &path, &pi, data, len, ts);
  if (rv != 0 && rv != NGTCP2_ERR_DISCARD_PKT) {
    failFromLib(rv);
    return;
  }
  updateRTT();
  if (server_ && handshakeDone_ && initialDCID_) {
    // A server's handshake is confirmed once it completes; the client has moved to our IDs.
    const auto& k = *initialDCID_;
    transport_->Unregister(k.data() + 1, k[0]);
    initialDCID_.reset();
  }
  if (server_ && handshakeDone_ && !announced_) {
    announced_ = true;
    transport_->OnHandshakeCompleted(this);
  }
  if (settled && holdWrite(ts)) {
    return;
  }
  scheduleWrite();
}

bool Connection::holdWrite(ngtcp2_tstamp ts) {
  if (state_ != State::kEstablished || !txDgrams_.empty() || !sendQ_.empty() ||
      ++heldPackets_ >= kAckEvery) {
    return false;
  }
  if (ackHold_ == 0) {
    ackHold_ = (ts / kAckTick + 1) * kAckTick;
  }
  armTimer(ts);
  return true;
}

void Connection::scheduleWrite() {
  if (conn_ != nullptr && transport_) {
    transport_->MarkDirty(this);
  }
}

void Connection::queueSend(Stream* s) {
  if (!s->inSendQueue_) {
    s->inSendQueue_ = true;
    sendQ_.push_back(s);
  }
  scheduleWrite();
}

std::vector<uint8_t> Connection::DestinationConnectionID() const {
  if (conn_ == nullptr) {
    return {};
  }
  const ngtcp2_cid* cid = ngtcp2_conn_get_dcid(conn_.get());
  return std::vector<uint8_t>(cid->data, cid->data + cid->datalen);
}

namespace {

// The smallest window a connection shrinks to for an exceeded budget. The library announces
// new credit once it exceeds half the initial window, so a window at or below that could stall
// a sender that used all of it; a little more keeps it moving.
uint64_t minRxWindow(const QUICConfig& cfg) {
  return cfg.initialConnectionReceiveWindow / 2 + 16 * 1024;
}

} // namespace

Status Connection::attachBudget() {
  if (!cfg_.peerStreamBudgets || peerBudget_) {
    return {};
  }
  try {
    peerBudget_ = cfg_.peerStreamBudgets->For(tlsCtx_.facts.subjectCN);
  } catch (...) {
    return Fail("quic: no memory for the peer's budget");
  }
  rxWindow_ = cfg_.initialConnectionReceiveWindow;
  rxMarkTs_ = nowTs();
  peerBudget_->Grant(rxWindow_);
  for (auto& [_, s] : streams_) {
    s->budget_ = peerBudget_;
    peerBudget_->Hold(s->Buffered());
  }
  return {};
}

void Connection::leaveBudget() {
  if (peerBudget_) {
    peerBudget_->Ungrant(rxWindow_);
    rxWindow_ = 0;
    peerBudget_.reset();
  }
}

void Connection::creditConsumed(Stream* s, uint64_t n, bool read) {
  if (conn_ == nullptr || IsClosed() || n == 0) {
    return;
  }
  if (s != nullptr && !s->closed_) {
    ngtcp2_conn_extend_max_stream_offset(conn_.get(), s->id_, n);
  }
  const uint64_t credit = peerBudget_ ? budgetedCredit(n, read) : n;
  if (credit > 0) {
    ngtcp2_conn_extend_max_offset(conn_.get(), credit);
  }
  scheduleWrite();
}

uint64_t Connection::budgetedCredit(uint64_t n, bool read) {
  // The peer's connections together were granted more than its budget (each started with its
  // initial window): this one keeps part of what was consumed, and its window shrinks.
  const uint64_t floor = minRxWindow(cfg_);
  if (const uint64_t excess = peerBudget_->Excess(); excess > 0 && rxWindow_ > floor) {
    const uint64_t cut = std::min({n, rxWindow_ - floor, excess});
    rxWindow_ -= cut;
    peerBudget_->Ungrant(cut);
    return n - cut;
  }
  if (!read) {
    return n;
  }
  // Auto-tuning as the library does it: a reader that consumed half the window within two
  // round trips was held back by the window, which doubles, up to its maximum and within
  // the peer's budget.
  uint64_t credit = n;
  rxSinceMark_ += n;
  if (rxSinceMark_ >= rxWindow_ / 2) {
    const uint64_t now = nowTs();
    ngtcp2_conn_info ci;
    ngtcp2_conn_get_conn_info(conn_.get(), &ci);
    const uint64_t max = cfg_.maxConnectionReceiveWindow;
    if (now - rxMarkTs_ < 2 * ci.smoothed_rtt && rxWindow_ < max) {
      const uint64_t grown = peerBudget_->Grow(std::min(rxWindow_, max - rxWindow_));
      rxWindow_ += grown;
      credit += grown;
    }
    rxSinceMark_ = 0;
    rxMarkTs_ = now;
  }
  return credit;
}

bool Connection::pathMayGrowTo(size_t len, ngtcp2_tstamp ts) const {
  if (conn_ == nullptr || state_ != State::kEstablished || ts - startTs_ >= kPathGrowWait) {
    return false;
  }
  const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn_.get());
  if (rp == nullptr || rp->max_datagram_frame_size < len + 3) {
    return false;
  }
  return len + kDatagramOverhead <= pmtudCeiling(cfg_);
}

size_t Connection::MaxDatagramSize() const {
  if (conn_ == nullptr) {
    return 0;
  }
  const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn_.get());
  if (rp == nullptr || rp->max_datagram_frame_size == 0) {
    return 0;
  }
  size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_.get());
  size_t n = path > kDatagramOverhead ? path - kDatagramOverhead : 0;
  // The frame (type, length, payload) must also respect the peer's limit.
  if (rp->max_datagram_frame_size < n + 3) {
    n = rp->max_datagram_frame_size > 3 ? rp->max_datagram_frame_size - 3 : 0;
  }
  return n;
}

void Connection::writeOut() {
  if ((state_ != State::kHandshaking && state_ != State::kEstablished) || conn_ == nullptr) {
    return;
  }
  auto self = shared_from_this();
  const ngtcp2_tstamp ts = nowTs();
  ackHold_ = 0;
  heldPackets_ = 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const size_t maxPayload =
      std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn_.get()), Transport::kSlot);
  const size_t maxDgram = MaxDatagramSize();
  const bool dgramReady = state_ == State::kEstablished;
  uint8_t* buf = nullptr;
  size_t packets = 0;
  size_t committed = 0; // bytes sent in this pass
  size_t skipped = 0;   // streams looked at and found blocked in this pass
  bool more = true;

  while (packets < Transport::kBatch) {
    if (buf == nullptr) {
      buf = transport_->Reserve();
      if (buf == nullptr) {
        transport_->WaitTx(this);
        more = false;
        break;
      }
    }
    ngtcp2_ssize nwrite = 0;
    const bool dgramHeld = dgramReady && !txDgrams_.empty() &&
                           (txDgrams_.front().data.size() <= maxDgram
                                ? !datagramFitsWindow(txDgrams_.front().data.size(), ts)
                                : pathMayGrowTo(txDgrams_.front().data.size(), ts));
    if (dgramReady && !txDgrams_.empty() && !dgramHeld) {
      TxDgram& d = txDgrams_.front();
      if (d.data.size() > maxDgram) {
        // It would never fit this path; dropping it keeps the datagrams behind it moving.
        dgramDropped_.fetch_add(1, std::memory_order_relaxed);
        txSeqDone_ = d.seq + 1;
        if (d.done) {
          completions_.emplace_back(std::move(d.done), Fail(ErrDatagramTooLarge));
        }
        txDgrams_.pop_front();
        dgramTx_.Notify();
        continue;
      }
      int accepted = 0;
      ngtcp2_vec v{d.data.data(), d.data.size()};
      // ngtcp2 rejects zero-length vectors; an empty datagram is sent with none.
      nwrite = ngtcp2_conn_writev_datagram(conn_.get(), &ps.path, &pi, buf, maxPayload, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, d.seq, &v,
                                           d.data.empty() ? 0 : 1, ts);
      if (accepted) {
        txSeqDone_ = d.seq + 1;
        if (d.done) {
          completions_.emplace_back(std::move(d.done), Status{});
        }
        txDgrams_.pop_front();
        dgramTx_.Notify();
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        continue;
      }
      if (nwrite < 0) {
        failFromLib(static_cast<int>(nwrite));
        return;
      }
      if (nwrite == 0) {
        if (!accepted) {
          more = false;
          break; // congestion limited
        }
        continue;
      }
    } else {
      // Pick the next stream that can make progress.
      Stream* s = nullptr;
      const bool connBlocked = ngtcp2_conn_get_max_data_left(conn_.get()) == 0;
      while (!sendQ_.empty() && skipped < sendQ_.size()) {
        Stream* c = sendQ_.front();
        const bool hasData = c->sent_ < c->end_;
        const bool blocked =
            hasData &&
            (connBlocked || ngtcp2_conn_get_max_stream_data_left(conn_.get(), c->id_) == 0);
        if (!c->hasPendingSend() || c->writeShut_) {
          sendQ_.pop_front();
          c->inSendQueue_ = false;
          continue;
        }
        if (blocked) {
          sendQ_.pop_front();
          sendQ_.push_back(c);
          ++skipped;
          continue;
        }
        s = c;
        break;
      }
      std::array<ngtcp2_vec, 16> iov;
      size_t niov = 0;
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      int64_t sid = -1;
      bool finAll = false;
      if (s != nullptr) {
        sid = s->id_;
        flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        uint64_t off = s->sent_;
        while (off < s->end_ && niov < iov.size()) {
          size_t idx = static_cast<size_t>((off - s->base_) / Stream::kBlock);
          size_t in = static_cast<size_t>((off - s->base_) % Stream::kBlock);
          size_t n = static_cast<size_t>(std::min<uint64_t>(Stream::kBlock - in, s->end_ - off));
          iov[niov++] = {s->blocks_[idx].get() + in, n};
          off += n;
        }
        finAll = off == s->end_ && s->finQueued_ && !s->finSent_;
        if (finAll) {
          flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
      }
      ngtcp2_ssize ndatalen = -1;
      nwrite = ngtcp2_conn_writev_stream(conn_.get(), &ps.path, &pi, buf, maxPayload, &ndatalen,
                                         flags, sid, iov.data(), niov, ts);
      if (s != nullptr && ndatalen >= 0) {
        s->sent_ += static_cast<uint64_t>(ndatalen);
        if (finAll && s->sent_ == s->end_) {
          s->finSent_ = true;
        }
        if (!s->hasPendingSend()) {
          sendQ_.erase(std::remove(sendQ_.begin(), sendQ_.end(), s), sendQ_.end());
          s->inSendQueue_ = false;
        }
      }
      if (nwrite < 0) {
        switch (nwrite) {
        case NGTCP2_ERR_WRITE_MORE:
          continue;
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          if (s != nullptr && !sendQ_.empty() && sendQ_.front() == s) {
            sendQ_.pop_front();
            sendQ_.push_back(s);
            ++skipped;
          }
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          if (s != nullptr) {
            s->writeShut_ = true;
            sendQ_.erase(std::remove(sendQ_.begin(), sendQ_.end(), s), sendQ_.end());
            s->inSendQueue_ = false;
            s->writable_.Notify();
          }
          continue;
        default:
          failFromLib(static_cast<int>(nwrite));
          return;
        }
      }
      if (nwrite == 0) {
        more = false;
        break; // nothing left, or congestion/pacing limited
      }
      // Rotate a stream that filled a packet so that others get their turn.
      if (s != nullptr && s->inSendQueue_ && !sendQ_.empty() && sendQ_.front() == s) {
        sendQ_.pop_front();
        sendQ_.push_back(s);
      }
      skipped = 0;
    }
    transport_->Commit(static_cast<size_t>(nwrite), ps.path.remote.addr, ps.path.remote.addrlen,
                       ps.path.local.addr, ps.path.local.addrlen);
    committed += static_cast<size_t>(nwrite);
    buf = nullptr;
    ++packets;
  }
  updatePacing(ts, committed);
  if (more && packets >= Transport::kBatch) {
    scheduleWrite(); // let other connections have the socket, then continue
  }
  armTimer(ts);
  completeSends();
}

// While stream data waits, datagrams leave room in the window for it and for a few small
// packets, so that a window full of datagrams never holds back what keeps the connection alive.
// Without stream data the library's own window check decides: holding datagrams back below
// the window would have the library see the connection as limited by the application, not by
// its window, and never grow the window (and under load the relay then forwards a fraction of
// what the path carries). The library arms its probe timeout for DATAGRAM-only packets too:
// when the last of them are lost, its probe declares them lost and frees the window.
bool Connection::datagramFitsWindow(size_t len, ngtcp2_tstamp ts) const {
  // In a connection's first moments the room also keeps path MTU discovery's probes moving:
  // a target whose path is still at its first size refuses a sender's larger datagrams.
  if (sendQ_.empty() && ts - startTs_ >= kAckHoldAfter) {
    return true;
  }
  ngtcp2_conn_info ci;
  ngtcp2_conn_get_conn_info(conn_.get(), &ci);
  // A loss cuts the window to 7/10 (never below two full packets): filling only that much
  // keeps the room after a cut too. Room and one full packet fit in the smallest window.
  const uint64_t room = ngtcp2_conn_get_max_tx_udp_payload_size(conn_.get()) / 4;
  return ci.bytes_in_flight + len + kDatagramOverhead + room <= ci.cwnd * 7 / 10;
}

// Callbacks run only after the packet loop: a callback may send again.
void Connection::completeSends() {
  if (completions_.empty()) {
    return;
  }
  auto list = std::move(completions_);
  completions_.clear();
  for (auto& [fn, st] : list) {
    fn(st);
  }
}

Status Connection::trySendNow(std::span<const uint8_t> data, bool& accepted) {
  accepted = false;
  if (IsClosed() || conn_ == nullptr) {
    return Fail(closedError());
  }
  if (state_ != State::kEstablished) {
    return {};
  }
  const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn_.get());
  if (rp == nullptr || rp->max_datagram_frame_size == 0 || !cfg_.enableDatagrams) {
    return Fail(ErrDatagramsDisabled);
  }
  const ngtcp2_tstamp ts = nowTs();
  if (data.size() > MaxDatagramSize()) {
    if (pathMayGrowTo(data.size(), ts)) {
      return {}; // queued until discovery raises the path (see kPathGrowWait)
    }
    dgramDropped_.fetch_add(1, std::memory_order_relaxed);
    return Fail(ErrDatagramTooLarge);
  }
  if (!txDgrams_.empty()) {
    return {}; // keep order behind queued datagrams
  }
  if (!datagramFitsWindow(data.size(), ts)) {
    return {}; // queued: writeOut keeps the room a probe needs
  }
  uint8_t* buf = transport_->Reserve();
  if (buf == nullptr) {
    return {};
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  int acc = 0;
  ngtcp2_vec v{const_cast<uint8_t*>(data.data()), data.size()};
  const size_t maxPayload =
      std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn_.get()), Transport::kSlot);
  ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn_.get(), &ps.path, &pi, buf, maxPayload, &acc,
                                               NGTCP2_WRITE_DATAGRAM_FLAG_NONE, txSeqNext_, &v,
                                               data.empty() ? 0 : 1, ts);
  if (n < 0) {
    failFromLib(static_cast<int>(n));
    return Fail(closedError());
  }
  if (n > 0) {
    transport_->Commit(static_cast<size_t>(n), ps.path.remote.addr, ps.path.remote.addrlen,
                       ps.path.local.addr, ps.path.local.addrlen);
    // A single datagram never holds back the next one; the next write pass charges its pacing.
    unpacedBytes_ += static_cast<uint64_t>(n);
    armTimer(ts);
  }
  accepted = acc != 0;
  return {};
}

void Connection::SendDatagram(std::span<const uint8_t> data, std::function<void(Status)> done) {
  auto self = shared_from_this();
  bool accepted = false;
  if (auto st = trySendNow(data, accepted); !st || accepted) {
    done(st);
    return;
  }
  if (txDgrams_.size() >= cfg_.datagramSendQueue) {
    // Callback senders do not wait: a full queue is a drop, like congestion on the wire.
    done(Fail("datagram send queue full"));
    return;
  }
  const uint64_t seq = txSeqNext_++;
  txDgrams_.push_back(TxDgram{Bytes(data.begin(), data.end()), seq, std::move(done)});
  scheduleWrite();
}

void Connection::armTimer(ngtcp2_tstamp writeTs) {
  if (conn_ == nullptr || state_ >= State::kClosing) {
    return;
  }
  (void)writeTs;
  if (ackHold_ != 0) {
    // The held write's tick serves the library's expiries due before it too.
    transport_->SetDeadline(this, toTimePoint(ackHold_));
    return;
  }
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_.get());
  if (!txDgrams_.empty() && txDgrams_.front().data.size() > MaxDatagramSize()) {
    // A datagram waits for the path to grow: it is refused once the wait is over.
    expiry = std::min<ngtcp2_tstamp>(expiry, startTs_ + kPathGrowWait);
  }
  transport_->SetDeadline(this,
                          expiry == UINT64_MAX ? Clock::time_point::max() : toTimePoint(expiry));
}

void Connection::onTimer() {
  auto self = shared_from_this();
  if (state_ == State::kClosing || state_ == State::kDraining) {
    if (Clock::now() >= closeDeadline_) {
      teardown();
    } else {
      transport_->SetDeadline(this, closeDeadline_); // woken a little early
    }
    return;
  }
  if (state_ == State::kClosed || conn_ == nullptr) {
    return;
  }
  ngtcp2_tstamp now = nowTs();
  if (ngtcp2_conn_get_expiry(conn_.get()) <= now) {
    if (int rv = ngtcp2_conn_handle_expiry(conn_.get(), now); rv != 0) {
      failFromLib(rv);
      return;
    }
  }
  writeOut();
}

Error Connection::closedError() const {
  return closeErr_ ? *closeErr_ : ErrConnectionClosed;
}

void Connection::failFromLib(int rv) {
  CloseInfo info;
  switch (rv) {
  case NGTCP2_ERR_IDLE_CLOSE:
    info.kind = CloseInfo::Kind::kIdleTimeout;
    finishClose(ErrTimeout, info, State::kClosed);
    return;
  case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
    info.kind = CloseInfo::Kind::kHandshakeTimeout;
    finishClose(ErrHandshakeTimeout, info, State::kClosed);
    return;
  case NGTCP2_ERR_DRAINING: {
    if (statelessReset_) {
      info.kind = CloseInfo::Kind::kStatelessReset;
      info.remote = true;
      enterDraining(ErrStatelessReset, info);
      return;
    }
    const ngtcp2_ccerr& ccerr = *ngtcp2_conn_get_ccerr(conn_.get());
    info.remote = true;
    info.code = ccerr.error_code;
    info.reason = reasonText(ccerr);
    std::string text;
    if (ccerr.type == NGTCP2_CCERR_TYPE_APPLICATION) {
      info.kind = CloseInfo::Kind::kApplication;
      text = fmt::format("closed by peer: code {}: {}", info.code, info.reason);
    } else {
      info.kind = CloseInfo::Kind::kTransport;
      if (info.code >= NGTCP2_CRYPTO_ERROR && info.code < NGTCP2_CRYPTO_ERROR + 0x100) {
        text =
            fmt::format("handshake refused by peer: tls alert {}", info.code - NGTCP2_CRYPTO_ERROR);
      } else {
        text = fmt::format("closed by peer: transport error {:#x}", info.code);
      }
      if (!info.reason.empty()) {
        text += ": " + info.reason;
      }
    }
    enterDraining(Error::WithCause(text, ErrConnectionClosed), info);
    return;
  }
  case NGTCP2_ERR_DROP_CONN:
  case NGTCP2_ERR_RETRY:
    info.kind = CloseInfo::Kind::kLocal;
    finishClose(Error::WithCause("connection dropped", ErrConnectionClosed), info, State::kClosed);
    return;
  default:
    break;
  }
  info.kind = CloseInfo::Kind::kTransport;
  std::string text;
  if (rv == NGTCP2_ERR_CRYPTO) {
    uint8_t alert = ngtcp2_conn_get_tls_alert(conn_.get());
    info.code = NGTCP2_CRYPTO_ERROR | alert;
    text = tlsCtx_.failure.empty() ? fmt::format("tls handshake failed: alert {}", alert)
                                   : "tls handshake failed: " + tlsCtx_.failure;
  } else {
    info.code = ngtcp2_err_infer_quic_transport_error_code(rv);
    text = fmt::format("quic: {}", ngtcp2_strerror(rv));
  }
  closeLocal(Error::WithCause(text, ErrConnectionClosed), info, true, info.code, false, {});
}

void Connection::CloseWithError(uint64_t code, std::string_view reason) {
  CloseInfo info;
  info.kind = CloseInfo::Kind::kApplication;
  info.code = code;
  info.reason = std::string(reason);
  closeLocal(Error::WithCause(fmt::format("closed locally: code {}: {}", code, reason),
                              ErrConnectionClosed),
             info, true, code, true, reason);
}

void Connection::closeLocal(const Error& err, CloseInfo info, bool sendClose, uint64_t code,
                            bool application, std::string_view reason) {
  if (state_ >= State::kClosing) {
    return;
  }
  auto self = shared_from_this();
  closePkt_.clear();
  if (sendClose && conn_ != nullptr && !ngtcp2_conn_in_draining_period(conn_.get())) {
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    const auto* r = reinterpret_cast<const uint8_t*>(reason.data());
    if (application) {
      ngtcp2_ccerr_set_application_error(&ccerr, code, r, reason.size());
    } else if (code >= NGTCP2_CRYPTO_ERROR && code < NGTCP2_CRYPTO_ERROR + 0x100) {
      ngtcp2_ccerr_set_tls_alert(&ccerr, static_cast<uint8_t>(code - NGTCP2_CRYPTO_ERROR), r,
                                 reason.size());
    } else {
      ngtcp2_ccerr_set_transport_error(&ccerr, code, r, reason.size());
    }
    closePkt_.resize(Transport::kSlot);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
        conn_.get(), &ps.path, &pi, closePkt_.data(), closePkt_.size(), &ccerr, nowTs());
    if (n > 0) {
      closePkt_.resize(static_cast<size_t>(n));
      closeRemote_ = toEndpoint(ps.path.remote);
      closeLocal_ = toEndpoint(ps.path.local);
      transport_->SendNow(closePkt_.data(), closePkt_.size(), closeRemote_, &closeLocal_);
    } else {
      closePkt_.clear();
    }
  }
  finishClose(err, std::move(info), closePkt_.empty() ? State::kClosed : State::kClosing);
}

void Connection::enterDraining(const Error& err, CloseInfo info) {
  finishClose(err, std::move(info), State::kDraining);
}

void Connection::finishClose(const Error& err, CloseInfo info, State next) {
  if (state_ >= State::kClosing) {
    return;
  }
  auto self = shared_from_this();
  closeErr_ = err;
  closeInfo_ = std::move(info);
  state_ = next;
  for (auto& d : txDgrams_) {
    if (d.done) {
      completions_.emplace_back(std::move(d.done), Fail(err));
    }
  }
  txDgrams_.clear();
  txSeqDone_ = txSeqNext_;
  if (!completions_.empty()) {
    asio::post(ex_, [self] { self->completeSends(); });
  }
  for (auto& [id, s] : streams_) {
    s->onConnectionClosed();
  }
  for (auto& s : acceptQ_) {
    s->onConnectionClosed();
  }
  dgramRx_.Notify();
  dgramTx_.Notify();
  accept_.Notify();
  openable_.Notify();
  established_.Notify();
  done_.Notify();
  transport_->OnHandshakeEnded(this);
  if (next == State::kClosed) {
    teardown();
    return;
  }
  // Keep the connection IDs routed here for three PTOs so that late packets are answered with
  // the close (closing) or silently absorbed (draining).
  auto pto = std::chrono::nanoseconds(conn_ != nullptr ? ngtcp2_conn_get_pto(conn_.get()) : 0);
  pto = std::clamp<std::chrono::nanoseconds>(pto * 3, std::chrono::milliseconds(10),
                                             std::chrono::seconds(3));
  closeDeadline_ = Clock::now() + pto;
  transport_->SetDeadline(this, closeDeadline_);
}

void Connection::resendClose() {
  if (!closePkt_.empty() && closeResends_ < 8) {
    ++closeResends_;
    transport_->SendNow(closePkt_.data(), closePkt_.size(), closeRemote_, &closeLocal_);
  }
}

void Connection::teardown() {
  if (conn_ == nullptr && state_ == State::kClosed && !(transport_ && transport_->Runs(this))) {
    return;
  }
  auto self = shared_from_this();
  state_ = State::kClosed;
  leaveBudget();
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) {
    s->onClosed();
  }
  acceptQ_.clear();
  sendQ_.clear();
  rxDgrams_.clear();
  if (conn_ != nullptr) {
    conn_.reset();
  }
  done_.Notify();
  transport_->Remove(this);
}

asio::awaitable<Result<Bytes>> Connection::ReceiveDatagram() {
  auto d = co_await ReceivePooledDatagram();
  if (!d) {
    co_return std::unexpected(d.error());
  }
  const auto bytes = d->Bytes();
  co_return Bytes(bytes.begin(), bytes.end());
}

asio::awaitable<Result<Datagram>> Connection::ReceivePooledDatagram() {
  auto self = shared_from_this();
  for (;;) {
    if (!rxDgrams_.empty()) {
      Datagram d = std::move(rxDgrams_.front());
      rxDgrams_.pop_front();
      co_return d;
    }
    if (IsClosed()) {
      co_return Fail(closedError());
    }
    if (!co_await dgramRx_.Wait()) {
      co_return Fail(ErrCanceled);
    }
  }
}

asio::awaitable<Status> Connection::SendDatagram(std::span<const uint8_t> data) {
  auto self = shared_from_this();
  while (state_ == State::kHandshaking) {
    if (!co_await established_.Wait()) {
      co_return Fail(ErrCanceled);
    }
  }
  bool accepted = false;
  if (auto st = trySendNow(data, accepted); !st || accepted) {
    co_return st;
  }
  while (txDgrams_.size() >= cfg_.datagramSendQueue) {
    if (!co_await dgramTx_.Wait()) {
      co_return Fail(ErrCanceled);
    }
    if (IsClosed()) {
      co_return Fail(closedError());
    }
  }
  const uint64_t seq = txSeqNext_++;
  txDgrams_.push_back(TxDgram{Bytes(data.begin(), data.end()), seq, nullptr});
  scheduleWrite();
  while (txSeqDone_ <= seq) {
    if (!co_await dgramTx_.Wait()) {
      co_return Fail(ErrCanceled);
    }
    if (IsClosed()) {
      co_return Fail(closedError());
    }
  }
  co_return Status{};
}

asio::awaitable<Result<std::shared_ptr<Stream>>> Connection::AcceptStream() {
  auto self = shared_from_this();
  for (;;) {
    if (!acceptQ_.empty()) {
      auto s = std::move(acceptQ_.front());
      acceptQ_.pop_front();
      if (acceptQ_.empty()) {
        // Most connections open one stream for their whole life: give the block back.
        acceptQ_.shrink_to_fit();
      }
      co_return s;
    }
    if (IsClosed()) {
      co_return Fail(closedError());
    }
    if (!co_await accept_.Wait()) {
      co_return Fail(ErrCanceled);
    }
  }
}

asio::awaitable<Result<std::shared_ptr<Stream>>> Connection::OpenStream() {
  auto self = shared_from_this();
  for (;;) {
    if (IsClosed() || conn_ == nullptr) {
      co_return Fail(closedError());
    }
    if (state_ == State::kEstablished) {
      int64_t id = -1;
      int rv = ngtcp2_conn_open_bidi_stream(conn_.get(), &id, nullptr);
      if (rv == 0) {
        auto s = std::make_shared<Stream>(self, id);
        streams_.emplace(id, s);
        co_return s;
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
        co_return Fail(fmt::format("open stream: {}", ngtcp2_strerror(rv)));
      }
    }
    if (!co_await openable_.Wait()) {
      co_return Fail(ErrCanceled);
    }
  }
}

asio::awaitable<Status> Connection::HandshakeConfirmed() {
  auto self = shared_from_this();
  while (!(handshakeConfirmed_ || (server_ && handshakeDone_)) && !IsClosed()) {
    if (!co_await established_.Wait()) {
      co_return Fail(ErrCanceled);
    }
  }
  if (IsClosed()) {
    co_return Fail(closedError());
  }
  co_return Status{};
}

asio::awaitable<Error> Connection::Done() {
  auto self = shared_from_this();
  while (!IsClosed()) {
    if (!co_await done_.Wait()) {
      co_return ErrCanceled;
    }
  }
  co_return closedError();
}

} // namespace kestal::quic
