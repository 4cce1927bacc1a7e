#pragma once

#include <cstddef>
#include <cstdint>

namespace kestal::config {

struct Config;

// Per-packet overheads that the configured tunnel MTU has to leave room for.
inline constexpr int32_t IPv6MinimumMTU = 1280;
inline constexpr int32_t QUICOverheadBytes = 60;
inline constexpr int32_t HybridOverheadBytes = 28;
inline constexpr int32_t DatagramFrameOverheadBytes = 2;
inline constexpr int32_t E2EOverheadBytes = 63;

// DefaultConfiguredMTU is the smallest IPv6 MTU plus everything the mesh wraps around it.
inline constexpr int32_t DefaultConfiguredMTU = IPv6MinimumMTU + QUICOverheadBytes +
                                                HybridOverheadBytes + DatagramFrameOverheadBytes +
                                                E2EOverheadBytes;
static_assert(DefaultConfiguredMTU == 1433);

// The range Validate accepts for Config::MTU.
inline constexpr int32_t minConfiguredMTU = 576;
inline constexpr int32_t maxConfiguredMTU = 9000;

// Largest UDP payload the QUIC transport's packet buffers hold.
inline constexpr int32_t quicMaxPacketBufferSize = 1452;

// QUIC requires client Initial packets of at least 1200 bytes.
inline constexpr int32_t quicMinInitialPacketSize = 1200;

// QUICInitialPacketSize derives the QUIC initial packet size from cfg.MTU, clamped to
// [1200, quicMaxPacketBufferSize].
std::size_t QUICInitialPacketSize(const Config& cfg);

} // namespace kestal::config
