#pragma once

// Agent side of the relay protocol: the datagram envelope and the stream messages.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestal::agent {

// WrapDatagram builds "RLY", version 1, the target length (big-endian), the target, then the
// payload. Targets longer than 65535 bytes cannot be addressed (empty result).
std::vector<uint8_t> WrapDatagram(std::string_view target, std::span<const uint8_t> payload);

// Stream messages are one JSON object followed by a newline.
std::string IdentifyMessage(std::string_view agentID);
std::string ForwardMessage(std::string_view targetID);

// ForwardReply classifies the relay's answer to FORWARD: "ok\n" or a JSON error object.
struct ForwardReply {
  bool ok = false;
  std::string text; // the reply as received (without the newline of "ok")
};
// ParseForwardReply returns the reply once `buf` holds a complete one ("ok\n", or any text
// followed by end of stream when `eof`), else nothing; `used` is set to the reply's length.
std::optional<ForwardReply> ParseForwardReply(std::string_view buf, bool eof, size_t& used);

std::string Base64(std::span<const uint8_t> data);

} // namespace kestal::agent
