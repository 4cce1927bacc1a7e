#include "protocol.h"

#include "common/json_writer.h"

namespace kestal::agent {

std::vector<uint8_t> WrapDatagram(std::string_view target, std::span<const uint8_t> payload) {
  if (target.empty() || target.size() > 0xffff) {
    return {};
  }
  std::vector<uint8_t> out;
  out.reserve(6 + target.size() + payload.size());
  out.insert(out.end(), {'R', 'L', 'Y', 1});
  out.push_back(static_cast<uint8_t>(target.size() >> 8));
  out.push_back(static_cast<uint8_t>(target.size() & 0xff));
  out.insert(out.end(), target.begin(), target.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

namespace {
std::string message(std::string_view type, std::string_view agentID, std::string_view targetID) {
  std::string out = "{\"type\":";
  AppendJSONString(out, type);
  out += ",\"agent_id\":";
  AppendJSONString(out, agentID);
  out += ",\"target_id\":";
  AppendJSONString(out, targetID);
  out += "}\n";
  return out;
}
} // namespace

std::string IdentifyMessage(std::string_view agentID) {
  return message("IDENTIFY", agentID, "");
}

std::string ForwardMessage(std::string_view targetID) {
  return message("FORWARD", "", targetID);
}

std::optional<ForwardReply> ParseForwardReply(std::string_view buf, bool eof, size_t& used) {
  if (buf.starts_with("ok\n")) {
    used = 3;
    return ForwardReply{true, "ok"};
  }
  // Anything else is an error object, which the relay follows with the end of the stream.
  if (!eof) {
    return std::nullopt;
  }
  used = buf.size();
  return ForwardReply{false, std::string(buf)};
}

std::string Base64(std::span<const uint8_t> data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == data.size()) {
    uint32_t v = uint32_t(data[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

} // namespace kestal::agent
