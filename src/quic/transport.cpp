#include "quic/transport.h"

#include "quic/classify.h"
#include "quic/stateless_replies.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <linux/filter.h>
#include <linux/udp.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestal::quic {

Transport::Transport(asio::any_io_executor ex, bool server, QUICConfig cfg,
                     std::shared_ptr<const TLSConfig> tls)
    : ex_(std::move(ex)), server_(server), cfg_(cfg), tls_(std::move(tls)), sock_(ex_),
      acceptReady_(ex_), wake_(ex_), stats_(std::make_shared<TransportStats>()),
      halfOpen_(std::make_shared<HalfOpenBudget>(cfg_.maxHandshakes, cfg_.retryAboveHalfOpen,
                                                 cfg_.retryAbovePerSecond)) {
  gnutls_rnd(GNUTLS_RND_RANDOM, secret_.data(), secret_.size());
}

Transport::Slot* Transport::slotOf(const Connection* c) {
  auto it = conns_.find(c);
  return it == conns_.end() ? nullptr : &it->second;
}

Transport::~Transport() {
  closeHandshakeSide();
  boost::system::error_code ec;
  sock_.close(ec);
  if (sendFd_ >= 0) {
    ::close(sendFd_);
  }
}

Status Transport::Open(const asio::ip::udp::endpoint& local, bool reusePort) {
  boost::system::error_code ec;
  sock_.open(local.protocol(), ec);
  if (!ec && reusePort) {
    int on = 1;
    if (::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0) {
      ec.assign(errno, boost::system::system_category());
    }
  }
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
  // Packets leave unfragmented at the size QUIC chose, whatever ICMP says: path MTU
  // discovery finds the size each path carries (a lost probe costs nothing), and an ICMP
  // "fragmentation needed" forged by anyone who can guess an agent's address must not shrink
  // what the kernel lets the relay send to that agent. Sends above the route's own MTU are
  // still refused locally (EMSGSIZE), which discovery takes as a lost probe.
  {
    int probe = IP_PMTUDISC_PROBE;
    ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof(probe)); // also dual-stack
    if (local_.address().is_v6()) {
      int probe6 = IPV6_PMTUDISC_PROBE;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe6, sizeof(probe6));
    }
  }
  io_.Configure(fd, local_, server_, cfg_.gso, cfg_.gro);
  return {};
}

void Transport::JoinGroup(std::shared_ptr<const WorkerGroup> group, size_t index) {
  group_ = std::move(group);
  workerIndex_ = index;
}

void Transport::NewConnectionID(uint8_t* data, size_t len) const {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, data, len) != 0) {
    // gnutls_rnd only fails when the system random source is broken.
    std::abort();
  }
  if (group_ && len > 0) {
    data[0] = static_cast<uint8_t>(workerIndex_);
  }
}

namespace {

// Hand-off batches in flight from one worker to another (kMaxHandOffsQueued bounds the packets
// per receiving worker; a full ring keeps the rest for the sender's next turn).
constexpr size_t kHandOffRing = 1024;

} // namespace

WorkerGroup::WorkerGroup(size_t n)
    : members_(std::make_shared<Members>(n)), endpoints_(n, HandOffs::kNone) {
  mail_ = std::make_unique<HandOffs>(
      [members = members_](uint32_t, std::unique_ptr<HandOffBatch>&& b) {
        if (auto t = (*members)[b->target].lock()) {
          t->onHandedOff(*b);
        }
      },
      kHandOffRing, 0,
      // The group goes with its last transport or listener, wherever that is, while a
      // flush or drain may still wait on a worker's loop.
      /*holdWhilePosted=*/true);
}

void WorkerGroup::SetMember(size_t i, const std::shared_ptr<Transport>& t) {
  (*members_)[i] = t;
  endpoints_[i] = mail_->Register(t->Executor());
}

bool WorkerGroup::AttachSteering(int fd) {
  // The program sees the UDP payload. Short header: the destination ID starts at byte 1; long
  // header: at byte 6 (after flags, version and ID length). Its first byte modulo the group's
  // size is the socket's index in the group, which is the order the workers bound in. Reads
  // past a short packet end the program with 0 (worker 0).
  const auto n = static_cast<uint32_t>(members_->size());
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0), BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x80, 0, 2),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6), BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 1), BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, n),
      BPF_STMT(BPF_RET | BPF_A, 0),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  const bool ok = ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof(prog)) == 0;
  steered_.store(ok, std::memory_order_relaxed);
  return ok;
}

void Transport::Start() {
  if (server_ && handshakes_ != nullptr && !onHandshakeThread_ && !handshakeSide_) {
    startHandshakeSide();
  }
  // The certificate files are watched where new connections are made (here and on the
  // handshake side).
  if (server_ && tls_ && tls_->files && !tlsWatch_) {
    tlsWatch_ = std::make_unique<TLSFilesWatch>(ex_, tls_->files);
  }
  asio::co_spawn(
      ex_, [self = shared_from_this()]() { return self->recvLoop(); }, asio::detached);
}

void Transport::Close() {
  if (closed_) {
    return;
  }
  closeHandshakeSide();
  closed_ = true;
  accepting_ = false;
  leaving_.clear();
  auto self = shared_from_this();
  std::vector<std::shared_ptr<Connection>> all;
  all.reserve(conns_.size());
  for (auto& [p, slot] : conns_) {
    all.push_back(slot.conn->shared_from_this());
  }
  for (auto& c : all) {
    c->CloseWithError(0, "shutdown");
  }
  Flush();
  for (auto& c : all) {
    Connection::Driver::Teardown(*c);
  }
  acceptQ_.clear();
  acceptReady_.Notify();
  wake_.cancel();
  tlsWatch_.reset(); // on this transport's thread, where it runs
  boost::system::error_code ec;
  sock_.close(ec);
  if (sendFd_ >= 0) {
    ::close(sendFd_);
    sendFd_ = -1;
  }
}

void Transport::StopAccepting() {
  auto self = shared_from_this();
  accepting_ = false;
  // Handshakes under way would be refused once done; they end now, with the handshake side.
  closeHandshakeSide();
  auto queued = std::move(acceptQ_);
  acceptQ_.clear();
  // Handshaken but never handed out: their peers learn of the stop like everyone else's.
  for (auto& c : queued) {
    c->CloseWithError(0, "shutdown");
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
  auto c = Connection::Driver::New(shared_from_this(), false, cfg_, tls_, remote, local_);
  // The caller owns a client connection: dropping it ends the connection (see ~Connection).
  conns_[c.get()].conn = c.get();
  if (auto st = Connection::Driver::InitClient(*c); !st) {
    Connection::Driver::Teardown(*c);
    return Fail(st.error());
  }
  Connection::Driver::ScheduleWrite(*c);
  return c;
}

bool Transport::Register(const uint8_t* cid, size_t len, Connection* c) {
  auto key = CIDKey::From(cid, len);
  const bool inserted = cids_.Insert(key, c);
  if (inserted && onHandshakeThread_) {
    std::lock_guard lock(handshakeRoutes_->mu);
    handshakeRoutes_->ids.insert(key);
  }
  if (!inserted) {
    if (cids_.Find(key) == c) {
      return true;
    }
    // The connection that had the ID first keeps its route; taking it over would hand its
    // packets to `c`.
    stats_->cidCollisions.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (Slot* slot = slotOf(c)) {
    slot->ids.push_back(key.bytes);
  }
  return true;
}

void Transport::Unregister(const uint8_t* cid, size_t len) {
  auto key = CIDKey::From(cid, len);
  Connection* c = cids_.Find(key);
  if (c == nullptr) {
    return;
  }
  cids_.Erase(key);
  if (Slot* slot = slotOf(c)) {
    std::erase(slot->ids, key.bytes);
  }
  if (onHandshakeThread_) {
    std::lock_guard lock(handshakeRoutes_->mu);
    handshakeRoutes_->ids.erase(key);
  }
}

void Transport::Remove(Connection* c) {
  auto self = shared_from_this();
  if (Slot* slot = slotOf(c)) {
    timers_.Erase(slot);
    for (const auto& k : slot->ids) {
      cids_.Erase(CIDKey{k});
    }
    if (onHandshakeThread_) {
      // A connection that ends on the handshake thread.
      dropHandshakeRoutes(slot->ids);
      handshakeThreadLive_->fetch_sub(1, std::memory_order_release);
    }
    slot->ids.clear();
    releaseHandshake(*slot);
  }
  std::erase_if(waitingTx_, [c](const auto& p) { return p.get() == c; });
  // Pending-write lists hold the connection, which holds this transport: drop it from them.
  std::erase_if(dirty_, [c](const auto& p) { return p.get() == c; });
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
  Slot* slot = slotOf(c);
  if (slot == nullptr || slot->writeQueued) {
    return;
  }
  slot->writeQueued = true;
  dirty_.push_back(c->shared_from_this());
  if (!inTurn_ && !flushPosted_) {
    flushPosted_ = true;
    asio::post(ex_, [self = shared_from_this()] { self->flushDirty(); });
  }
}

void Transport::flushDirty() {
  flushToHandshakeThread();
  flushHandOffs();
  flushPosted_ = false;
  while (!dirty_.empty()) {
    auto list = std::move(dirty_);
    dirty_.clear();
    for (auto& c : list) {
      if (Slot* slot = slotOf(c.get())) {
        slot->writeQueued = false;
      }
      Connection::Driver::WriteOut(*c);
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
  armWake(); // for deadlines set while the loop turn ran
}

void Transport::releaseHandshake(Slot& slot) {
  if (slot.handshakeCounted) {
    slot.handshakeCounted = false;
    --handshaking_;
    halfOpen_->Release();
  }
}

void Transport::OnHandshakeCompleted(Connection* c) {
  if (Slot* slot = slotOf(c)) {
    releaseHandshake(*slot);
  }
  if (onHandshakeThread_) {
    leaving_.push_back(c->shared_from_this()); // once its handshake packets are written
    return;
  }
  queueForAccept(c);
}

void Transport::queueForAccept(Connection* c) {
  if (!accepting_ || closed_ || acceptQ_.size() >= cfg_.acceptQueue) {
    stats_->droppedBusy.fetch_add(1, std::memory_order_relaxed);
    // Stopped (one arriving from the handshake thread after the stop), or full.
    c->CloseWithError(0, accepting_ && !closed_ ? "server busy" : "shutdown");
    return;
  }
  acceptQ_.push_back(c->shared_from_this());
  acceptReady_.Notify();
}

void Transport::OnHandshakeEnded(Connection* c) {
  if (Slot* slot = slotOf(c)) {
    releaseHandshake(*slot);
  }
}

uint8_t* Transport::Reserve() {
  if (closed_ && txFd() < 0) {
    return nullptr;
  }
  if (io_.Full()) {
    Flush();
    if (io_.Full()) {
      return nullptr;
    }
  }
  return io_.Slot();
}

void Transport::Commit(size_t len, const sockaddr* to, socklen_t tolen, const sockaddr* from,
                       socklen_t fromlen) {
  io_.Commit(len, to, tolen, from, fromlen);
  if (io_.Full() && !txBlocked_) {
    Flush();
  }
  if (!inTurn_ && !flushPosted_) {
    flushPosted_ = true;
    asio::post(ex_, [self = shared_from_this()] { self->flushDirty(); });
  }
}

void Transport::SendNow(const uint8_t* data, size_t len, const asio::ip::udp::endpoint& to,
                        const asio::ip::udp::endpoint* from) {
  uint8_t* buf = Reserve();
  if (buf == nullptr || len > kSlot) {
    return; // the socket is saturated; the peer retransmits and gets another chance
  }
  std::memcpy(buf, data, len);
  Commit(len, to.data(), static_cast<socklen_t>(to.size()), from ? from->data() : nullptr,
         from ? static_cast<socklen_t>(from->size()) : 0);
}

void Transport::WaitTx(Connection* c) {
  waitingTx_.push_back(c->shared_from_this());
}

void Transport::Flush() {
  const int fd = txFd();
  if (fd < 0) {
    io_.Discard();
    return;
  }
  if (!io_.Send(fd, *stats_) && !txBlocked_) {
    txBlocked_ = true;
    asio::co_spawn(
        ex_, [self = shared_from_this()]() { return self->waitWritable(); }, asio::detached);
  }
}

asio::awaitable<void> Transport::waitWritable() {
  auto self = shared_from_this();
  boost::system::error_code ec;
  if (onHandshakeThread_) {
    // Its descriptor is not on the event loop: look again shortly.
    asio::steady_timer retry(ex_, std::chrono::milliseconds(1));
    co_await retry.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    ec = {};
    if (sendFd_ < 0) {
      ec = asio::error::bad_descriptor;
    }
  } else {
    co_await sock_.async_wait(asio::ip::udp::socket::wait_write,
                              asio::redirect_error(asio::use_awaitable, ec));
  }
  txBlocked_ = false;
  if (ec) {
    io_.Discard();
    co_return;
  }
  // Unsent packets slide to the front so that the batch has room again.
  io_.Compact();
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
  // Whether the last wake-up stopped at its limit with datagrams still queued.
  bool more = false;
  while (sock_.is_open()) {
    boost::system::error_code ec;
    if (more) {
      // The reactor reports datagrams as they arrive, not while they wait: what a wake-up
      // left queued is read once the loop's other handlers had their turn.
      co_await asio::post(ex_, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      // Starting the wait re-arms the socket with the reactor (one epoll_ctl; a zero-byte peek
      // cost a recvfrom per wake-up, and a second one when nothing was queued), and the re-arm
      // reports datagrams already queued too: none waits here for a later arrival.
      co_await sock_.async_wait(asio::ip::udp::socket::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec || !sock_.is_open()) {
      break;
    }
    more = true;
    // No more batches once this many datagrams were handled in a wake-up, however the kernel
    // coalesced them: the connections' handlers and everything else on this loop run only
    // once it yields, so a flood of one peer's coalesced datagrams must not make the others
    // wait much longer than uncoalesced ones did.
    size_t handled = 0;
    while (handled < 8 * kBatch && sock_.is_open()) {
      if (handshakeSide_) {
        // One decision for the whole batch, so that one client's packets in it go one way.
        const auto now = std::chrono::steady_clock::now();
        if (datagramSeen_) {
          datagramSeen_ = false;
          datagramsAt_ = now;
        }
        carrying_ = now - datagramsAt_ < kCarrying;
      }
      const int n = io_.Receive(fd);
      if (n <= 0) {
        more = false;
        break;
      }
      LoopTurn turn(*this);
      for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        const UdpBatch::Message m = io_.At(i);
        if (m.truncated) {
          ++handled;
          stats_->packetsIn.fetch_add(1, std::memory_order_relaxed);
          stats_->bytesIn.fetch_add(m.len, std::memory_order_relaxed);
          stats_->droppedTruncated.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        const uint8_t* data = m.data;
        const size_t len = m.len;
        const size_t seg = m.segment;
        const size_t count = seg == 0 ? 1 : (len + seg - 1) / seg;
        stats_->packetsIn.fetch_add(count, std::memory_order_relaxed);
        stats_->bytesIn.fetch_add(len, std::memory_order_relaxed);
        handled += count;
        if (count > 1) {
          stats_->groMessages.fetch_add(1, std::memory_order_relaxed);
          stats_->groSegments.fetch_add(count, std::memory_order_relaxed);
        }
        asio::ip::udp::endpoint from, local;
        if (!io_.Addresses(i, from, local)) {
          continue;
        }
        size_t off = 0;
        do {
          const size_t segLen = std::min(seg, len - off);
          const uint8_t* p = data + off;
          off += segLen;
          // Larger than any packet we accept: what a 2 KiB entry would have truncated.
          if (segLen > kSlot) {
            stats_->droppedTruncated.fetch_add(1, std::memory_order_relaxed);
            continue;
          }
          const auto kind = onDatagram(p, segLen, from, local, server_ ? Pass::kSort : Pass::kNow);
          if (kind == Route::kHandshakeStep || kind == Route::kNewConnection) {
            later_.push_back(Later{p, segLen, kind, from, local});
          }
        } while (off < len);
      }
      // Handshake work comes after every packet of running connections in the batch: first
      // the next steps of handshakes under way (bounded by the connections admitted), then
      // new connections, at most handshakesPerTurn per turn, the oldest waiting ones first.
      for (const auto& l : later_) {
        if (l.kind == Route::kHandshakeStep) {
          onDatagram(l.data, l.len, l.from, l.local);
        }
      }
      size_t budget = runBacklog(std::max<size_t>(1, cfg_.handshakesPerTurn));
      for (const auto& l : later_) {
        if (l.kind != Route::kNewConnection) {
          continue;
        }
        if (budget > 0 && backlogCount_ == 0) {
          --budget;
          onDatagram(l.data, l.len, l.from, l.local);
        } else {
          onDatagram(l.data, l.len, l.from, l.local, Pass::kOverBudget);
        }
      }
      later_.clear();
      postBacklogTurn();
      runTimers();
      turn.End();
      if (static_cast<size_t>(n) < io_.Entries()) {
        more = false;
        break;
      }
    }
  }
}

void Transport::queueBacklog(const uint8_t* data, size_t len, const asio::ip::udp::endpoint& from,
                             const asio::ip::udp::endpoint& local) {
  const size_t cap = std::max<size_t>(1, cfg_.handshakeBacklog);
  if (backlogCount_ == cap || len > kSlot) {
    stats_->droppedBusy.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!backlogBuf_) {
    backlogBuf_ = std::make_unique_for_overwrite<uint8_t[]>(cap * kSlot);
    backlog_.resize(cap);
  }
  const size_t slot = (backlogHead_ + backlogCount_) % cap;
  std::memcpy(backlogBuf_.get() + slot * kSlot, data, len);
  backlog_[slot] = Deferred{len, from, local};
  ++backlogCount_;
  stats_->handshakesDeferred.fetch_add(1, std::memory_order_relaxed);
}

size_t Transport::runBacklog(size_t budget) {
  const size_t cap = backlog_.size();
  while (budget > 0 && backlogCount_ > 0) {
    const size_t slot = backlogHead_;
    backlogHead_ = (backlogHead_ + 1) % cap;
    --backlogCount_;
    --budget;
    const Deferred d = backlog_[slot];
    onDatagram(backlogBuf_.get() + slot * kSlot, d.len, d.from, d.local);
    if (closed_) {
      backlogCount_ = 0;
    }
  }
  return budget;
}

void Transport::postBacklogTurn() {
  // The rest waits for a later turn: packets that arrive meanwhile are read first.
  if (backlogCount_ == 0 || turnPosted_) {
    return;
  }
  turnPosted_ = true;
  asio::post(ex_, [self = shared_from_this()] {
    self->turnPosted_ = false;
    if (self->backlogCount_ == 0) {
      return;
    }
    LoopTurn turn(*self);
    self->runBacklog(std::max<size_t>(1, self->cfg_.handshakesPerTurn));
    turn.End();
    self->postBacklogTurn();
  });
}

// What the classifier may look up in this transport.
class Transport::View final : public RoutingView {
public:
  View(const Transport& t, Pass p) : t_(t) {
    role = !t.server_             ? Role::kClient
           : t.onHandshakeThread_ ? Role::kHandshakeThread
                                  : Role::kWorker;
    pass = p;
    accepting = t.accepting_;
    closed = t.closed_;
    handshakeThread = t.handshakeSide_ != nullptr;
    returned = t.returned_;
    carrying = t.carrying_;
    groupSize = t.group_ ? t.group_->Size() : 0;
    workerIndex = t.workerIndex_;
  }
  Local LocalConnection(const CIDKey& dcid) const override {
    Connection* c = t_.cids_.Find(dcid);
    if (c == nullptr) {
      return {};
    }
    return {c, Connection::Driver::Handshaking(*c)};
  }
  bool OnHandshakeThread(const CIDKey& dcid) const override {
    return t_.routedToHandshakeThread(dcid);
  }
  bool SentToHandshakeThread(const CIDKey& dcid) const override {
    return t_.passedInitials_.contains(dcid);
  }
  bool WorkerRunning(size_t i) const override { return t_.group_->Running(i); }
  Connection* SoleConnection() const override {
    return t_.conns_.size() == 1 ? t_.conns_.begin()->second.conn : nullptr;
  }

private:
  const Transport& t_;
};

Route Transport::onDatagram(const uint8_t* data, size_t len, const asio::ip::udp::endpoint& from,
                            const asio::ip::udp::endpoint& local, Pass pass) {
  const Decision d = Classify(data, len, View(*this, pass));
  switch (d.route) {
  case Route::kConnection:
    Connection::Driver::OnPacket(*d.conn, data, len, from, local);
    break;
  case Route::kHandshakeStep:
    return d.route; // after the batch's running connections
  case Route::kOtherWorker:
    handOff(d.worker, data, len, from, local);
    break;
  case Route::kHandshakeThread:
    if (!passToHandshakeThread(data, len, from, local, d.opens)) {
      stats_->droppedBusy.fetch_add(1, std::memory_order_relaxed);
    } else if (d.opens) {
      rememberPassedInitial(CIDKey::From(d.vc.dcid, d.vc.dcidlen));
    }
    break;
  case Route::kWaitForArrival:
    waitForArrival(d.vc, data, len, from, local);
    break;
  case Route::kReturnToWorker:
    returnUnknown(data, len, from, local);
    break;
  case Route::kNewConnection:
    if (pass == Pass::kSort) {
      return d.route; // after the batch's running connections, within the turn's budget
    }
    openConnection(d.hd, data, len, from, local);
    break;
  case Route::kOverBudget:
    handleOverBudget(d.vc, data, len, from, local);
    break;
  case Route::kStatelessReset:
    stats_->droppedUnknown.fetch_add(1, std::memory_order_relaxed);
    sendStatelessReset(d.vc, len, from, local);
    break;
  case Route::kVersionNegotiation:
    sendVersionNegotiation(d.vc, from, local);
    break;
  case Route::kDrop:
    switch (d.reason) {
    case DropReason::kEmpty:
    case DropReason::kMalformed:
      stats_->droppedMalformed.fetch_add(1, std::memory_order_relaxed);
      break;
    case DropReason::kNotAccepting:
    case DropReason::kNotInitial:
      stats_->droppedUnknown.fetch_add(1, std::memory_order_relaxed);
      break;
    case DropReason::kNone:
    case DropReason::kUnsupportedVersion:
      break;
    }
    break;
  }
  return Route::kConnection;
}

void Transport::openConnection(const ngtcp2_pkt_hd& hd, const uint8_t* data, size_t len,
                               const asio::ip::udp::endpoint& from,
                               const asio::ip::udp::endpoint& local) {
  // Address validation: a client that returns our Retry's token has shown it receives at its
  // address; under load, others get a Retry first, so that forged Initials pin nothing.
  ngtcp2_cid retryODCID;
  bool validated = false;
  if (hd.tokenlen > 0 && hd.token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    if (!VerifyRetryToken(hd, from.data(), static_cast<socklen_t>(from.size()), secret_,
                          retryODCID)) {
      // Refused at once (INVALID_TOKEN) rather than left to time out.
      stats_->retryTokensBad.fetch_add(1, std::memory_order_relaxed);
      std::array<uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
      if (const size_t n = WriteInitialClose(buf, hd, NGTCP2_INVALID_TOKEN); n > 0) {
        SendNow(buf.data(), n, from, &local);
      }
      return;
    }
    validated = true;
  }
  if (!validated && halfOpen_->WantRetry(std::chrono::steady_clock::now())) {
    sendRetry(hd, from, local);
    return;
  }
  if (!halfOpen_->TryAcquire()) {
    stats_->droppedBusy.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // The place is the connection's until its handshake ends (handshakeCounted_).
  // The settings published for new handshakes: one atomic load, no file access.
  std::shared_ptr<const TLSConfig> tls = tls_;
  if (tls_->files) {
    if (tlsWatch_) {
      tlsWatch_->Poll();
    }
    tls = tls_->files->Current();
    if (!tls) {
      // The settings for this handshake could not be built (for example a broken certificate
      // file); refuse this client without touching other connections.
      stats_->handshakeRefused.fetch_add(1, std::memory_order_relaxed);
      halfOpen_->Release();
      std::array<uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
      if (const size_t n = WriteInitialClose(buf, hd, NGTCP2_CONNECTION_REFUSED,
                                             "tls configuration unavailable");
          n > 0) {
        SendNow(buf.data(), n, from, &local);
      }
      return;
    }
  }
  auto c = Connection::Driver::New(shared_from_this(), true, cfg_, tls, from, local);
  Slot& slot = conns_[c.get()];
  slot.conn = c.get();
  slot.ref = c;
  slot.handshakeCounted = true;
  ++handshaking_;
  if (onHandshakeThread_) {
    handshakeThreadLive_->fetch_add(1, std::memory_order_release);
  }
  if (auto st =
          Connection::Driver::InitServer(*c, hd, hd.version, validated ? &retryODCID : nullptr);
      !st) {
    Connection::Driver::Teardown(*c);
    return;
  }
  Connection::Driver::OnPacket(*c, data, len, from, local);
}

void Transport::SetDeadline(Connection* c, std::chrono::steady_clock::time_point at) {
  Slot* slot = slotOf(c);
  if (slot == nullptr) {
    return;
  }
  timers_.Set(slot, at);
  if (at != std::chrono::steady_clock::time_point::max() && !inTurn_) {
    armWake();
  }
}

void Transport::armWake() {
  if (timers_.Empty() || closed_) {
    return;
  }
  const auto next = timers_.Top()->deadline;
  // An armed wake-up a little later than the earliest deadline is good enough: re-arming costs
  // a system call.
  if (wakeAt_ != std::chrono::steady_clock::time_point::max() && next + kTimerSlack >= wakeAt_) {
    return;
  }
  wakeAt_ = next;
  wake_.expires_at(next);
  wake_.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) {
      return;
    }
    if (auto t = w.lock()) {
      t->wakeAt_ = std::chrono::steady_clock::time_point::max();
      LoopTurn turn(*t);
      t->runTimers();
      turn.End();
    }
  });
}

void Transport::runTimers() {
  if (!waiting_.empty()) {
    releaseWaiting(std::chrono::steady_clock::now());
  }
  if (!passedInitialsOrder_.empty()) {
    forgetPassedInitials(std::chrono::steady_clock::now());
  }
  if (!timers_.Empty()) {
    // Due connections are taken out first, so one that sets a deadline that is due again
    // waits for the next turn.
    const auto horizon = std::chrono::steady_clock::now();
    while (!timers_.Empty() && timers_.Top()->deadline <= horizon) {
      Slot* slot = timers_.Top();
      timers_.Erase(slot);
      due_.push_back(slot->conn->shared_from_this());
    }
    for (auto& c : due_) {
      Connection::Driver::OnTimer(*c);
    }
    due_.clear();
  }
  armWake();
}

void Transport::handOff(size_t owner, const uint8_t* data, size_t len,
                        const asio::ip::udp::endpoint& from, const asio::ip::udp::endpoint& local) {
  auto target = group_->Member(owner);
  if (!target) {
    // It stopped since the packet was classified: the group is going down.
    stats_->droppedUnknown.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (handOffs_.size() < group_->Size()) {
    handOffs_.resize(group_->Size());
  }
  auto& out = handOffs_[owner];
  if (!out) {
    out = std::make_unique<HandOffBatch>();
  }
  // The packets in flight to one worker are bounded: a flood of IDs naming another worker
  // costs its sender a copy each, never an unbounded queue at the worker.
  if (target->handOffQueued_.load(std::memory_order_relaxed) + out->entries.size() >=
      kMaxHandOffsQueued) {
    stats_->droppedBusy.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  stats_->handedOff.fetch_add(1, std::memory_order_relaxed);
  out->entries.push_back({out->bytes.size(), len, from, local});
  out->bytes.insert(out->bytes.end(), data, data + len);
  handOffsPending_ = true;
}

void Transport::flushHandOffs() {
  if (!handOffsPending_) {
    return;
  }
  handOffsPending_ = false;
  auto& mail = group_->Mail();
  const uint32_t self = group_->Endpoint(workerIndex_);
  bool sent = false;
  for (size_t i = 0; i < handOffs_.size(); ++i) {
    auto& out = handOffs_[i];
    if (!out || out->entries.empty()) {
      continue;
    }
    auto target = group_->Member(i);
    const uint32_t to = group_->Endpoint(i);
    if (!target || self == HandOffs::kNone || to == HandOffs::kNone) {
      out->entries.clear();
      out->bytes.clear();
      continue;
    }
    // One batch per worker and turn, however many packets it carries; the mailbox wakes the
    // receiving worker once for every sender's batches.
    target->handOffQueued_.fetch_add(out->entries.size(), std::memory_order_relaxed);
    out->target = i;
    const size_t n = out->entries.size();
    if (!mail.Send(self, to, std::move(out))) {
      target->handOffQueued_.fetch_sub(n, std::memory_order_relaxed);
    }
    sent = true;
  }
  if (sent) {
    mail.Flush(self);
  }
}

void Transport::onHandedOff(const HandOffBatch& batch) {
  handOffQueued_.fetch_sub(batch.entries.size(), std::memory_order_relaxed);
  if (closed_) {
    return;
  }
  stats_->packetsIn.fetch_add(batch.entries.size(), std::memory_order_relaxed);
  // The same order as a receive batch: handshake work waits for the per-turn budget.
  LoopTurn turn(*this);
  for (const auto& e : batch.entries) {
    const uint8_t* data = batch.bytes.data() + e.offset;
    const auto kind = onDatagram(data, e.len, e.from, e.local, server_ ? Pass::kSort : Pass::kNow);
    if (kind == Route::kHandshakeStep) {
      onDatagram(data, e.len, e.from, e.local);
    } else if (kind == Route::kNewConnection) {
      onDatagram(data, e.len, e.from, e.local, Pass::kOverBudget);
    }
  }
  postBacklogTurn();
  turn.End();
}

void Transport::sendRetry(const ngtcp2_pkt_hd& hd, const asio::ip::udp::endpoint& to,
                          const asio::ip::udp::endpoint& local) {
  // The client's next Initial goes to this ID, of our form: it reaches this worker.
  ngtcp2_cid scid;
  scid.datalen = kSCIDLen;
  NewConnectionID(scid.data, scid.datalen);
  std::array<uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
  const size_t n = WriteRetry(buf, hd, to.data(), static_cast<socklen_t>(to.size()), scid, secret_);
  if (n > 0) {
    stats_->retriesSent.fetch_add(1, std::memory_order_relaxed);
    SendNow(buf.data(), n, to, &local);
  }
}

void Transport::sendStatelessReset(const ngtcp2_version_cid& vc, size_t triggerLen,
                                   const asio::ip::udp::endpoint& to,
                                   const asio::ip::udp::endpoint& local) {
  const size_t len = StatelessResetLength(triggerLen, vc.dcidlen);
  if (len == 0) {
    return;
  }
  if (!resetRation_) {
    resetRation_ = std::make_unique<ResetRation>(CIDHash::Key() ^ 0x9e3779b97f4a7c15ULL);
  }
  if (!resetRation_->Allow(to.data(), std::chrono::steady_clock::now())) {
    stats_->statelessResetsLimited.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::array<uint8_t, kMaxStatelessReset> buf;
  const size_t n = WriteStatelessReset(buf, len, vc.dcid, vc.dcidlen, secret_);
  if (n > 0) {
    stats_->statelessResets.fetch_add(1, std::memory_order_relaxed);
    SendNow(buf.data(), n, to, &local);
  }
}

void Transport::sendVersionNegotiation(const ngtcp2_version_cid& vc,
                                       const asio::ip::udp::endpoint& to,
                                       const asio::ip::udp::endpoint& local) {
  stats_->versionNegotiations.fetch_add(1, std::memory_order_relaxed);
  std::array<uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
  if (const size_t n = WriteVersionNegotiation(buf, vc); n > 0) {
    SendNow(buf.data(), n, to, &local);
  }
}

} // namespace kestal::quic
