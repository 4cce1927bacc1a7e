// The handshake offload of a worker: its handshake side on the handshake thread, the packets
// passed there and returned, and the established connections sent back (see transport.h).

#include "quic/transport.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <fcntl.h>
#include <future>
#include <ngtcp2/ngtcp2.h>
#include <unistd.h>

namespace kestal::quic {

namespace {

// How long a close from outside the loop waits for the handshake thread to close its side.
constexpr std::chrono::seconds kHandshakeSideCloseLimit{2};

} // namespace

void Transport::startHandshakeSide() {
  // The handshake side sends from this socket (a duplicate descriptor) and never reads it.
  const int fd = ::fcntl(sock_.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    return; // handshakes stay on this loop
  }
  auto h = std::make_shared<Transport>(handshakes_->Executor(), true, cfg_, tls_);
  h->handshakes_ = handshakes_;
  h->sendFd_ = fd;
  h->local_ = local_;
  h->secret_ = secret_;
  h->group_ = group_;
  h->workerIndex_ = workerIndex_;
  h->io_.ShareSettings(io_);
  h->stats_ = stats_;
  h->halfOpen_ = halfOpen_;
  h->accepting_ = true;
  h->onHandshakeThread_ = true;
  h->worker_ = weak_from_this();
  passedOpens_ = h->passedOpens_ = std::make_shared<std::atomic<size_t>>(0);
  passedSteps_ = h->passedSteps_ = std::make_shared<std::atomic<size_t>>(0);
  handshakeThreadLive_ = h->handshakeThreadLive_ = std::make_shared<std::atomic<size_t>>(0);
  handshakeRoutes_ = h->handshakeRoutes_ = std::make_shared<Routes>();
  handshakeSide_ = h;
  asio::post(h->ex_, [h] {
    if (h->tls_ && h->tls_->files && !h->tlsWatch_ && !h->closed_) {
      h->tlsWatch_ = std::make_unique<TLSFilesWatch>(h->ex_, h->tls_->files);
    }
  });
}

bool Transport::passToHandshakeThread(const uint8_t* data, size_t len,
                                      const asio::ip::udp::endpoint& from,
                                      const asio::ip::udp::endpoint& local, bool opens) {
  // Bounded like the backlog it replaces: a handshake thread that falls behind costs the
  // worker nothing but the drops.
  const size_t cap = std::max<size_t>(1, cfg_.handshakeBacklog);
  auto& count = opens ? *passedOpens_ : *passedSteps_;
  size_t queued = count.load(std::memory_order_relaxed);
  do {
    if (queued >= cap) {
      return false;
    }
  } while (!count.compare_exchange_weak(queued, queued + 1, std::memory_order_relaxed));
  stats_->handshakePackets.fetch_add(1, std::memory_order_relaxed);
  toHandshakeThread_.push_back(Packet{std::vector<uint8_t>(data, data + len), from, local, opens});
  if (!inTurn_) {
    flushToHandshakeThread();
  }
  return true;
}

void Transport::flushToHandshakeThread() {
  if (toHandshakeThread_.empty()) {
    return;
  }
  auto batch = std::make_shared<std::vector<Packet>>(std::move(toHandshakeThread_));
  toHandshakeThread_.clear();
  if (!handshakeSide_) {
    releasePassed(*batch);
    return;
  }
  asio::post(handshakeSide_->ex_, [h = handshakeSide_, batch] { h->handlePassed(*batch); });
}

void Transport::dropHandshakeRoutes(const std::vector<std::array<uint8_t, 21>>& ids) {
  std::lock_guard lock(handshakeRoutes_->mu);
  for (const auto& k : ids) {
    handshakeRoutes_->ids.erase(CIDKey{k});
  }
}

bool Transport::routedToHandshakeThread(const CIDKey& dcid) const {
  if (!handshakeRoutes_ || handshakeThreadLive_->load(std::memory_order_acquire) == 0) {
    return false;
  }
  // Never wait for the lower-priority handshake thread here: while it holds the table, the
  // packet goes there, and one it does not know comes back (see returnUnknown).
  std::unique_lock lock(handshakeRoutes_->mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    return true;
  }
  return handshakeRoutes_->ids.contains(dcid);
}

void Transport::waitForArrival(const ngtcp2_version_cid& vc, const uint8_t* data, size_t len,
                               const asio::ip::udp::endpoint& from,
                               const asio::ip::udp::endpoint& local) {
  if (waiting_.size() >= kWaitingMax) {
    // The oldest goes on now, as if it had waited its time.
    releaseWaiting(std::chrono::steady_clock::time_point::max());
  }
  waiting_.push_back(Waiting{Packet{std::vector<uint8_t>(data, data + len), from, local},
                             CIDKey::From(vc.dcid, vc.dcidlen), std::chrono::steady_clock::now()});
}

void Transport::releaseWaiting(std::chrono::steady_clock::time_point now) {
  const bool all = now == std::chrono::steady_clock::time_point::max();
  while (!waiting_.empty()) {
    const bool there = routedToHandshakeThread(waiting_.front().dcid);
    if (there && !all && now - waiting_.front().at < kWaitFor) {
      break;
    }
    Waiting h = std::move(waiting_.front());
    waiting_.pop_front();
    if (!there) {
      // Its connection is here now (held while the hand-over was under way) or nowhere.
      handleReturned(h.p.data.data(), h.p.data.size(), h.p.from, h.p.local);
    } else if (!passToHandshakeThread(h.p.data.data(), h.p.data.size(), h.p.from, h.p.local,
                                      false)) {
      stats_->droppedBusy.fetch_add(1, std::memory_order_relaxed);
    }
    if (all) {
      break;
    }
  }
}

void Transport::handlePassed(std::vector<Packet>& batch) {
  if (!closed_) {
    LoopTurn turn(*this);
    for (const auto& p : batch) {
      onDatagram(p.data.data(), p.data.size(), p.from, p.local);
      if (closed_) {
        break;
      }
    }
    turn.End();
    sendEstablished();
  }
  releasePassed(batch);
}

void Transport::releasePassed(const std::vector<Packet>& batch) {
  const auto opens = static_cast<size_t>(
      std::count_if(batch.begin(), batch.end(), [](const Packet& p) { return p.opens; }));
  passedOpens_->fetch_sub(opens, std::memory_order_relaxed);
  passedSteps_->fetch_sub(batch.size() - opens, std::memory_order_relaxed);
}

void Transport::returnUnknown(const uint8_t* data, size_t len, const asio::ip::udp::endpoint& from,
                              const asio::ip::udp::endpoint& local) {
  auto worker = worker_.lock();
  if (!worker) {
    return;
  }
  auto copy = std::make_shared<std::vector<uint8_t>>(data, data + len);
  asio::post(worker->ex_, [worker, copy, from, local] {
    if (worker->closed_) {
      return;
    }
    LoopTurn turn(*worker);
    worker->handleReturned(copy->data(), copy->size(), from, local);
    turn.End();
  });
}

void Transport::handleReturned(const uint8_t* data, size_t len, const asio::ip::udp::endpoint& from,
                               const asio::ip::udp::endpoint& local) {
  returned_ = true;
  onDatagram(data, len, from, local);
  returned_ = false;
}

void Transport::sendEstablished() {
  if (leaving_.empty()) {
    return;
  }
  auto worker = worker_.lock();
  auto list = std::move(leaving_);
  leaving_.clear();
  std::vector<InTransit> moved;
  for (auto& c : list) {
    Slot* slot = slotOf(c.get());
    // A connection that closed meanwhile ends here, like any other of this transport's.
    if (c->IsClosed() || !Connection::Driver::RunsOn(*c, this) || slot == nullptr) {
      continue;
    }
    if (!worker) {
      c->CloseWithError(0, "shutdown");
      continue;
    }
    // Out of every table of this transport; the worker registers its IDs and deadline again.
    InTransit t{std::move(c), std::move(slot->ids), slot->deadline};
    timers_.Erase(slot);
    for (const auto& k : t.ids) {
      cids_.Erase(CIDKey{k});
    }
    std::erase_if(waitingTx_, [&t](const auto& p) { return p == t.conn; });
    std::erase_if(dirty_, [&t](const auto& p) { return p == t.conn; });
    conns_.erase(t.conn.get());
    // Nobody may reach this transport through it on the way (takeEstablished sets the worker).
    Connection::Driver::Detach(*t.conn);
    stats_->handshakesMoved.fetch_add(1, std::memory_order_relaxed);
    moved.push_back(std::move(t));
  }
  if (!moved.empty()) {
    asio::post(worker->ex_, [worker, moved = std::move(moved)]() mutable {
      for (auto& t : moved) {
        worker->takeEstablished(std::move(t));
      }
      worker->flushDirty();
    });
  }
}

void Transport::takeEstablished(InTransit t) {
  const std::shared_ptr<Connection> c = std::move(t.conn);
  Connection::Driver::Rebind(*c, shared_from_this());
  dropHandshakeRoutes(t.ids);
  Slot& slot = conns_[c.get()];
  slot.conn = c.get();
  slot.ref = c;
  for (const auto& k : t.ids) {
    if (cids_.Insert(CIDKey{k}, c.get())) {
      slot.ids.push_back(k);
    } else {
      stats_->cidCollisions.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // Counted until its IDs left the routes (routedToHandshakeThread looks at them only while some
  // are).
  handshakeThreadLive_->fetch_sub(1, std::memory_order_release);
  if (closed_) {
    c->CloseWithError(0, "shutdown");
    Connection::Driver::Teardown(*c);
    return;
  }
  if (t.deadline != std::chrono::steady_clock::time_point::max()) {
    SetDeadline(c.get(), t.deadline);
  }
  queueForAccept(c.get());
  // Its packets that arrived before it did, in their order.
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (cids_.Find(it->dcid) != c.get()) {
      ++it;
      continue;
    }
    Packet p = std::move(it->p);
    it = waiting_.erase(it);
    Connection::Driver::OnPacket(*c, p.data.data(), p.data.size(), p.from, p.local);
  }
  Connection::Driver::ScheduleWrite(*c);
}

void Transport::closeHandshakeSide() {
  if (!handshakeSide_) {
    return;
  }
  auto h = std::move(handshakeSide_);
  waiting_.clear();
  flushToHandshakeThread(); // drops what was queued for it
  // Once the thread has ended, nothing runs there any more.
  if (handshakes_->OnThisThread() || handshakes_->Stopped()) {
    h->Close();
    return;
  }
  const auto* loop = ex_.target<asio::io_context::executor_type>();
  if (loop != nullptr && loop->running_in_this_thread()) {
    // A worker never waits: the handshake side's duplicate of the socket closes there, after what
    // was posted to it before, and whoever stops the handshake thread waits for that.
    asio::post(h->ex_, [h] { h->Close(); });
    return;
  }
  // Closed from outside the loop (a control thread, a test, the last reference going): the
  // socket must be gone when Close returns.
  auto done = std::make_shared<std::promise<void>>();
  auto closed = done->get_future();
  asio::post(h->ex_, [h, done] {
    h->Close();
    done->set_value();
  });
  (void)closed.wait_for(kHandshakeSideCloseLimit);
}

void Transport::handleOverBudget(const ngtcp2_version_cid& vc, const uint8_t* data, size_t len,
                                 const asio::ip::udp::endpoint& from,
                                 const asio::ip::udp::endpoint& local) {
  if (!handshakeSide_) {
    queueBacklog(data, len, from, local);
    return;
  }
  if (!passToHandshakeThread(data, len, from, local, true)) {
    stats_->droppedBusy.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  rememberPassedInitial(CIDKey::From(vc.dcid, vc.dcidlen));
}

void Transport::rememberPassedInitial(const CIDKey& dcid) {
  if (passedInitialsOrder_.size() >= kPassedInitialsMax) {
    passedInitials_.erase(passedInitialsOrder_.front().second);
    passedInitialsOrder_.pop_front();
  }
  if (passedInitials_.insert(dcid).second) {
    passedInitialsOrder_.emplace_back(std::chrono::steady_clock::now() + cfg_.handshakeIdleTimeout,
                                      dcid);
  }
}

void Transport::forgetPassedInitials(std::chrono::steady_clock::time_point now) {
  while (!passedInitialsOrder_.empty() && passedInitialsOrder_.front().first <= now) {
    passedInitials_.erase(passedInitialsOrder_.front().second);
    passedInitialsOrder_.pop_front();
  }
}

} // namespace kestal::quic
