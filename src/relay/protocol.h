#pragma once

// Wire formats between agents and the relay: the datagram envelope, the stream message, the
// replies on a forwarded stream and the redirect signal.

#include "common/error.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestal::relay {

// Envelope errors, compared by identity.
inline const Error errRelayDatagramTooSmall{"relay datagram too small"};
inline const Error errRelayDatagramBadVersion{"relay datagram version not supported"};

inline constexpr uint8_t kEnvelopeMagic[3] = {0x52, 0x4C, 0x59}; // "RLY"
inline constexpr uint8_t kEnvelopeVersion = 1;
inline constexpr size_t kEnvelopeHeaderSize = 6;
inline constexpr size_t kMaxTargetLength = 0xFFFF;

// Envelope is an unwrapped relay datagram; both views refer to the packet's own storage.
struct Envelope {
  std::string_view Target;
  std::span<const uint8_t> Payload;
  size_t PayloadOffset = 0; // where Payload starts in the packet
};

// UnwrapDatagram splits a relay datagram: magic "RLY", version 1, a big-endian 16-bit target
// length N >= 1, N target bytes, then the payload.
Result<Envelope> UnwrapDatagram(std::span<const uint8_t> packet);

// EnvelopeSize is the size of the datagram WrapDatagram builds.
inline size_t EnvelopeSize(std::string_view target, size_t payloadSize) {
  return kEnvelopeHeaderSize + target.size() + payloadSize;
}
// WriteEnvelope writes the envelope for target and payload into out (at least EnvelopeSize
// bytes) and returns the bytes written. Fails for an empty target or one above 65535 bytes.
Result<size_t> WriteEnvelope(std::span<uint8_t> out, std::string_view target,
                             std::span<const uint8_t> payload);
// WrapDatagram is the agent side: the datagram that asks the relay to deliver payload.
Result<std::vector<uint8_t>> WrapDatagram(std::string_view target,
                                          std::span<const uint8_t> payload);

// StreamMessage is the JSON object an agent writes first on a stream it opens.
struct StreamMessage {
  std::string Type;
  std::string AgentID;
  std::string TargetID;
};

inline constexpr std::string_view kTypeIdentify = "IDENTIFY";
inline constexpr std::string_view kTypeForward = "FORWARD";
inline constexpr std::string_view kTypeRedirect = "REDIRECT";

// A stream message larger than this is refused ("decode_error").
inline constexpr size_t kMaxStreamMessageSize = 64 * 1024;

// EncodeStreamMessage writes the message as one JSON line: keys type, agent_id, target_id,
// then "\n".
std::string EncodeStreamMessage(const StreamMessage& msg);

// StreamMessageDecoder reads one stream message from bytes fed in arrival order. Keys match
// without regard to letter case, unknown keys are ignored, missing or null keys read as "",
// any other non-text value is an error. A "\n" right after the message in the same Feed call
// ends its line and is framing; any later byte, a "\n" included, belongs to the stream's data
// (an agent that sends the message alone may send data starting with "\n" after the reply).
// Everything after the message (and its line feed) is read-ahead.
class StreamMessageDecoder {
public:
  StreamMessageDecoder();
  ~StreamMessageDecoder();
  StreamMessageDecoder(const StreamMessageDecoder&) = delete;
  StreamMessageDecoder& operator=(const StreamMessageDecoder&) = delete;

  // Feed gives the decoder the next bytes. Once Done(), the bytes of this and later calls that
  // follow the message are appended to ReadAhead() (minus the line feed described above).
  // Call it with everything one read returned, so that "in the same read" holds.
  Status Feed(std::span<const uint8_t> bytes);
  // Finish is called at the end of the stream; it completes a message that needs no more
  // bytes or fails with "EOF" (nothing read) or "unexpected EOF".
  Status Finish();
  bool Done() const { return done_; }
  // Result is valid once Done(); it fails when the value is not a stream message.
  Result<StreamMessage> Take();
  std::vector<uint8_t>& ReadAhead() { return readAhead_; }

private:
  struct Impl;
  Status complete();
  std::unique_ptr<Impl> impl_;
  size_t fed_ = 0;
  bool done_ = false;
  bool sawByte_ = false;
  std::vector<uint8_t> readAhead_;
};

// DecodeStreamMessage decodes a complete message given as text (tests, tools).
Result<StreamMessage> DecodeStreamMessage(std::string_view text);

// Replies written by the relay on a FORWARD stream.
inline constexpr std::string_view kForwardReplyOK = "ok\n";
inline constexpr std::string_view kForwardReplyTargetNotFound = R"({"error":"target not found"})";
inline constexpr std::string_view kForwardReplyTargetDisconnected =
    R"({"error":"target disconnected"})";
// ForwardReplyOpenFailed: {"error":"stream open failed: <text>"} with text escaped as JSON.
std::string ForwardReplyOpenFailed(std::string_view errorText);

// EncodeRedirectSignal: {"type":"REDIRECT","target":"<target>"} and "\n".
std::string EncodeRedirectSignal(std::string_view target);

struct RedirectSignal {
  std::string Type;
  std::string Target;
};
// DecodeRedirectSignal parses one signal line (agent side).
Result<RedirectSignal> DecodeRedirectSignal(std::string_view line);

} // namespace kestal::relay
