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
    // Sends a test holds stay held: no send time-out interferes with a slow run.
    hub = NewHub(HubConfig{.SendTimeout = std::chrono::hours(1)}, metricSet.get(), &log,
                 &relayFamily);
  }

  std::shared_ptr<FakeConn> connect(std::string cn, std::string addr = "192.0.2.10:5000") {
    auto c = std::make_shared<FakeConn>(io.get_executor(), std::move(addr));
    c->tls = ConnTLSState{true, std::move(cn), "Mesh CA", 772};
    std::string id = hub->Add(c);
    asio::co_spawn(io,
                   handleRelayConn(
                       *hub, c, id, metricSet.get(), &log, lifetime.get_token(),
                       [this] { return fakeNow; }, limits),
                   asio::detached);
    Drain(io);
    return c;
  }

  // Short limits for the tests of the limits; call before connecting anyone.
  void useShortLimits() {
    hub = NewHub(HubConfig{.SendTimeout = std::chrono::hours(1),
                           .StreamOpenLimit = std::chrono::milliseconds(200)},
                 metricSet.get(), &log, &relayFamily);
    limits.FirstMessage = std::chrono::milliseconds(150);
    limits.SpliceStuck = std::chrono::milliseconds(300);
    limits.SpliceCheckEvery = std::chrono::milliseconds(50);
  }

  // forward opens a stream from the agent and writes FORWARD to agent-b and `data`, leaving
  // the stream open.
  std::shared_ptr<FakeStream> forward(FakeConn& c, std::string data = "") {
    auto s = c.AgentOpensStream();
    asio::co_spawn(
        io,
        [s, text = forwardToB + data]() -> asio::awaitable<void> {
          (void)co_await s->WriteText(text);
        },
        asio::detached);
    return s;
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
  uint64_t dropped(std::string_view reason) {
    return metricSet->QuicDatagramsDroppedTotal.Get({{"reason", std::string(reason)}});
  }

  asio::io_context io;
  EventRecorder log;
  std::unique_ptr<metrics::Metrics> metricSet;
  metrics::RelayMetrics relayFamily;
  std::unique_ptr<Hub> hub;
  std::stop_source lifetime;
  StreamLimits limits;
  // The clock of the handlers' warning throttles; tests move it by hand.
  std::chrono::steady_clock::time_point fakeNow{std::chrono::hours(1)};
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
  // An agent's ordinary leave is no error.
  auto recvErr = log.Named("quic_relay_receive_error");
  ASSERT_EQ(recvErr.size(), 1u);
  EXPECT_EQ(recvErr[0].level, "info");
  EXPECT_EQ(recvErr[0].Text("peer_addr"), "192.0.2.10:5000");
  auto acceptEnd = log.Named("relay_stream_accept_failed");
  ASSERT_EQ(acceptEnd.size(), 1u);
  EXPECT_EQ(acceptEnd[0].level, "info");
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

// A peer's bad datagrams must not become one log line each: per connection and event, one
// line per second, with the number of lines left out since the last one. Every drop is counted.
TEST_F(RelayHarness, DroppedDatagramWarningsAreThrottledPerConnectionAndEvent) {
  using std::chrono::milliseconds;
  auto a = connect("agent-a");
  auto c = connect("agent-c", "192.0.2.12:5000");
  const std::string badVersion("RLY\x02\x00\x01x", 7);
  const std::string foreign = "hello world";

  // The first bad datagram is written at once; the next ones within the second are held back.
  a->AgentSendsDatagram(badVersion);
  for (int i = 0; i < 3; ++i) {
    a->AgentSendsDatagram(foreign);
  }
  ASSERT_TRUE(RunUntil(io, [&] { return dropped("invalid") == 4; }));
  auto invalid = log.Named("relay_datagram_invalid");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(invalid[0].level, "warn");
  EXPECT_EQ(invalid[0].Text("error"), "relay datagram version not supported");
  EXPECT_EQ(invalid[0].Text("quic_conn_id"), "quic-1");
  EXPECT_EQ(invalid[0].Text("peer_addr"), "192.0.2.10:5000");
  EXPECT_EQ(invalid[0].Text("suppressed"), "0");

  // Another connection has its own window, and so has the other event.
  c->AgentSendsDatagram(foreign);
  a->AgentSendsDatagram(envelope("nobody", "x"));
  ASSERT_TRUE(RunUntil(io, [&] { return dropped("invalid") == 5 && dropped("no_route") == 1; }));
  invalid = log.Named("relay_datagram_invalid");
  ASSERT_EQ(invalid.size(), 2u);
  EXPECT_EQ(invalid[1].Text("quic_conn_id"), "quic-2");
  EXPECT_EQ(invalid[1].Text("suppressed"), "0");
  EXPECT_EQ(log.Count("relay_datagram_target_unavailable"), 1u);

  // Just inside the second: still held back. At one second: written, with the count.
  fakeNow += milliseconds(999);
  a->AgentSendsDatagram(foreign);
  ASSERT_TRUE(RunUntil(io, [&] { return dropped("invalid") == 6; }));
  EXPECT_EQ(log.Count("relay_datagram_invalid"), 2u);
  fakeNow += milliseconds(1);
  a->AgentSendsDatagram(foreign);
  ASSERT_TRUE(RunUntil(io, [&] { return log.Count("relay_datagram_invalid") == 3; }));
  invalid = log.Named("relay_datagram_invalid");
  EXPECT_EQ(invalid[2].Text("quic_conn_id"), "quic-1");
  EXPECT_EQ(invalid[2].Text("error"), "relay datagram too small");
  EXPECT_EQ(invalid[2].Text("suppressed"), "4");

  // The window starts again from the written line.
  a->AgentSendsDatagram(foreign);
  ASSERT_TRUE(RunUntil(io, [&] { return dropped("invalid") == 8; }));
  EXPECT_EQ(log.Count("relay_datagram_invalid"), 3u);
  EXPECT_FALSE(a->closed); // the connection is kept
  // Invalid and unroutable datagrams are not hub drops: the hub's total counts its queues only.
  EXPECT_EQ(hub->HealthSnapshot().DatagramsDroppedTotal, 0u);
}

// A datagram the target cannot take says why: no current connection, or a full send queue.
TEST_F(RelayHarness, TargetUnavailableWarningSaysWhy) {
  auto a = connect("agent-a");
  auto b = connect("agent-b", "192.0.2.11:5000");
  identify(*b, "agent-b");
  // b's transport takes the first datagram and never reports it, so the queue behind it fills.
  b->sendMode = FakeConn::SendMode::Hold;
  for (size_t i = 0; i < 1 + Hub::kSendQueueCapacity; ++i) {
    a->AgentSendsDatagram(envelope("agent-b", "p"));
  }
  ASSERT_TRUE(RunUntil(io, [&] { return hub->HealthSnapshot().DatagramsInTotal == 1025; }));
  ASSERT_EQ(b->held.size(), 1u);
  EXPECT_EQ(log.Count("relay_datagram_target_unavailable"), 0u);

  struct Case {
    const char* name;
    std::string target;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"unknown agent", "nobody", "no_route"},
      {"full queue", "agent-b", "buffer_full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeNow += std::chrono::seconds(1); // a fresh window for each case
    const uint64_t noRoute = dropped("no_route");
    const uint64_t bufferFull = dropped("buffer_full");
    const size_t lines = log.Count("relay_datagram_target_unavailable");
    a->AgentSendsDatagram(envelope(c.target, "x"));
    ASSERT_TRUE(
        RunUntil(io, [&] { return log.Count("relay_datagram_target_unavailable") == lines + 1; }));
    auto line = log.Named("relay_datagram_target_unavailable").back();
    EXPECT_EQ(line.level, "warn");
    EXPECT_EQ(line.Text("target_agent_id"), c.target);
    EXPECT_EQ(line.Text("reason"), c.reason);
    EXPECT_EQ(line.Text("quic_conn_id"), "quic-1");
    EXPECT_EQ(line.Text("suppressed"), "0");
    const bool full = std::string_view(c.reason) == "buffer_full";
    EXPECT_EQ(dropped("no_route"), noRoute + (full ? 0 : 1));
    EXPECT_EQ(dropped("buffer_full"), bufferFull + (full ? 1 : 0));
  }
  // Only the queue drop is the hub's own.
  EXPECT_EQ(hub->HealthSnapshot().DatagramsDroppedTotal, 1u);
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

// An agent that writes the message alone and waits for "ok" may start its data with a line
// feed: only a line feed read together with the message ends it.
TEST_F(RelayHarness, ForwardDataStartingWithALineFeedArrivesWhole) {
  auto a = connect("agent-a");
  auto b = connect("agent-b", "192.0.2.11:5000");
  identify(*b, "agent-b");
  auto s = a->AgentOpensStream();
  const std::string msg = forwardToB.substr(0, forwardToB.size() - 1); // no trailing newline
  const std::string data = "\n\nx";
  std::optional<std::string> reply;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        (void)co_await s->WriteText(msg);
        std::vector<uint8_t> buf(16);
        std::string got;
        while (got.size() < kForwardReplyOK.size()) {
          auto n = co_await s->Read(buf);
          if (!n || *n == 0) {
            break;
          }
          got.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        reply = got;
        (void)co_await s->WriteText(data);
        (void)s->Close();
      },
      asio::detached);
  ASSERT_TRUE(RunUntil(io, [&] { return reply.has_value(); }));
  EXPECT_EQ(*reply, "ok\n");
  ASSERT_EQ(b->relayOpened.size(), 1u);
  std::optional<std::string> got;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await b->relayOpened[0]->ReadAll(); },
      asio::detached);
  ASSERT_TRUE(RunUntil(io, [&] { return got.has_value(); }));
  EXPECT_EQ(*got, data);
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

// One agent holds at most kMaxForwardsPerAgent FORWARDs at once, over all its connections;
// others' FORWARDs go on, and an ended FORWARD gives its place back.
TEST_F(RelayHarness, ForwardsPerAgentAreBounded) {
  auto a1 = connect("agent-a");
  auto a2 = connect("agent-a", "192.0.2.12:5000");
  auto b = connect("agent-b", "192.0.2.11:5000");
  auto c = connect("agent-c", "192.0.2.13:5000");
  identify(*a1, "agent-a");
  identify(*a2, "agent-a");
  identify(*b, "agent-b");
  identify(*c, "agent-c");
  constexpr size_t kMax = Hub::kMaxForwardsPerAgent;
  std::vector<std::shared_ptr<FakeStream>> open;
  for (size_t i = 0; i < kMax; ++i) {
    open.push_back(forward(*a1));
  }
  ASSERT_TRUE(RunUntil(io, [&] { return b->relayOpened.size() == kMax; }));

  // The next one, on the agent's other connection, is refused without touching the target.
  const std::string refused = ForwardReplyOpenFailed("too many open forwards (at most 32)");
  EXPECT_EQ(request(*a2, forwardToB), refused);
  EXPECT_EQ(b->relayOpened.size(), kMax);
  auto line = log.Named("stream_open_failed");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].Text("target_agent_id"), "agent-b");

  auto fromC = forward(*c); // another agent is not held back
  ASSERT_TRUE(RunUntil(io, [&] { return b->relayOpened.size() == kMax + 1; }));

  // Ended FORWARDs, whether refused or spliced, give their places back.
  open[0]->Abort();
  ASSERT_TRUE(RunUntil(io, [&] { return forwardCount("error") == 1; }));
  Drain(io);
  open[0] = forward(*a2);
  ASSERT_TRUE(RunUntil(io, [&] { return b->relayOpened.size() == kMax + 2; }));
  EXPECT_EQ(request(*a1, forwardToB), refused);
  EXPECT_EQ(b->relayOpened.size(), kMax + 2);
}

// A target that never allows one more stream: the FORWARD gets the open failure in bounded
// time, and the target stays connected.
TEST_F(RelayHarness, ForwardToATargetThatGrantsNoStream) {
  useShortLimits();
  auto a = connect("agent-a");
  auto b = connect("agent-b", "192.0.2.11:5000");
  identify(*b, "agent-b");
  b->blockOpens = true;
  EXPECT_EQ(request(*a, forwardToB),
            ForwardReplyOpenFailed("open stream: no stream credit from the agent within 200ms"));
  EXPECT_EQ(b->openCalls, 1);
  EXPECT_FALSE(b->closed);
  EXPECT_EQ(log.Count("stream_open_failed"), 1u);
  // A later open that is granted splices as usual.
  b->UnblockOpens();
  forward(*a);
  ASSERT_TRUE(RunUntil(io, [&] { return b->relayOpened.size() == 1; }));
}

// Streams that never complete their first message are dropped after the limit.
TEST_F(RelayHarness, StreamWithoutAMessageIsDropped) {
  useShortLimits();
  auto a = connect("agent-a");
  auto silent = a->AgentOpensStream();
  auto partial = a->AgentOpensStream();
  asio::co_spawn(
      io, [partial]() -> asio::awaitable<void> { (void)co_await partial->WriteText("{\"type\":"); },
      asio::detached);
  Drain(io);
  EXPECT_FALSE(silent->IsReset());
  ASSERT_TRUE(RunUntil(io, [&] { return silent->IsReset() && partial->IsReset(); }));
  Drain(io);
  auto failed = log.Named("relay_stream_decode_failed");
  ASSERT_EQ(failed.size(), 2u);
  for (const auto& f : failed) {
    EXPECT_EQ(f.Text("error"), "no stream message within 150ms");
  }
  EXPECT_EQ(identifyCount("decode_error"), 2u);
  EXPECT_FALSE(a->closed); // the connection and its other streams go on
  EXPECT_EQ(identify(*a, "agent-a"), "");
}

// A splice whose receiving agent reads nothing ends after the limit; one with nothing to
// carry stays however long it idles.
TEST_F(RelayHarness, StuckSpliceEndsAndIdleSpliceStays) {
  useShortLimits();
  auto a = connect("agent-a");
  auto b = connect("agent-b", "192.0.2.11:5000");
  identify(*b, "agent-b");
  auto idle = forward(*a);
  ASSERT_TRUE(RunUntil(io, [&] { return b->relayOpened.size() == 1; }));
  auto stuck = forward(*a, "x");
  ASSERT_TRUE(RunUntil(io, [&] { return b->relayOpened.size() == 2; }));
  Drain(io);
  b->relayOpened[1]->LimitIncoming(1); // "x" is unread: the next write waits
  asio::co_spawn(
      io, [stuck]() -> asio::awaitable<void> { (void)co_await stuck->WriteText("y"); },
      asio::detached);
  Drain(io);
  EXPECT_FALSE(stuck->IsReset());
  ASSERT_TRUE(RunUntil(
      io, [&] { return stuck->IsReset(); }, std::chrono::seconds(2)));
  EXPECT_TRUE(b->relayOpened[1]->IsReset());
  ASSERT_TRUE(RunUntil(io, [&] { return forwardCount("error") == 1; }));

  // Twice the limit later the idle splice is still there and carries data.
  RunUntil(
      io, [] { return false; }, std::chrono::milliseconds(600));
  EXPECT_FALSE(idle->IsReset());
  EXPECT_FALSE(b->relayOpened[0]->IsReset());
  asio::co_spawn(
      io,
      [idle]() -> asio::awaitable<void> {
        (void)co_await idle->WriteText("late");
        (void)idle->Close();
      },
      asio::detached);
  std::optional<std::string> got;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await b->relayOpened[0]->ReadAll(); },
      asio::detached);
  ASSERT_TRUE(RunUntil(io, [&] { return got.has_value(); }));
  EXPECT_EQ(*got, "late");
}

TEST_F(RelayHarness, CloseAllEndsEveryHandler) {
  auto a = connect("agent-a");
  auto b = connect("agent-b", "192.0.2.11:5000");
  hub->CloseAll();
  ASSERT_TRUE(RunUntil(io, [&] { return hub->ConnectionCount() == 0; }));
  EXPECT_EQ(a->closeReason, "shutdown");
  EXPECT_EQ(b->closeReason, "shutdown");
  auto ends = log.Named("quic_relay_receive_error");
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0].level, "info");
  EXPECT_EQ(ends[1].level, "info");
}

// A connection that ends with an error code stays an error.
TEST_F(RelayHarness, AbnormalCloseIsLoggedAsError) {
  auto a = connect("agent-a");
  a->AgentCloses(0x1234);
  ASSERT_TRUE(RunUntil(io, [&] { return hub->ConnectionCount() == 0; }));
  Drain(io);
  auto ends = log.Named("quic_relay_receive_error");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].level, "error");
  auto acceptEnd = log.Named("relay_stream_accept_failed");
  ASSERT_EQ(acceptEnd.size(), 1u);
  EXPECT_EQ(acceptEnd[0].level, "warn");
}

} // namespace
} // namespace kestal::relay
