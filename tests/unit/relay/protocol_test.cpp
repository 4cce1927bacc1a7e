#include "relay/protocol.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace kestal::relay {
namespace {

std::vector<uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

std::string text(std::span<const uint8_t> b) {
  return {b.begin(), b.end()};
}

TEST(UnwrapDatagramTest, Table) {
  struct Case {
    const char* name;
    std::string packet;
    const Error* err; // nullptr: success
    std::string target;
    std::string payload;
  };
  using namespace std::string_literals;
  const std::vector<Case> cases = {
      {"empty", ""s, &errRelayDatagramTooSmall, "", ""},
      {"five bytes", "RLY\x01\x00"s, &errRelayDatagramTooSmall, "", ""},
      {"zero target length", "RLY\x01\x00\x00payload"s, &errRelayDatagramTooSmall, "", ""},
      {"version 2",
       "RLY\x02\x00\x01"
       "a"s,
       &errRelayDatagramBadVersion, "", ""},
      {"version 0",
       "RLY\x00\x00\x01"
       "a"s,
       &errRelayDatagramBadVersion, "", ""},
      {"foreign magic",
       "RLX\x01\x00\x01"
       "a"s,
       &errRelayDatagramTooSmall, "", ""},
      {"foreign first byte",
       "XLY\x01\x00\x01"
       "a"s,
       &errRelayDatagramTooSmall, "", ""},
      // Magic is checked before the version: a foreign datagram never reports a version.
      {"foreign magic, bad version",
       "ABC\x07\x00\x01"
       "a"s,
       &errRelayDatagramTooSmall, "", ""},
      {"target longer than packet",
       "RLY\x01\x00\x06"
       "agent"s,
       &errRelayDatagramTooSmall, "", ""},
      {"target, no payload",
       "RLY\x01\x00\x05"
       "agent"s,
       nullptr, "agent", ""},
      {"target and payload",
       "RLY\x01\x00\x01"
       "bhello"s,
       nullptr, "b", "hello"},
      {"payload with NUL bytes",
       "RLY\x01\x00\x02"
       "ab\x00\x01\x02"s,
       nullptr, "ab", "\x00\x01\x02"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pkt = bytes(c.packet);
    auto r = UnwrapDatagram(pkt);
    if (c.err != nullptr) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(Is(r.error(), *c.err)) << r.error().Message();
      EXPECT_EQ(r.error().Message(), c.err->Message());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->Target, c.target);
    EXPECT_EQ(text(r->Payload), c.payload);
    // Views refer to the packet itself.
    EXPECT_EQ(r->Payload.data(), pkt.data() + r->PayloadOffset);
  }
}

TEST(UnwrapDatagramTest, LongTargetUsesBothLengthBytes) {
  std::string target(300, 'x');
  auto pkt = WrapDatagram(target, bytes("p"));
  ASSERT_TRUE(pkt.has_value());
  EXPECT_EQ((*pkt)[4], 1);
  EXPECT_EQ((*pkt)[5], 44);
  auto r = UnwrapDatagram(*pkt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Target, target);
  EXPECT_EQ(text(r->Payload), "p");
}

TEST(WrapDatagramTest, RoundTripAndRefusals) {
  auto pkt = WrapDatagram("agent-b", bytes("data"));
  ASSERT_TRUE(pkt.has_value());
  EXPECT_EQ(text(*pkt), std::string("RLY\x01\x00\x07"
                                    "agent-bdata",
                                    17));
  EXPECT_FALSE(WrapDatagram("", bytes("x")).has_value());
  EXPECT_FALSE(WrapDatagram(std::string(65536, 'a'), bytes("x")).has_value());
  EXPECT_TRUE(WrapDatagram(std::string(65535, 'a'), {}).has_value());
  std::vector<uint8_t> small(8);
  EXPECT_FALSE(WriteEnvelope(small, "agent", bytes("x")).has_value());
}

TEST(StreamMessageTest, DecodeTable) {
  struct Case {
    const char* name;
    std::string json;
    bool ok;
    StreamMessage want;
  };
  const std::vector<Case> cases = {
      {"identify", R"({"type":"IDENTIFY","agent_id":"a1"})", true, {"IDENTIFY", "a1", ""}},
      {"forward", R"({"type":"FORWARD","target_id":"b2"})", true, {"FORWARD", "", "b2"}},
      {"keys in any case",
       R"({"TYPE":"FORWARD","Agent_ID":"a","TARGET_id":"b"})",
       true,
       {"FORWARD", "a", "b"}},
      {"unknown keys ignored",
       R"({"type":"IDENTIFY","x":[1,{"y":2}],"agent_id":"a"})",
       true,
       {"IDENTIFY", "a", ""}},
      {"null values read as empty", R"({"type":null,"agent_id":"a"})", true, {"", "a", ""}},
      {"last duplicate wins", R"({"type":"A","Type":"B"})", true, {"B", "", ""}},
      {"leading whitespace", " \n\t{\"type\":\"IDENTIFY\"}", true, {"IDENTIFY", "", ""}},
      {"null message", "null", true, {}},
      {"escaped text", R"({"agent_id":"a\"b\u00e9"})", true, {"", "a\"b\xc3\xa9", ""}},
      {"number value", R"({"type":1})", false, {}},
      {"object value", R"({"agent_id":{}})", false, {}},
      {"array message", R"(["IDENTIFY"])", false, {}},
      {"string message", R"("IDENTIFY")", false, {}},
      {"not json", "hello", false, {}},
      {"truncated", R"({"type":"IDEN)", false, {}},
      {"empty", "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeStreamMessage(c.json);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Message());
    if (c.ok) {
      EXPECT_EQ(r->Type, c.want.Type);
      EXPECT_EQ(r->AgentID, c.want.AgentID);
      EXPECT_EQ(r->TargetID, c.want.TargetID);
    }
  }
  EXPECT_EQ(DecodeStreamMessage("").error().Message(), "EOF");
  EXPECT_EQ(DecodeStreamMessage("{\"type\"").error().Message(), "unexpected EOF");
}

TEST(StreamMessageTest, EncodeIsOneLineThatDecodesBack) {
  StreamMessage m{"FORWARD", "a<1>", "b&2"};
  std::string line = EncodeStreamMessage(m);
  EXPECT_EQ(line, "{\"type\":\"FORWARD\",\"agent_id\":\"a\\u003c1\\u003e\",\"target_id\":"
                  "\"b\\u00262\"}\n");
  auto back = DecodeStreamMessage(line);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->AgentID, "a<1>");
  EXPECT_EQ(back->TargetID, "b&2");
}

// Feeds `chunks` in order (each as one read) and returns the bytes the decoder kept after the
// message.
struct Fed {
  bool ok = false;
  std::string readAhead;
};
Fed feed(const std::vector<std::string>& chunks) {
  StreamMessageDecoder dec;
  Fed out;
  for (const auto& c : chunks) {
    if (!dec.Feed(bytes(c))) {
      return out;
    }
  }
  if (!dec.Done()) {
    return out;
  }
  out.ok = dec.Take().has_value();
  out.readAhead = text(dec.ReadAhead());
  return out;
}

TEST(StreamMessageDecoderTest, KeepsBytesAfterTheMessage) {
  const std::string msg = R"({"type":"FORWARD","target_id":"b"})";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string readAhead;
  };
  const std::vector<Case> cases = {
      {"message alone", {msg}, ""},
      {"message line", {msg + "\n"}, ""},
      {"line then data", {msg + "\nDATA"}, "DATA"},
      {"data without line feed", {msg + "DATA"}, "DATA"},
      // Whitespace after the line feed is data: the parser must give it back.
      {"data starting with blanks", {msg + "\n  \n x"}, "  \n x"},
      {"only one line feed is framing", {msg + "\n\nx"}, "\nx"},
      {"split inside the message", {msg.substr(0, 10), msg.substr(10) + "\nab", "cd"}, "abcd"},
      // A line feed that arrives in a later read is the data's first byte, not framing.
      {"line feed in the next read", {msg, "\nab"}, "\nab"},
      {"data in the next read", {msg, "ab"}, "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fed f = feed(c.chunks);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.readAhead, c.readAhead);
  }
}

TEST(StreamMessageDecoderTest, RefusesMessagesAbove64KiB) {
  // A message that fits exactly is accepted.
  std::string head = R"({"type":"IDENTIFY","agent_id":")";
  std::string fits = head + std::string(kMaxStreamMessageSize - head.size() - 2, 'a') + "\"}";
  ASSERT_EQ(fits.size(), kMaxStreamMessageSize);
  EXPECT_TRUE(DecodeStreamMessage(fits).has_value());

  std::string big = head + std::string(kMaxStreamMessageSize, 'a') + "\"}";
  StreamMessageDecoder dec;
  Status st;
  for (size_t off = 0; off < big.size() && st; off += 4096) {
    st = dec.Feed(bytes(std::string_view(big).substr(off, 4096)));
  }
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("65536"), std::string::npos);
  // Endless whitespace is refused too.
  EXPECT_FALSE(DecodeStreamMessage(std::string(kMaxStreamMessageSize + 1, ' ')).has_value());
}

TEST(ForwardReplyTest, FixedRepliesAndEscapedOpenFailure) {
  EXPECT_EQ(kForwardReplyOK.size(), 3u);
  EXPECT_EQ(kForwardReplyTargetNotFound.size(), 28u);
  EXPECT_EQ(kForwardReplyTargetDisconnected.size(), 31u);
  EXPECT_EQ(ForwardReplyOpenFailed("open stream: timeout"),
            R"({"error":"stream open failed: open stream: timeout"})");
  // Quotes, backslashes and control bytes in the error text still give valid JSON.
  std::string nasty = "bad \"quote\" \\ and\nnewline <tag>";
  std::string reply = ForwardReplyOpenFailed(nasty);
  boost::system::error_code ec;
  auto v = boost::json::parse(reply, ec);
  ASSERT_FALSE(ec) << reply;
  EXPECT_EQ(v.as_object().at("error").as_string(), "stream open failed: " + nasty);
}

TEST(RedirectSignalTest, EncodingAndDecoding) {
  EXPECT_EQ(EncodeRedirectSignal("relay2.example.net:4243"),
            "{\"type\":\"REDIRECT\",\"target\":\"relay2.example.net:4243\"}\n");
  EXPECT_EQ(EncodeRedirectSignal(""), "{\"type\":\"REDIRECT\",\"target\":\"\"}\n");
  EXPECT_EQ(EncodeRedirectSignal("a<b>&c"),
            "{\"type\":\"REDIRECT\",\"target\":\"a\\u003cb\\u003e\\u0026c\"}\n");
  auto sig = DecodeRedirectSignal(EncodeRedirectSignal("a<b>&c"));
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(sig->Target, "a<b>&c");
  EXPECT_FALSE(DecodeRedirectSignal(R"({"type":"FORWARD"})").has_value());
  EXPECT_FALSE(DecodeRedirectSignal("nope").has_value());
}

} // namespace
} // namespace kestal::relay
