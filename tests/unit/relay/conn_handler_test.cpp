#include "fixtures/event_recorder.h"
#include "fixtures/fake_quic.h"
#include "metrics/metrics.h"
#include "metrics/relay_metrics.h"
#include "relay/conn_handler.h"
#include "relay/protocol.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace kestal::relay {
namespace {

using testing::Drain;
using testing::EventRecorder;
using testing::FakeConn;
using testing::FakeStream;
using testing::RunUntil;

std::string envelope(std::string_view target, std::string_view payload) {
  auto p = WrapDatagram(
      target,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  return {p->begin(), p->end()};
}

// Built outside coroutine bodies: g++ 12 mishandles braced temporaries in co_await expressions.
const std::string forwardToB = EncodeStreamMessage({"FORWARD", "", "agent-b"});

// One relay with fake agent connections, each run by handleRelayConn as the listener would.
class RelayHarness : public ::testing::Test {
protected:
  RelayHarness() {
    metricSet = metrics::NewWithRegistry("relay", nullptr);
    hub = NewHub(HubConfig{}, metricSet.get(), &log, &relayFamily);
  }

  std::shared_ptr<FakeConn> connect(std::string cn, std::string addr = "192.0.2.10:5000") {
    auto c = std::make_shared<FakeConn>(io.get_executor(), std::move(addr));
    c->tls = ConnTLSState{true, std::move(cn), "Mesh CA", 772};
    std::string id = hub->Add(c);
    asio::co_spawn(io, handleRelayConn(*hub, c, id, metricSet.get(), &log, lifetime.get_token()),
                   asio::detached);
    Drain(io);
    return c;
  }

  // Every handler ends once its connection closes, so each test leaves nothing running.
  void TearDown() override {
    hub->CloseAll();
    RunUntil(io, [&] { return hub->ConnectionCount() == 0; });
    Drain(io);
  }

  // identify opens a stream from the agent, writes IDENTIFY and reads until the relay closes.
  std::string identify(FakeConn& c, std::string_view agentID) {
    return request(c, EncodeStreamMessage({"IDENTIFY", std::string(agentID), ""}));
  }

  // request writes `text` on a new agent stream, closes the agent's side and returns what the
  // relay wrote until it ended the stream.
  std::string request(FakeConn& c, std::string text, bool closeAfter = true) {
    auto s = c.AgentOpensStream();
    std::optional<std::string> got;
    asio::co_spawn(
        io,
        [&, s, text]() -> asio::awaitable<void> {
          (void)co_await s->WriteText(text);
          if (closeAfter) {
            (void)s->Close();
          }
          got = co_await s->ReadAll();
        },
        asio::detached);
    EXPECT_TRUE(RunUntil(io, [&] { return got.has_value(); }));
    return got.value_or("<no answer>");
  }

  uint64_t identifyCount(std::string_view status) {
    return metricSet->RelayAgentIdentifyTotal.Get({{"status", std::string(status)}});
  }
  uint64_t forwardCount(std::string_view status) {
    return metricSet->RelayStreamForwardTotal.Get({{"status", std::string(status)}});
  }

  asio::io_context io;
  EventRecorder log;
  std::unique_ptr<metrics::Metrics> metricSet;
  metrics::RelayMetrics relayFamily;
  std::unique_ptr<Hub> hub;
  std::stop_source lifetime;
};

TEST_F(RelayHarness, ConnectionLifecycleLines) {
  auto a = connect("agent-a");
  auto start = log.Named("relay_stream_accept_loop_start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].Text("quic_conn_id"), "quic-1");
  auto cert = log.Named("quic_peer_certificate_verified");
  ASSERT_EQ(cert.size(), 1u);
  EXPECT_EQ(cert[0].Text("peer_cert_cn"), "agent-a");
  EXPECT_EQ(cert[0].Text("peer_issuer"), "Mesh CA");
  EXPECT_EQ(cert[0].Text("tls_version"), "772");
  EXPECT_EQ(cert[0].Text("peer_addr"), "192.0.2.10:5000");

  a->AgentCloses();
  ASSERT_TRUE(RunUntil(io, [&] { return hub->ConnectionCount() == 0; }));
  Drain(io);
  auto recvErr = log.Named("quic_relay_receive_error");
  ASSERT_EQ(recvErr.size(), 1u);
  EXPECT_EQ(recvErr[0].level, "error");
  EXPECT_EQ(recvErr[0].Text("peer_addr"), "192.0.2.10:5000");
  EXPECT_EQ(log.Count("relay_stream_accept_failed"), 1u);
  EXPECT_EQ(log.Count("relay_stream_accept_loop_exit"), 1u);
  EXPECT_EQ(log.Count("quic_connection_closed"), 1u);
}

TEST_F(RelayHarness, DatagramsAreRelayedWithoutTheEnvelope) {
  auto a = connect("agent-a");
  auto b = connect("agent-b", "192.0.2.11:5000");
  EXPECT_EQ(identify(*b, "agent-b"), "");

  a->AgentSendsDatagram(envelope("agent-b", "ping"));
  a->AgentSendsDatagram(envelope("agent-b", "")); // an empty payload is still delivered
  ASSERT_TRUE(RunUntil(io, [&] { return b->sent.size() == 2; }));
  EXPECT_EQ(b->sent[0], "ping");
  EXPECT_EQ(b->sent[1], "");
  // Datagrams from an agent that never identified are relayed too.
  EXPECT_EQ(log.Count("relay_datagram_target_unavailable"), 0u);
  EXPECT_EQ(hub->HealthSnapshot().DatagramsInTotal, 2u);
}

TEST_F(RelayHarness, BadDatagramsAreDroppedWithAWarningEach) {
  auto a = connect("agent-a");
  a->AgentSendsDatagram(std::string("RLY\x02\x00\x01x", 7));
  a->AgentSendsDatagram(std::string("hello world"));
  a->AgentSendsDatagram(envelope("nobody", "x"));
  a->AgentSendsDatagram(envelope("nobody", "y"));
  ASSERT_TRUE(RunUntil(io, [&] { return log.Count("relay_datagram_target_unavailable") == 2; }));
  auto invalid = log.Named("relay_datagram_invalid");
  ASSERT_EQ(invalid.size(), 2u);
  EXPECT_EQ(invalid[0].level, "warn");
  EXPECT_EQ(invalid[0].Text("error"), "relay datagram version not supported");
  EXPECT_EQ(invalid[1].Text("error"), "relay datagram too small");
  auto unavailable = log.Named("relay_datagram_target_unavailable");
  EXPECT_EQ(unavailable[0].Text("target_agent_id"), "nobody");
  EXPECT_EQ(unavailable[0].Text("quic_conn_id"), "quic-1");
  EXPECT_FALSE(a->closed); // the connection is kept
}

TEST_F(RelayHarness, IdentifyWithTheCertificateNameAssociates) {
  auto a = connect("agent-a");
  EXPECT_EQ(identify(*a, "agent-a"), ""); // no reply bytes, then end of stream
  EXPECT_EQ(identifyCount("success"), 1u);
  auto ident = log.Named("relay_agent_identified");
  ASSERT_EQ(ident.size(), 1u);
  EXPECT_EQ(ident[0].Text("agent_id"), "agent-a");
  EXPECT_EQ(ident[0].Text("stream_id"), "0");
  auto decoded = log.Named("relay_stream_decoded");
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0].Text("msg_type"), "IDENTIFY");
  EXPECT_TRUE(decoded[0].Has("decode_dur_ms"));
  ASSERT_EQ(hub->GetPeerActivities().size(), 1u);
  EXPECT_EQ(hub->GetPeerActivities()[0].PeerNodeID, "agent-a");
}

TEST_F(RelayHarness, IdentifyWithAnotherNameClosesTheConnection) {
  auto a = connect("agent-a", "203.0.113.9:6000");
  identify(*a, "agent-b");
  ASSERT_TRUE(RunUntil(io, [&] { return hub->ConnectionCount() == 0; }));
  EXPECT_EQ(a->closeCode, 1u);
  EXPECT_EQ(a->closeReason, "identity mismatch");
  EXPECT_TRUE(hub->GetPeerActivities().empty());
  EXPECT_EQ(identifyCount("success"), 0u);
  auto sec = log.Named("security_event");
  ASSERT_EQ(sec.size(), 1u);
  EXPECT_EQ(sec[0].level, "warn");
  EXPECT_EQ(sec[0].Text("event"), "identity_mismatch");
  EXPECT_EQ(sec[0].Text("claimed"), "agent-b");
  EXPECT_EQ(sec[0].Text("cert_cn"), "agent-a");
  EXPECT_EQ(sec[0].Text("ip"), "203.0.113.9:6000");
  EXPECT_EQ(sec[0].Text("component"), "relay");
}

TEST_F(RelayHarness, InvalidAndUndecodableMessages) {
  auto a = connect("agent-a");
  struct Case {
    const char* name;
    std::string text;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"identify without agent", R"({"type":"IDENTIFY"})", "invalid"},
      {"lower-case type", R"({"type":"identify","agent_id":"agent-a"})", "invalid"},
      {"forward without target", R"({"type":"FORWARD"})", "invalid"},
      {"unknown type", R"({"type":"HELLO","agent_id":"agent-a"})", "invalid"},
      {"not json", "GET / HTTP/1.1\r\n\r\n", "decode_error"},
      {"nothing at all", "", "decode_error"},
      {"oversized", R"({"type":"IDENTIFY","agent_id":")" + std::string(70000, 'a') + "\"}",
       "decode_error"},
  };
  uint64_t invalid = 0;
  uint64_t decodeErrors = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request(*a, c.text), ""); // never a reply
    (std::string_view(c.status) == "invalid" ? invalid : decodeErrors)++;
    EXPECT_EQ(identifyCount("invalid"), invalid);
    EXPECT_EQ(identifyCount("decode_error"), decodeErrors);
  }
  auto failed = log.Named("relay_stream_decode_failed");
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[1].Text("error"), "EOF");
  EXPECT_NE(failed[2].Text("error").find("65536"), std::string::npos);
  EXPECT_TRUE(failed[0].Has("duration_ms"));
  EXPECT_FALSE(a->closed);
  EXPECT_TRUE(hub->GetPeerActivities().empty());
}

TEST_F(RelayHarness, ForwardToUnknownAgent) {
  auto a = connect("agent-a");
  EXPECT_EQ(request(*a, EncodeStreamMessage({"FORWARD", "", "nobody"})),
            R"({"error":"target not found"})");
  EXPECT_EQ(forwardCount("attempted"), 1u);
  EXPECT_EQ(forwardCount("success") + forwardCount("error"), 0u);
  auto line = log.Named("stream_forward_target_not_found");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].level, "error");
  EXPECT_EQ(line[0].Text("target_agent_id"), "nobody");
}

TEST_F(RelayHarness, ForwardToAnAgentThatLeavesDuringTheOpen) {
  auto a = connect("agent-a");
  auto b = connect("agent-b", "192.0.2.11:5000");
  identify(*b, "agent-b");
  b->blockOpens = true;
  auto s = a->AgentOpensStream();
  std::optional<std::string> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        (void)co_await s->WriteText(forwardToB);
        got = co_await s->ReadAll();
      },
      asio::detached);
  Drain(io);
  EXPECT_FALSE(got.has_value());
  b->AgentCloses(); // its handler removes it from the hub; the open then fails
  ASSERT_TRUE(RunUntil(io, [&] { return got.has_value(); }));
  EXPECT_EQ(*got, R"({"error":"target disconnected"})");
  EXPECT_EQ(log.Count("stream_forward_agent_disconnected"), 1u);
}

TEST_F(RelayHarness, ForwardOpenFailureReplyIsValidJSON) {
  auto a = connect("agent-a");
  auto b = connect("agent-b", "192.0.2.11:5000");
  identify(*b, "agent-b");
  b->openError = "limit \"3\" reached\\";
  std::string reply = request(*a, EncodeStreamMessage({"FORWARD", "", "agent-b"}));
  boost::system::error_code ec;
  auto v = boost::json::parse(reply, ec);
  ASSERT_FALSE(ec) << reply;
  EXPECT_EQ(v.as_object().at("error").as_string(),
            "stream open failed: open stream: limit \"3\" reached\\");
  auto line = log.Named("stream_open_failed");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].Text("error"), "open stream: limit \"3\" reached\\");
}

TEST_F(RelayHarness, ForwardSplicesBothWaysWithHalfCloses) {
  auto a = connect("agent-a");
  auto b = connect("agent-b", "192.0.2.11:5000");
  identify(*b, "agent-b");

  // The initiator sends its first data in the same write as the message (read-ahead).
  auto s = a->AgentOpensStream();
  std::string initiatorGot;
  bool initiatorDone = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        (void)co_await s->WriteText(forwardToB + "hello ");
        (void)co_await s->WriteText("world");
        (void)s->Close();
        initiatorGot = co_await s->ReadAll();
        initiatorDone = true;
      },
      asio::detached);
  ASSERT_TRUE(RunUntil(io, [&] { return b->relayOpened.size() == 1; }));
  auto t = b->relayOpened[0];

  // The target sees the initiator's bytes from the first byte on, then end of stream, while
  // its own direction stays open.
  std::string targetGot;
  bool targetRead = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        targetGot = co_await t->ReadAll();
        targetRead = true;
      },
      asio::detached);
  ASSERT_TRUE(RunUntil(io, [&] { return targetRead; }));
  EXPECT_EQ(targetGot, "hello world");
  EXPECT_EQ(forwardCount("success"), 1u);
  EXPECT_FALSE(initiatorDone);

  // The target answers after the initiator's half-close; the answer still arrives.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        (void)co_await t->WriteText("reply");
        (void)t->Close();
      },
      asio::detached);
  ASSERT_TRUE(RunUntil(io, [&] { return initiatorDone; }));
  EXPECT_EQ(initiatorGot, "ok\nreply");
  EXPECT_EQ(forwardCount("attempted"), 1u);
  EXPECT_EQ(forwardCount("success"), 1u);
  EXPECT_EQ(forwardCount("error"), 0u);
}

TEST_F(RelayHarness, ForwardLineFeedArrivingLaterIsNotForwarded) {
  auto a = connect("agent-a");
  auto b = connect("agent-b", "192.0.2.11:5000");
  identify(*b, "agent-b");
  auto s = a->AgentOpensStream();
  std::string msg = EncodeStreamMessage({"FORWARD", "", "agent-b"});
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        (void)co_await s->WriteText(msg.substr(0, msg.size() - 1));
        Drain(io);
      },
      asio::detached);
  ASSERT_TRUE(RunUntil(io, [&] { return b->relayOpened.size() == 1; }));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        (void)co_await s->WriteText("\n\nx");
        (void)s->Close();
      },
      asio::detached);
  std::optional<std::string> got;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await b->relayOpened[0]->ReadAll(); },
      asio::detached);
  ASSERT_TRUE(RunUntil(io, [&] { return got.has_value(); }));
  EXPECT_EQ(*got, "\nx");
}

TEST_F(RelayHarness, BrokenDirectionResetsBothStreams) {
  auto a = connect("agent-a");
  auto b = connect("agent-b", "192.0.2.11:5000");
  identify(*b, "agent-b");
  auto s = a->AgentOpensStream();
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { (void)co_await s->WriteText(forwardToB + "partial"); },
      asio::detached);
  ASSERT_TRUE(RunUntil(io, [&] { return b->relayOpened.size() == 1; }));
  Drain(io);
  b->relayOpened[0]->Abort(); // the target resets its stream
  ASSERT_TRUE(RunUntil(io, [&] { return forwardCount("error") == 1; }));
  Drain(io);
  // The initiator sees a reset, not a clean end that would pass a truncated transfer as whole.
  EXPECT_TRUE(s->IsReset());
  EXPECT_EQ(forwardCount("success"), 0u);
}

TEST_F(RelayHarness, ShutdownDuringASpliceCountsNothing) {
  auto a = connect("agent-a");
  auto b = connect("agent-b", "192.0.2.11:5000");
  identify(*b, "agent-b");
  auto s = a->AgentOpensStream();
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { (void)co_await s->WriteText(forwardToB); },
      asio::detached);
  ASSERT_TRUE(RunUntil(io, [&] { return b->relayOpened.size() == 1; }));
  Drain(io);
  lifetime.request_stop();
  ASSERT_TRUE(RunUntil(io, [&] { return s->IsReset(); }));
  Drain(io);
  EXPECT_EQ(forwardCount("attempted"), 1u);
  EXPECT_EQ(forwardCount("success") + forwardCount("error"), 0u);
  EXPECT_TRUE(b->relayOpened[0]->IsReset());
}

TEST_F(RelayHarness, CloseAllEndsEveryHandler) {
  auto a = connect("agent-a");
  auto b = connect("agent-b", "192.0.2.11:5000");
  hub->CloseAll();
  ASSERT_TRUE(RunUntil(io, [&] { return hub->ConnectionCount() == 0; }));
  EXPECT_EQ(a->closeReason, "shutdown");
  EXPECT_EQ(b->closeReason, "shutdown");
  EXPECT_EQ(log.Count("quic_relay_receive_error"), 2u);
}

} // namespace
} // namespace kestal::relay
