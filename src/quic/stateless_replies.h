#pragma once

// The replies a server sends for packets of no connection, built from the packet's header and
// the server's secret alone: nothing is kept for them. Each writes into `buf` and returns the
// reply's length (0: nothing to send). Internal to src/quic.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ngtcp2/ngtcp2.h>
#include <span>
#include <string_view>
#include <sys/socket.h>

namespace kestal::quic {

using Secret = std::array<uint8_t, 32>;

// How long a client may take to come back with our Retry's token.
inline constexpr std::chrono::nanoseconds kRetryTokenLife = std::chrono::seconds(10);

// The versions we speak, after a reserved one (so that clients cannot rely on the order).
size_t WriteVersionNegotiation(std::span<uint8_t> buf, const ngtcp2_version_cid& vc);

// A Retry to the client of Initial `hd` at `to`, sending it to `scid` (an ID of our form) with
// a token that proves its address when it comes back.
size_t WriteRetry(std::span<uint8_t> buf, const ngtcp2_pkt_hd& hd, const sockaddr* to,
                  socklen_t tolen, const ngtcp2_cid& scid, const Secret& secret);

// Checks the Retry token of Initial `hd` from `from`; on success `odcid` is the ID the
// client's first Initial was sent to.
bool VerifyRetryToken(const ngtcp2_pkt_hd& hd, const sockaddr* from, socklen_t fromlen,
                      const Secret& secret, ngtcp2_cid& odcid);

// A CONNECTION_CLOSE in an Initial that refuses the connection of Initial `hd` (a bad token,
// settings that cannot be had); smaller than the Initial, so nobody can use it to amplify.
size_t WriteInitialClose(std::span<uint8_t> buf, const ngtcp2_pkt_hd& hd, uint64_t code,
                         std::string_view reason = {});

// The length of the stateless reset that answers a short-header packet of `triggerLen` bytes
// to `dcid`, or 0 when none is sent. A reset as long as a short-header packet with a 20-byte
// connection ID and a minimal payload looks like one; shorter triggers get a reset one byte
// shorter than themselves, so that two endpoints cannot keep resetting each other. Below the
// shortest reset a peer recognises, nothing is sent.
size_t StatelessResetLength(size_t triggerLen, size_t dcidLen);
inline constexpr size_t kMaxStatelessReset = 43;

// The reset of `len` bytes (StatelessResetLength) for connection ID `dcid`.
size_t WriteStatelessReset(std::span<uint8_t> buf, size_t len, const uint8_t* dcid, size_t dcidLen,
                           const Secret& secret);

} // namespace kestal::quic
