#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestal::quic {

class PeerBudgets;

// QUICConfig holds the transport settings of an endpoint or a dial. Defaults are the relay's.
struct QUICConfig {
  bool enableDatagrams = true;
  std::chrono::nanoseconds handshakeIdleTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds maxIdleTimeout = std::chrono::seconds(120);
  std::chrono::nanoseconds keepAlivePeriod = std::chrono::seconds(15); // zero: no keep-alive
  // The largest UDP payload sent (clamped to 1200..1452). Connections start at 1200, which
  // every path carries, and path MTU discovery raises them towards this size.
  size_t initialPacketSize = 1200;
  // Equal-sized packets to one peer leave as one UDP segmentation offload send where the
  // kernel supports it (turned off by itself if the kernel refuses).
  bool gso = true;
  // Received datagrams of one peer may come from the kernel as one message (UDP receive
  // offload) where the kernel supports it.
  bool gro = true;
  // Client: the first byte of the initial destination connection ID (random when negative).
  // A relay with several workers hands a new connection to worker (byte mod workers), so
  // load tests can place agents on chosen workers.
  int initialDCIDLead = -1;

  // Flow control: windows start at the initial values and grow (auto-tuned by RTT) up to the
  // maximums; they are extended only as the application reads, so a slow reader holds at most
  // the current window per stream and per connection.
  uint64_t initialStreamReceiveWindow = 512 * 1024;
  uint64_t maxStreamReceiveWindow = 6 * 1024 * 1024;
  uint64_t initialConnectionReceiveWindow = 1024 * 1024;
  uint64_t maxConnectionReceiveWindow = 15 * 1024 * 1024;
  uint64_t maxIncomingStreams = 100; // concurrent bidirectional streams the peer may open
  // Server: the windows bound one connection; these budgets (one per certificate Common Name)
  // bound the connection receive windows of all of a peer's connections together, and so the
  // unread stream bytes it can make us hold. The connection window is then tuned here rather
  // than by the library, growing only within the budget. Null: no per-peer bound.
  std::shared_ptr<PeerBudgets> peerStreamBudgets;

  size_t datagramReceiveQueue = 1024; // received datagrams kept until read; then dropped
  size_t datagramSendQueue = 256;     // datagrams waiting for congestion window; then senders wait
  size_t streamSendBuffer = 1024 * 1024; // unacknowledged bytes per stream before Write waits
  // Unacknowledged bytes of all of a connection's streams together; each stream may hold one
  // 16 KiB block beyond it, so that none is starved.
  size_t connectionSendBuffer = 4 * 1024 * 1024;
  size_t acceptQueue = 256; // handshaken connections waiting for Accept
  size_t maxHandshakes =
      4096; // a listener's connections in handshake at once, all workers together
  // Server: beyond this many connections in handshake, or this many new ones in a second, a
  // new client must first return the token of a Retry (proving it receives at its address).
  size_t retryAboveHalfOpen = 64;
  size_t retryAbovePerSecond = 256;
  // Server: handshake packets (new Initials, packets of connections in their handshake) handled
  // per loop turn, after the packets of established connections; the rest wait in a backlog
  // of handshakeBacklog packets, beyond which they are dropped.
  size_t handshakesPerTurn = 2;
  size_t handshakeBacklog = 256;
  // Server: new connections run their handshake on the process's handshake thread, below the
  // data plane's scheduling priority, and move to their worker once established; packets for
  // them wait in a queue of handshakeBacklog packets. Off: handshakes share the worker's loop
  // under the per-turn budget above.
  bool handshakeThread = true;
};

} // namespace kestal::quic
