#pragma once

// A transport's counters. Internal to src/quic.

#include <atomic>
#include <cstdint>

namespace kestal::quic {

// Counters of dropped input (any thread).
struct TransportStats {
  std::atomic<uint64_t> packetsIn{0};
  std::atomic<uint64_t> packetsOut{0};
  // UDP payload bytes the socket received (before any hand-over) and sent.
  std::atomic<uint64_t> bytesIn{0};
  std::atomic<uint64_t> bytesOut{0};
  std::atomic<uint64_t> droppedMalformed{0};
  std::atomic<uint64_t> droppedUnknown{0};
  std::atomic<uint64_t> droppedTruncated{0};
  std::atomic<uint64_t> droppedBusy{0}; // handshake or accept limits, handshake backlog full
  std::atomic<uint64_t> sendErrors{0};
  std::atomic<uint64_t> gsoDisabled{0}; // batches the kernel refused (resent one by one)
  // Received messages that carried several datagrams (receive offload), and those datagrams
  // (also counted in packetsIn).
  std::atomic<uint64_t> groMessages{0};
  std::atomic<uint64_t> groSegments{0};
  std::atomic<uint64_t> versionNegotiations{0};
  std::atomic<uint64_t> handshakeRefused{0};       // TLS settings unavailable (files do not load)
  std::atomic<uint64_t> statelessResets{0};        // sent for short-header packets of no connection
  std::atomic<uint64_t> statelessResetsLimited{0}; // not sent: over the rate limit
  std::atomic<uint64_t> retriesSent{0};    // Initials answered with a Retry (address validation)
  std::atomic<uint64_t> retryTokensBad{0}; // Initials dropped: their Retry token did not verify
  std::atomic<uint64_t> cidCollisions{0};  // a new connection ID was already routed elsewhere
  std::atomic<uint64_t> handshakesDeferred{0}; // handshake packets left for a later loop turn
  std::atomic<uint64_t> handedOff{0}; // packets of another worker's connection passed to it
  // Packets passed to the handshake thread, and established connections that came back.
  std::atomic<uint64_t> handshakePackets{0};
  std::atomic<uint64_t> handshakesMoved{0};
};

} // namespace kestal::quic
