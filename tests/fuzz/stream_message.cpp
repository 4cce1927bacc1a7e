// The first message on a stream an agent opens (IDENTIFY, FORWARD or anything else), read the
// way the relay reads it: in pieces as the transport delivers them. The input is the stream's
// bytes followed by the read schedule: its last byte holds the number of split points (low 3
// bits), and that many bytes before it give the sizes of the first reads; the rest of the
// stream arrives in one last read. The outcome must not depend on where the reads split.

#include "fuzz_check.h"
#include "relay/protocol.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

using namespace kestal;
using namespace kestal::relay;
using kestal::fuzz::Bytes;

namespace {

struct Outcome {
  Result<StreamMessage> message = Fail("not read");
  // The bytes the relay hands to the splice: the read-ahead, then the rest of the stream with
  // the message's pending line feed dropped.
  std::string data;
};

// readMessage follows the relay's stream reader: feed each read until the decoder is done,
// finish at the end of the stream, then take the message.
Outcome readMessage(std::string_view stream, const std::vector<size_t>& reads) {
  StreamMessageDecoder dec;
  Outcome out;
  size_t pos = 0;
  size_t next = 0;
  while (!dec.Done()) {
    if (pos == stream.size()) {
      if (auto st = dec.Finish(); !st) {
        out.message = std::unexpected(st.error());
        return out;
      }
      break;
    }
    size_t n = stream.size() - pos;
    if (next < reads.size()) {
      n = std::min(n, reads[next++]);
    }
    if (auto st = dec.Feed(Bytes(stream.substr(pos, n))); !st) {
      out.message = std::unexpected(st.error());
      return out;
    }
    pos += n;
  }
  out.data.assign(dec.ReadAhead().begin(), dec.ReadAhead().end());
  out.data.append(stream.substr(pos));
  out.message = dec.Take();
  return out;
}

bool sameMessage(const StreamMessage& a, const StreamMessage& b) {
  return a.Type == b.Type && a.AgentID == b.AgentID && a.TargetID == b.TargetID;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::Text(data, size);
  std::vector<size_t> reads;
  if (!input.empty()) {
    const size_t splits = std::min<size_t>(input.back() & 7, input.size() - 1);
    input.remove_suffix(1);
    for (size_t i = 0; i < splits; ++i) {
      reads.push_back(static_cast<uint8_t>(input[input.size() - splits + i]));
    }
    input.remove_suffix(splits);
  }

  const Outcome split = readMessage(input, reads);
  const Outcome whole = readMessage(input, {});
  FUZZ_CHECK(split.message.has_value() == whole.message.has_value());
  if (!whole.message) {
    // The wording may differ: the JSON parser names a broken surrogate pair "illegal leading
    // surrogate" or "illegal trailing surrogate" depending on where its escape was split.
    return 0;
  }
  FUZZ_CHECK(sameMessage(*split.message, *whole.message));
  // A line feed ends the message only when it came in the same read; one that came later is
  // data.
  FUZZ_CHECK(split.data == whole.data || split.data == "\n" + whole.data);
  FUZZ_CHECK(input.ends_with(split.data));
  // Nothing of the stream's data is lost or invented: it is what follows the message.
  FUZZ_CHECK(input.ends_with(whole.data));

  auto viaText = DecodeStreamMessage(input);
  FUZZ_CHECK(viaText && sameMessage(*viaText, *whole.message));

  // What the relay decoded, an agent can send: encoding it reads back the same.
  const std::string encoded = EncodeStreamMessage(*whole.message);
  auto again = DecodeStreamMessage(encoded);
  FUZZ_CHECK(again && sameMessage(*again, *whole.message));
  return 0;
}
