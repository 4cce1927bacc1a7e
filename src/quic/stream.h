#pragma once

// A bidirectional QUIC stream of a Connection; it runs on the connection's executor.

#include "common/error.h"
#include "quic/notifier.h"

#include <boost/asio/awaitable.hpp>
#include <boost/container/deque.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kestal::quic {

namespace asio = boost::asio;

class Connection;
class PeerBudget;

using Bytes = std::vector<uint8_t>;

// Stream is one bidirectional QUIC stream. Reading and writing may run concurrently (one reader
// and one writer at a time).
class Stream {
public:
  Stream(std::shared_ptr<Connection> conn, int64_t id);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  int64_t ID() const { return id_; }

  // Read waits for data and copies up to buf.size() bytes. Returns 0 at the end of the stream
  // (the peer's FIN, after all data was read). Fails with ErrStreamReset when the peer reset its
  // sending direction. Consumed bytes reopen the peer's flow-control window.
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf);
  // ReadAll reads until the end of the stream or until `limit` bytes (then fails).
  asio::awaitable<Result<Bytes>> ReadAll(size_t limit);

  // Write buffers all of `data` and returns its size; waits while streamSendBuffer bytes are
  // unacknowledged (the peer's flow-control window bounds how fast that drains).
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> data);

  // Close ends the sending direction (FIN after the buffered data). Idempotent.
  Status Close();
  // Reset abandons both directions with an application error code. Unread data is dropped
  // and its flow-control credit given back to the connection (so is that of a stream reset by
  // the peer, or released with data unread).
  void Reset(uint64_t code);
  // CancelRead tells the peer to stop sending (STOP_SENDING) and drops unread data (its
  // credit goes back to the connection).
  void CancelRead(uint64_t code);

  // Bytes received and not yet read (bounded by the receive window).
  size_t Buffered() const { return rx_.size() - rxHead_; }
  // Bytes written and not yet acknowledged by the peer.
  uint64_t Unacked() const { return end_ - acked_; }

  // Waits until every written byte (and the FIN, after Close) was acknowledged, or fails.
  asio::awaitable<Status> Flushed();

private:
  friend class Connection;
  friend struct Callbacks;
  static constexpr size_t kBlock = 16 * 1024;

  // Called by the connection from ngtcp2 callbacks (never resumes coroutines inline).
  void onData(const uint8_t* data, size_t len, bool fin);
  void onAcked(uint64_t offset);
  void onReset(uint64_t code);
  void onStopSending(uint64_t code);
  void onClosed();
  void onConnectionClosed();
  // Gives n acknowledged (or abandoned) bytes back to the connection's send budget.
  void releaseBudget(uint64_t n);
  bool hasPendingSend() const;
  // Drops unread bytes and gives their credit back to the connection's window: the peer
  // counted them as sent, and nobody will read them to extend the window.
  void discardUnread(const std::shared_ptr<Connection>& conn);
  Status writeError(const std::shared_ptr<Connection>& conn) const;

  // Weak: the connection owns its streams, and a client connection must die when its owner
  // drops it even if streams are still referenced.
  std::weak_ptr<Connection> conn_;
  const int64_t id_;

  // Receive side: bytes [rxHead_, rx_.size()) are unread; bounded by our advertised window.
  std::vector<uint8_t> rx_;
  size_t rxHead_ = 0;
  // Unread bytes count in the peer's budget (the connection's; kept here because a stream may
  // outlive its connection with bytes unread).
  std::shared_ptr<PeerBudget> budget_;
  bool finReceived_ = false;
  std::optional<uint64_t> resetCode_; // the peer reset its sending direction
  bool readCanceled_ = false;

  // Send side: blocks_ hold stream bytes [base_, end_); ngtcp2 references [acked_, sent_) until
  // acknowledged, so blocks are freed only below acked_.
  // A boost deque allocates nothing until the first block (std::deque takes 576 bytes up front).
  boost::container::deque<std::unique_ptr<uint8_t[]>> blocks_;
  uint64_t base_ = 0;
  uint64_t end_ = 0;
  uint64_t sent_ = 0;
  uint64_t acked_ = 0;
  bool finQueued_ = false;
  bool finSent_ = false;
  bool writeShut_ = false; // reset locally or STOP_SENDING received
  std::optional<uint64_t> stopSendingCode_;
  bool inSendQueue_ = false;
  bool closed_ = false; // ngtcp2 forgot the stream

  Notifier readable_;
  Notifier writable_;
  // The connection moved to another executor (before anybody waited on the stream).
  void rebind(const asio::any_io_executor& ex) {
    readable_ = Notifier(ex);
    writable_ = Notifier(ex);
  }
};

} // namespace kestal::quic
