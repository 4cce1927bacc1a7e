#include "relay/protocol.h"

#include "common/json_writer.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cstring>
#include <optional>

namespace kestal::relay {

Result<Envelope> UnwrapDatagram(std::span<const uint8_t> packet) {
  if (packet.size() < kEnvelopeHeaderSize) {
    return Fail(errRelayDatagramTooSmall);
  }
  // A foreign datagram is reported like a short one: there is no separate error for it.
  if (packet[0] != kEnvelopeMagic[0] || packet[1] != kEnvelopeMagic[1] ||
      packet[2] != kEnvelopeMagic[2]) {
    return Fail(errRelayDatagramTooSmall);
  }
  if (packet[3] != kEnvelopeVersion) {
    return Fail(errRelayDatagramBadVersion);
  }
  const size_t n = (static_cast<size_t>(packet[4]) << 8) | packet[5];
  if (n == 0 || packet.size() < kEnvelopeHeaderSize + n) {
    return Fail(errRelayDatagramTooSmall);
  }
  Envelope env;
  env.Target =
      std::string_view(reinterpret_cast<const char*>(packet.data()) + kEnvelopeHeaderSize, n);
  env.PayloadOffset = kEnvelopeHeaderSize + n;
  env.Payload = packet.subspan(env.PayloadOffset);
  return env;
}

Result<size_t> WriteEnvelope(std::span<uint8_t> out, std::string_view target,
                             std::span<const uint8_t> payload) {
  if (target.empty()) {
    return Fail("relay datagram target is empty");
  }
  if (target.size() > kMaxTargetLength) {
    return Fail("relay datagram target is longer than 65535 bytes");
  }
  const size_t total = EnvelopeSize(target, payload.size());
  if (out.size() < total) {
    return Fail("relay datagram buffer too small");
  }
  out[0] = kEnvelopeMagic[0];
  out[1] = kEnvelopeMagic[1];
  out[2] = kEnvelopeMagic[2];
  out[3] = kEnvelopeVersion;
  out[4] = static_cast<uint8_t>(target.size() >> 8);
  out[5] = static_cast<uint8_t>(target.size() & 0xFF);
  std::memcpy(out.data() + kEnvelopeHeaderSize, target.data(), target.size());
  if (!payload.empty()) {
    std::memcpy(out.data() + kEnvelopeHeaderSize + target.size(), payload.data(), payload.size());
  }
  return total;
}

Result<std::vector<uint8_t>> WrapDatagram(std::string_view target,
                                          std::span<const uint8_t> payload) {
  std::vector<uint8_t> out(EnvelopeSize(target, payload.size()));
  auto n = WriteEnvelope(out, target, payload);
  if (!n) {
    return std::unexpected(n.error());
  }
  return out;
}

std::string EncodeStreamMessage(const StreamMessage& msg) {
  JSONWriter w;
  w.BeginObject();
  w.Key("type").String(msg.Type);
  w.Key("agent_id").String(msg.AgentID);
  w.Key("target_id").String(msg.TargetID);
  w.EndObject();
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

namespace {

bool isJSONSpace(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view kindName(const boost::json::value& v) {
  switch (v.kind()) {
  case boost::json::kind::null:
    return "null";
  case boost::json::kind::bool_:
    return "bool";
  case boost::json::kind::int64:
  case boost::json::kind::uint64:
  case boost::json::kind::double_:
    return "number";
  case boost::json::kind::string:
    return "string";
  case boost::json::kind::array:
    return "array";
  case boost::json::kind::object:
    return "object";
  }
  return "value";
}

Result<StreamMessage> messageFromValue(const boost::json::value& v) {
  StreamMessage msg;
  if (v.is_null()) {
    return msg;
  }
  if (!v.is_object()) {
    return Fail("json: cannot unmarshal " + std::string(kindName(v)) + " into stream message");
  }
  std::optional<Error> firstErr;
  for (const auto& kv : v.as_object()) {
    std::string* field = nullptr;
    std::string_view name;
    if (equalFoldASCII(kv.key(), "type")) {
      field = &msg.Type;
      name = "type";
    } else if (equalFoldASCII(kv.key(), "agent_id")) {
      field = &msg.AgentID;
      name = "agent_id";
    } else if (equalFoldASCII(kv.key(), "target_id")) {
      field = &msg.TargetID;
      name = "target_id";
    } else {
      continue;
    }
    if (kv.value().is_string()) {
      *field = std::string(kv.value().get_string());
    } else if (!kv.value().is_null() && !firstErr) {
      firstErr = Error("json: cannot unmarshal " + std::string(kindName(kv.value())) +
                       " into stream message field " + std::string(name) + " of type string");
    }
  }
  if (firstErr) {
    return Fail(*firstErr);
  }
  return msg;
}

} // namespace

struct StreamMessageDecoder::Impl {
  boost::json::stream_parser parser;
};

StreamMessageDecoder::StreamMessageDecoder() : impl_(std::make_unique<Impl>()) {}
StreamMessageDecoder::~StreamMessageDecoder() = default;

Status StreamMessageDecoder::Feed(std::span<const uint8_t> bytes) {
  if (done_) {
    readAhead_.insert(readAhead_.end(), bytes.begin(), bytes.end());
    return {};
  }
  if (bytes.empty()) {
    return {};
  }
  sawByte_ = true;
  const size_t room = kMaxStreamMessageSize - fed_;
  auto chunk = bytes.first(std::min(bytes.size(), room));
  boost::system::error_code ec;
  const size_t n =
      impl_->parser.write_some(reinterpret_cast<const char*>(chunk.data()), chunk.size(), ec);
  if (ec) {
    return Fail(ec.message());
  }
  fed_ += n;
  if (!impl_->parser.done()) {
    if (fed_ >= kMaxStreamMessageSize) {
      return Fail("stream message larger than 65536 bytes");
    }
    return {};
  }
  // The parser also swallows whitespace after the value; give that back, since it belongs to
  // whatever the agent sends next. The value itself never ends in whitespace.
  size_t end = n;
  while (end > 0 && isJSONSpace(chunk[end - 1])) {
    --end;
  }
  done_ = true;
  // Only a line feed that arrived with the message ends it; one in a later read is data.
  auto rest = bytes.subspan(end);
  if (!rest.empty() && rest[0] == '\n') {
    rest = rest.subspan(1);
  }
  readAhead_.assign(rest.begin(), rest.end());
  return {};
}

Status StreamMessageDecoder::Finish() {
  if (done_) {
    return {};
  }
  if (!sawByte_) {
    return Fail("EOF");
  }
  boost::system::error_code ec;
  impl_->parser.finish(ec);
  if (ec || !impl_->parser.done()) {
    return Fail("unexpected EOF");
  }
  done_ = true;
  return {};
}

Result<StreamMessage> StreamMessageDecoder::Take() {
  if (!done_) {
    return Fail("stream message incomplete");
  }
  boost::json::value v = impl_->parser.release();
  return messageFromValue(v);
}

Result<StreamMessage> DecodeStreamMessage(std::string_view text) {
  StreamMessageDecoder dec;
  auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (auto st = dec.Feed(bytes); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = dec.Finish(); !st) {
    return std::unexpected(st.error());
  }
  return dec.Take();
}

std::string ForwardReplyOpenFailed(std::string_view errorText) {
  std::string text = "stream open failed: ";
  text.append(errorText);
  std::string out = R"({"error":)";
  AppendJSONString(out, text);
  out.push_back('}');
  return out;
}

std::string EncodeRedirectSignal(std::string_view target) {
  JSONWriter w;
  w.BeginObject();
  w.Key("type").String(kTypeRedirect);
  w.Key("target").String(target);
  w.EndObject();
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

Result<RedirectSignal> DecodeRedirectSignal(std::string_view line) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(line, ec);
  if (ec) {
    return Fail("decode redirect signal: " + ec.message());
  }
  if (!v.is_object()) {
    return Fail("decode redirect signal: not an object");
  }
  RedirectSignal sig;
  const auto& obj = v.as_object();
  if (auto* t = obj.if_contains("type"); t != nullptr && t->is_string()) {
    sig.Type = std::string(t->get_string());
  }
  if (auto* t = obj.if_contains("target"); t != nullptr && t->is_string()) {
    sig.Target = std::string(t->get_string());
  }
  if (sig.Type != kTypeRedirect) {
    return Fail("decode redirect signal: type is not REDIRECT");
  }
  return sig;
}

} // namespace kestal::relay
