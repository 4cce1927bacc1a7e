/*
 * Carries one stream's bytes between coroutines and the connection's ngtcp2 callbacks. Received
 * bytes go from onData into rx_ and out through Read, which then returns flow-control credit;
 * written bytes are copied by Write into blocks_, queued on the connection and freed by onAcked.
 * The callbacks change state and notify, and a woken coroutine loops to check that state again.
 * Nothing here locks, so all calls must run on the connection's executor.
 */
#include "quic/stream.h"

#include "quic/connection.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fmt/format.h>
#include <ngtcp2/ngtcp2.h>

namespace kestal::quic {

Stream::Stream(std::shared_ptr<Connection> conn, int64_t id)
    : conn_(conn), id_(id), budget_(conn->peerBudget_), readable_(conn->ex_), writable_(conn->ex_) {
}

Stream::~Stream() {
  // Unread bytes of a stream nobody holds any more would otherwise stay charged to the
  // connection's window for good.
  if (rxHead_ < rx_.size()) {
    discardUnread(conn_.lock());
  }
}

void Stream::discardUnread(const std::shared_ptr<Connection>& conn) {
  // Counted before the clear. Bytes below rxHead_ were already released by Read: with 16000
  // buffered and 10000 read, 6000 go back. A second call finds 0, so nothing is credited twice.
  const size_t unread = rx_.size() - rxHead_;
  rx_.clear();
  rxHead_ = 0;
  if (budget_) {
    budget_->Release(unread);
  }
  if (unread > 0 && conn) {
    // Only the connection's window: the stream's own window no longer matters once nobody
    // reads it. ngtcp2 itself returns what it never handed to us.
    conn->creditConsumed(nullptr, unread, false);
  }
}

bool Stream::hasPendingSend() const {
  return !writeShut_ && (sent_ < end_ || (finQueued_ && !finSent_));
}

void Stream::onData(const uint8_t* data, size_t len, bool fin) {
  if (readCanceled_ && len > 0) {
    // Delivered after the read side was dropped (ngtcp2 stops once it knows): nobody reads it.
    if (auto conn = conn_.lock(); conn && conn->conn_ != nullptr) {
      ngtcp2_conn_extend_max_offset(conn->conn_.get(), len);
    }
  } else if (len > 0) {
    if (rxHead_ == rx_.size()) {
      rx_.clear();
      rxHead_ = 0;
    }
    rx_.insert(rx_.end(), data, data + len);
    if (budget_) {
      budget_->Hold(len);
    }
  }
  if (fin) {
    finReceived_ = true;
  }
  readable_.Notify();
}

void Stream::onAcked(uint64_t offset) {
  // A repeated or older offset would wrap the unsigned subtraction below.
  if (offset <= acked_) {
    return;
  }
  releaseBudget(offset - acked_);
  acked_ = offset;
  // Blocks go only when whole: with base_ 0 and 40000 bytes acknowledged two are freed, base_
  // becomes 32768, and the third waits for 49152.
  while (!blocks_.empty() && base_ + kBlock <= acked_) {
    blocks_.pop_front();
    base_ += kBlock;
  }
  writable_.Notify();
}

void Stream::releaseBudget(uint64_t n) {
  auto conn = conn_.lock();
  if (!conn || n == 0) {
    return;
  }
  conn->streamsUnacked_ -= std::min(conn->streamsUnacked_, n);
  // The freed budget may be what a writer on another stream waits for, so all are woken and each
  // works out its room again.
  if (conn->budgetWaiters_ > 0) {
    for (auto& [_, s] : conn->streams_) {
      s->writable_.Notify();
    }
  }
}

void Stream::onReset(uint64_t code) {
  resetCode_ = code;
  discardUnread(conn_.lock());
  readable_.Notify();
}

void Stream::onStopSending(uint64_t code) {
  stopSendingCode_ = code;
  writeShut_ = true;
  writable_.Notify();
}

void Stream::onClosed() {
  closed_ = true;
  // ngtcp2 no longer references our send buffer.
  blocks_.clear();
  base_ = end_;
  // Must run before acked_ moves, or the difference is 0 and the abandoned bytes stay charged to
  // the connection.
  releaseBudget(end_ - acked_);
  acked_ = end_;
  readable_.Notify();
  writable_.Notify();
}

// Sets no state: the waiters look at IsClosed(), which must already be true or they wait again.
void Stream::onConnectionClosed() {
  readable_.Notify();
  writable_.Notify();
}

Status Stream::writeError(const std::shared_ptr<Connection>& conn) const {
  if (!conn) {
    return Fail(ErrConnectionClosed);
  }
  if (conn->IsClosed()) {
    return Fail(conn->closedError());
  }
  if (stopSendingCode_) {
    return Fail(Error::WithCause(fmt::format("stream stopped by peer (code {})", *stopSendingCode_),
                                 ErrStreamClosed));
  }
  if (writeShut_ || finQueued_ || closed_) {
    return Fail(ErrStreamClosed);
  }
  return {};
}

asio::awaitable<Result<size_t>> Stream::Read(std::span<uint8_t> buf) {
  auto conn = conn_.lock();
  for (;;) {
    // Buffered bytes come before any end or error, so data received before a FIN or a connection
    // close is still delivered.
    if (rxHead_ < rx_.size()) {
      size_t n = std::min(buf.size(), rx_.size() - rxHead_);
      std::memcpy(buf.data(), rx_.data() + rxHead_, n);
      rxHead_ += n;
      if (rxHead_ == rx_.size()) {
        rx_.clear();
        rxHead_ = 0;
      } else if (rxHead_ > 64 * 1024 && rxHead_ * 2 > rx_.size()) {
        // Waits until more than half the buffer is read, so fewer bytes move than were consumed:
        // 70000 read of 100000 moves 30000, 70000 of 200000 moves none.
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<ptrdiff_t>(rxHead_));
        rxHead_ = 0;
      }
      if (budget_) {
        budget_->Release(n);
      }
      if (conn) {
        // Only now may the peer send more: this is the backpressure of a slow reader.
        conn->creditConsumed(this, n, true);
      }
      co_return n;
    }
    if (resetCode_) {
      co_return Fail(Error::WithCause(fmt::format("stream reset by peer (code {})", *resetCode_),
                                      ErrStreamReset));
    }
    if (finReceived_) {
      co_return size_t{0};
    }
    if (readCanceled_) {
      co_return Fail(ErrStreamClosed);
    }
    if (!conn || conn->IsClosed()) {
      co_return Fail(conn ? conn->closedError() : ErrConnectionClosed);
    }
    if (closed_) {
      co_return size_t{0};
    }
    if (buf.empty()) {
      co_return size_t{0};
    }
    if (!co_await readable_.Wait()) {
      co_return Fail(ErrCanceled);
    }
  }
}

asio::awaitable<Result<Bytes>> Stream::ReadAll(size_t limit) {
  Bytes out;
  std::array<uint8_t, 16 * 1024> buf;
  for (;;) {
    auto n = co_await Read(buf);
    if (!n) {
      co_return Fail(n.error());
    }
    if (*n == 0) {
      co_return out;
    }
    // Exactly limit bytes pass: with 20000, chunks of 16384 and 3616 succeed, one byte more fails.
    if (out.size() + *n > limit) {
      co_return Fail(fmt::format("stream data exceeds {} bytes", limit));
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

asio::awaitable<Result<size_t>> Stream::Write(std::span<const uint8_t> data) {
  auto conn = conn_.lock();
  if (!conn) {
    co_return Fail(ErrConnectionClosed);
  }
  size_t done = 0;
  const size_t streamLimit = std::max<size_t>(conn->cfg_.streamSendBuffer, kBlock);
  while (done < data.size()) {
    if (auto st = writeError(conn); !st) {
      co_return Fail(st.error());
    }
    // The connection's streams share one budget of unacknowledged bytes, so that a peer that
    // opens many streams and reads none pins at most connectionSendBuffer (plus the one block
    // each stream may always hold) rather than streamSendBuffer for every stream.
    const uint64_t inflight = end_ - acked_;
    const uint64_t budget = conn->cfg_.connectionSendBuffer;
    // Each stream's guaranteed block can push streamsUnacked_ over the budget; the min makes that
    // 0 instead of wrapping.
    const uint64_t shared = budget - std::min(budget, conn->streamsUnacked_);
    const uint64_t own = inflight < kBlock ? kBlock - inflight : 0;
    const uint64_t upToStream = inflight < streamLimit ? streamLimit - inflight : 0;
    // With 10000 in flight and no shared budget left, own still allows 6384. With 20000 in flight,
    // a 65536 limit and 5000 shared, room is 5000.
    const uint64_t room = std::max(own, std::min(upToStream, shared));
    if (room == 0) {
      // Only a writer held up by the shared budget is counted, because other streams'
      // acknowledgements can free it; one at its own limit needs its own onAcked.
      const bool forBudget = upToStream > 0;
      conn->budgetWaiters_ += forBudget ? 1 : 0;
      const bool woken = co_await writable_.Wait();
      conn->budgetWaiters_ -= forBudget ? 1 : 0;
      if (!woken) {
        co_return Fail(ErrCanceled);
      }
      continue;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(data.size() - done, room));
    size_t left = n;
    const uint8_t* p = data.data() + done;
    while (left > 0) {
      // With base_ 32768 and end_ 50000, the next byte goes to block 1 at 848.
      size_t idx = static_cast<size_t>((end_ - base_) / kBlock);
      size_t in = static_cast<size_t>((end_ - base_) % kBlock);
      if (idx == blocks_.size()) {
        blocks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(kBlock));
      }
      size_t c = std::min(left, kBlock - in);
      std::memcpy(blocks_[idx].get() + in, p, c);
      p += c;
      left -= c;
      end_ += c;
    }
    conn->streamsUnacked_ += n;
    done += n;
    conn->queueSend(this);
  }
  co_return done;
}

Status Stream::Close() {
  // Comes before writeError, which would report a queued FIN as ErrStreamClosed and fail a
  // repeated Close.
  if (finQueued_) {
    return {};
  }
  auto conn = conn_.lock();
  if (auto st = writeError(conn); !st) {
    return st;
  }
  finQueued_ = true;
  conn->queueSend(this);
  return {};
}

void Stream::Reset(uint64_t code) {
  if (auto conn = conn_.lock(); conn && conn->conn_ != nullptr && !conn->IsClosed() && !closed_) {
    ngtcp2_conn_shutdown_stream(conn->conn_.get(), 0, id_, code);
    conn->scheduleWrite();
  }
  // Set even without a live connection, so local waiters still end. Unacknowledged bytes stay
  // charged until onAcked or onClosed releases them.
  writeShut_ = true;
  readCanceled_ = true;
  discardUnread(conn_.lock());
  readable_.Notify();
  writable_.Notify();
}

void Stream::CancelRead(uint64_t code) {
  if (auto conn = conn_.lock(); conn && conn->conn_ != nullptr && !conn->IsClosed() && !closed_) {
    ngtcp2_conn_shutdown_stream_read(conn->conn_.get(), 0, id_, code);
    conn->scheduleWrite();
  }
  readCanceled_ = true;
  discardUnread(conn_.lock());
  readable_.Notify();
}

asio::awaitable<Status> Stream::Flushed() {
  auto conn = conn_.lock();
  for (;;) {
    // Checked before the connection, so a stream that finished still succeeds after the connection
    // closed.
    if (closed_ || (acked_ >= end_ && (!finQueued_ || finSent_))) {
      co_return Status{};
    }
    if (!conn || conn->IsClosed()) {
      co_return Fail(conn ? conn->closedError() : ErrConnectionClosed);
    }
    // hasPendingSend is now false, so the remaining bytes would never go out.
    if (writeShut_) {
      co_return Fail(ErrStreamClosed);
    }
    if (!co_await writable_.Wait()) {
      co_return Fail(ErrCanceled);
    }
  }
}

} // namespace kestal::quic
