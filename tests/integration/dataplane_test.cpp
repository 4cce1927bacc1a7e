// The relay data plane end to end over loopback: the QUIC listener, admission, the hub and the
// connection handlers serving real QUIC agents.

#include "fixtures/process.h"
#include "fixtures/test_certs.h"
#include "log/logger.h"
#include "metrics/metrics.h"
#include "quic/endpoint.h"
#include "relay/hub.h"
#include "relay/listener.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <random>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace kestal::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using quic::Connection;
using quic::Stream;
using testing::TempDir;
using testing::TestCA;
using testing::WaitUntil;
using testing::WriteFile;
using Conn = std::shared_ptr<Connection>;

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string textOf(const quic::Bytes& b) {
  return {b.begin(), b.end()};
}

quic::Bytes envelope(std::string_view target, std::string_view payload) {
  quic::Bytes out = {'R',
                     'L',
                     'Y',
                     1,
                     static_cast<uint8_t>(target.size() >> 8),
                     static_cast<uint8_t>(target.size() & 0xff)};
  out.insert(out.end(), target.begin(), target.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::string message(std::string_view type, std::string_view agent, std::string_view target) {
  return "{\"type\":\"" + std::string(type) + "\",\"agent_id\":\"" + std::string(agent) +
         "\",\"target_id\":\"" + std::string(target) + "\"}\n";
}

// writeAndReadAll writes `request` on a new stream, ends the sending direction and reads
// everything the relay answers until it ends the stream.
asio::awaitable<Result<std::string>> writeAndReadAll(Conn c, std::string request) {
  auto s = co_await c->OpenStream();
  if (!s) {
    co_return std::unexpected(s.error());
  }
  if (auto w = co_await (*s)->Write(bytesOf(request)); !w) {
    co_return std::unexpected(w.error());
  }
  (void)(*s)->Close();
  auto all = co_await (*s)->ReadAll(1 << 20);
  if (!all) {
    co_return std::unexpected(all.error());
  }
  co_return textOf(*all);
}

// acceptAndRead takes the next stream the relay opens towards c, reads it to its end (at most
// `limit` bytes), then writes `answer` (if any) and ends its own side; returns what it read.
asio::awaitable<Result<std::string>> acceptAndRead(Conn c, size_t limit, std::string answer = {}) {
  auto s = co_await c->AcceptStream();
  if (!s) {
    co_return std::unexpected(s.error());
  }
  auto in = co_await (*s)->ReadAll(limit);
  if (!in) {
    co_return std::unexpected(in.error());
  }
  if (!answer.empty()) {
    if (auto w = co_await (*s)->Write(bytesOf(answer)); !w) {
      co_return std::unexpected(w.error());
    }
  }
  (void)(*s)->Close();
  co_return textOf(*in);
}

// Receives the next datagram of c.
asio::awaitable<Result<quic::Bytes>> nextDatagram(Conn c) {
  co_return co_await c->ReceiveDatagram();
}

// ClientLoop runs the agents' connections on a thread of their own.
class ClientLoop {
public:
  ClientLoop() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~ClientLoop() { Stop(); }

  // Run executes aw on the loop and waits for it (bounded); empty on time-out.
  template <typename T>
  std::optional<T> Run(asio::awaitable<T> aw, std::chrono::milliseconds limit = 15s) {
    auto bounded = [](asio::awaitable<T> a,
                      std::chrono::milliseconds d) -> asio::awaitable<std::optional<T>> {
      asio::steady_timer timer(co_await asio::this_coro::executor, d);
      auto r = co_await (std::move(a) || timer.async_wait(asio::use_awaitable));
      if (r.index() == 0) {
        co_return std::get<0>(std::move(r));
      }
      co_return std::nullopt;
    };
    auto fut = asio::co_spawn(io_, bounded(std::move(aw), limit), asio::use_future);
    if (fut.wait_for(limit + 5s) != std::future_status::ready) {
      ADD_FAILURE() << "client operation did not finish";
      return std::nullopt;
    }
    return fut.get();
  }
  // Start runs aw in the background; the future becomes ready with its result.
  template <typename T> std::future<T> Start(asio::awaitable<T> aw) {
    return asio::co_spawn(io_, std::move(aw), asio::use_future);
  }
  // Stop ends the loop; connections may then be destroyed from the test thread.
  void Stop() {
    if (thread_.joinable()) {
      work_.reset();
      io_.stop();
      thread_.join();
    }
  }
  asio::any_io_executor Executor() { return io_.get_executor(); }

private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

class DataPlaneTest : public ::testing::Test {
protected:
  DataPlaneTest() : logger_("relay", [this](std::string_view line) { addLine(line); }) {
    WriteFile(dir_ / "ca.pem", ca_.CertPem());
    Issue("relay", "relay-1");
    Issue("agent-a", "agent-a");
    Issue("agent-b", "agent-b");
    cfg_.QUICListenAddr = "127.0.0.1:0";
    cfg_.MeshCACert = (dir_ / "ca.pem").string();
    cfg_.MeshCert = (dir_ / "relay.pem").string();
    cfg_.MeshKey = (dir_ / "relay.key").string();
  }

  ~DataPlaneTest() override {
    relay_.reset();
    clients_.Stop();
    // Connections belong to the client loop's thread; it has ended, so they go here.
    conns_.clear();
  }

  void Issue(const std::string& file, const std::string& cn) {
    auto c = ca_.Issue(cn);
    WriteFile(dir_ / (file + ".pem"), c.certPem);
    WriteFile(dir_ / (file + ".key"), c.keyPem);
  }

  void StartRelay(int64_t maxConnections = 100) {
    hub_ = NewHub(HubConfig{.MaxConnections = maxConnections}, metrics_.get(), &relayLog_, nullptr);
    auto r =
        startQuicRelay(lifetime_.get_token(), cfg_, *hub_, metrics_.get(), &relayLog_, &logger_);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    relay_ = std::move(*r);
  }

  // DialOn connects as <who> to the worker `lead` names (lead mod workers).
  Conn DialOn(const std::string& who, int lead) {
    quic::QUICConfig q;
    q.initialDCIDLead = lead;
    return Dial(who, q);
  }

  // Dial connects as the holder of <who>.pem (empty handshake time-out: the default).
  Conn Dial(const std::string& who, quic::QUICConfig q = {}) {
    auto tls = quic::NewClientTLSConfigFromFiles(cfg_.MeshCACert, (dir_ / (who + ".pem")).string(),
                                                 (dir_ / (who + ".key")).string());
    EXPECT_TRUE(tls.has_value());
    q.keepAlivePeriod = 0s;
    auto c = clients_.Run(quic::Dial(clients_.Executor(), relay_->Addr(), *tls, q));
    if (!c || !*c) {
      ADD_FAILURE() << "dial " << who << ": " << (c ? c->error().Message() : "timeout");
      return nullptr;
    }
    conns_.push_back(**c);
    return **c;
  }

  // Identify sends IDENTIFY and waits for the relay to end the stream (it sends no reply).
  void Identify(const Conn& c, const std::string& id) {
    auto reply = clients_.Run(writeAndReadAll(c, message("IDENTIFY", id, "")));
    ASSERT_TRUE(reply.has_value());
    ASSERT_TRUE(reply->has_value()) << reply->error().Message();
    EXPECT_EQ(**reply, "");
  }

  // Refusal dials as <who> and returns how the relay turned the agent away, as "code N: reason".
  // The close may overtake the end of the handshake, so it can arrive as a failed dial.
  std::string Refusal(const std::string& who, int lead = -1) {
    auto tls = quic::NewClientTLSConfigFromFiles(cfg_.MeshCACert, (dir_ / (who + ".pem")).string(),
                                                 (dir_ / (who + ".key")).string());
    EXPECT_TRUE(tls.has_value());
    quic::QUICConfig q;
    q.keepAlivePeriod = 0s;
    q.initialDCIDLead = lead;
    auto c = clients_.Run(quic::Dial(clients_.Executor(), relay_->Addr(), *tls, q));
    if (!c) {
      return "dial timed out";
    }
    if (!c->has_value()) {
      const std::string& text = c->error().Message();
      auto at = text.find("code ");
      return at == std::string::npos ? text : text.substr(at);
    }
    conns_.push_back(**c);
    auto how = CloseOf(**c);
    if (!how) {
      return "still open";
    }
    return "code " + std::to_string(how->code) + ": " + how->reason;
  }

  // ExpectRelayed sends `payload` from `from` to the agent `target` (connected as `to`) until it
  // arrives (datagrams are unreliable) and checks that it arrives intact.
  void ExpectRelayed(const Conn& from, const Conn& to, std::string_view target,
                     const std::string& payload) {
    auto got = clients_.Start(nextDatagram(to));
    for (int i = 0; i < 100 && got.wait_for(20ms) != std::future_status::ready; ++i) {
      auto sent = clients_.Run(from->SendDatagram(envelope(target, payload)));
      ASSERT_TRUE(sent && *sent);
    }
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    auto d = got.get();
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    EXPECT_EQ(textOf(*d), payload);
  }

  // CloseOf waits until the connection has closed and returns how.
  std::optional<quic::CloseInfo> CloseOf(const Conn& c, std::chrono::milliseconds limit = 10s) {
    auto r = clients_.Run(
        [](Conn conn) -> asio::awaitable<std::optional<quic::CloseInfo>> {
          (void)co_await conn->Done();
          co_return conn->CloseReason();
        }(c),
        limit);
    return r ? *r : std::nullopt;
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t CountLines(std::string_view needle) {
    size_t n = 0;
    for (const auto& l : Lines()) {
      n += l.find(needle) != std::string::npos;
    }
    return n;
  }
  std::string AllLines() {
    std::string out;
    for (const auto& l : Lines()) {
      out += l;
    }
    return out;
  }

  TempDir dir_;
  TestCA ca_;
  config::Config cfg_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  Logger logger_;
  RelayLogger relayLog_{&logger_};
  std::unique_ptr<metrics::Metrics> metrics_ = metrics::NewWithRegistry("relay", nullptr);
  std::stop_source lifetime_;
  std::unique_ptr<Hub> hub_;
  ClientLoop clients_;
  std::vector<Conn> conns_; // every dialed connection, released after the client loop ends
  std::unique_ptr<QuicRelay> relay_;

private:
  void addLine(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
};

TEST_F(DataPlaneTest, DatagramsTravelBetweenIdentifiedAgents) {
  StartRelay();
  Conn a = Dial("agent-a");
  Conn b = Dial("agent-b");
  ASSERT_TRUE(a && b);
  Identify(a, "agent-a");
  Identify(b, "agent-b");

  // Both directions; datagrams are unreliable, so each side resends until one arrives.
  for (auto [from, to, target, payload] :
       {std::tuple{a, b, "agent-b", "hello from a"}, std::tuple{b, a, "agent-a", "hi from b"}}) {
    ASSERT_NO_FATAL_FAILURE(ExpectRelayed(from, to, target, payload));
  }

  // A datagram for an agent that is not connected is dropped with a warning.
  ASSERT_TRUE(clients_.Run(a->SendDatagram(envelope("carol", "lost"))));
  EXPECT_TRUE(
      WaitUntil([&] { return CountLines("WARN: relay_datagram_target_unavailable") > 0; }, 5s));
  EXPECT_NE(AllLines().find("\"target_agent_id\":\"carol\""), std::string::npos);

  EXPECT_GE(metrics_->QuicDatagramsInTotal.Get(), 2u);
  EXPECT_GE(metrics_->QuicDatagramsOutTotal.Get(), 2u);
  // The UDP figures behind kestal_relay_network_*: every packet of the handshakes and the
  // datagrams, each at least as long as a QUIC short header.
  const auto net = relay_->NetworkTotals();
  EXPECT_GE(net.packetsIn, 6u) << net.packetsIn;
  EXPECT_GE(net.packetsOut, 6u) << net.packetsOut;
  EXPECT_GE(net.bytesIn, net.packetsIn * 20) << net.bytesIn;
  EXPECT_GE(net.bytesOut, net.packetsOut * 20) << net.bytesOut;
  // Latency comes from the transport's measurement of each connection.
  for (Duration rtt : hub_->ActiveConnRTTs()) {
    EXPECT_GT(rtt, 0ns);
    EXPECT_NE(rtt, 5ms);
  }
}

TEST_F(DataPlaneTest, ClaimingAnotherIdentityClosesTheConnection) {
  StartRelay();
  Conn a = Dial("agent-a");
  ASSERT_TRUE(a);
  auto sent = clients_.Run([](Conn c, std::string msg) -> asio::awaitable<bool> {
    auto s = co_await c->OpenStream();
    co_return s&& co_await (*s)->Write(bytesOf(msg));
  }(a, message("IDENTIFY", "agent-b", "")));
  ASSERT_TRUE(sent && *sent);
  auto how = CloseOf(a);
  ASSERT_TRUE(how.has_value());
  EXPECT_TRUE(how->remote);
  EXPECT_EQ(how->kind, quic::CloseInfo::Kind::kApplication);
  EXPECT_EQ(how->code, 1u);
  EXPECT_EQ(how->reason, "identity mismatch");
  EXPECT_EQ(CountLines("\"msg\":\"WARN: security_event\""), 1u) << AllLines();
  EXPECT_EQ(CountLines("\"event\":\"identity_mismatch\""), 1u);
  EXPECT_TRUE(WaitUntil([&] { return hub_->ConnectionCount() == 0; }, 5s));
}

TEST_F(DataPlaneTest, ForwardToAnAbsentTargetGetsTheExactErrorReply) {
  StartRelay();
  Conn a = Dial("agent-a");
  ASSERT_TRUE(a);
  Identify(a, "agent-a");
  auto reply = clients_.Run(writeAndReadAll(a, message("FORWARD", "", "nobody")));
  ASSERT_TRUE(reply && reply->has_value());
  EXPECT_EQ(**reply, "{\"error\":\"target not found\"}");
  EXPECT_EQ(CountLines("\"msg\":\"stream_forward_target_not_found\""), 1u);
}

TEST_F(DataPlaneTest, TargetLeavingWhileItsStreamIsOpenedGetsDisconnectedReply) {
  StartRelay();
  Conn a = Dial("agent-a");
  quic::QUICConfig noStreams;
  noStreams.maxIncomingStreams = 0; // the relay cannot open a stream towards b
  Conn b = Dial("agent-b", noStreams);
  ASSERT_TRUE(a && b);
  Identify(a, "agent-a");
  Identify(b, "agent-b");

  auto reply = clients_.Start(writeAndReadAll(a, message("FORWARD", "", "agent-b")));
  // The relay now waits for b's stream credit.
  ASSERT_TRUE(WaitUntil([&] { return CountLines("\"msg_type\":\"FORWARD\"") == 1; }, 5s));
  // A moment passes without an answer: the relay holds the request while b gives no credit.
  ASSERT_EQ(reply.wait_for(200ms), std::future_status::timeout);
  clients_.Run([](Conn c) -> asio::awaitable<bool> {
    c->CloseWithError(0, "leaving");
    co_return true;
  }(b));
  ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
  auto text = reply.get();
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(*text, "{\"error\":\"target disconnected\"}");
}

TEST_F(DataPlaneTest, ForwardSplicesBothDirectionsAndPassesEachHalfClose) {
  StartRelay();
  Conn a = Dial("agent-a");
  Conn b = Dial("agent-b");
  ASSERT_TRUE(a && b);
  Identify(a, "agent-a");
  Identify(b, "agent-b");

  // b: take the forwarded stream, read a's bytes to their end, then answer and end its side.
  auto target = clients_.Start(acceptAndRead(b, 1 << 20, "answer from b"));

  // a: bytes sent together with the request, without waiting for "ok", must not be lost.
  auto initiator = clients_.Run(
      writeAndReadAll(a, message("FORWARD", "", "agent-b") + "early bytes|" + "more bytes"));
  ASSERT_TRUE(initiator.has_value());
  ASSERT_TRUE(initiator->has_value()) << initiator->error().Message();
  EXPECT_EQ(**initiator, "ok\nanswer from b");

  ASSERT_EQ(target.wait_for(10s), std::future_status::ready);
  auto seen = target.get();
  ASSERT_TRUE(seen.has_value()) << seen.error().Message();
  EXPECT_EQ(*seen, "early bytes|more bytes");

  EXPECT_TRUE(WaitUntil(
      [&] { return metrics_->RelayStreamForwardTotal.WithLabelValues({"success"}).Get() == 1; },
      5s));
  EXPECT_EQ(metrics_->RelayStreamForwardTotal.WithLabelValues({"attempted"}).Get(), 1u);
}

// The agent writes its FORWARD message without a newline, waits for "ok", then sends data
// whose first byte is a newline: the target must receive every byte.
TEST_F(DataPlaneTest, ForwardDataStartingWithANewlineArrivesByteExact) {
  StartRelay();
  Conn a = Dial("agent-a");
  Conn b = Dial("agent-b");
  ASSERT_TRUE(a && b);
  Identify(a, "agent-a");
  Identify(b, "agent-b");

  std::string data(4096, '\0');
  std::mt19937 rng(13);
  for (char& ch : data) {
    ch = static_cast<char>(rng() & 0xff);
  }
  data[0] = '\n';
  data[1] = '\n';

  auto target = clients_.Start(acceptAndRead(b, 1 << 20));

  std::string request = message("FORWARD", "", "agent-b");
  request.pop_back(); // no trailing newline
  auto initiator = clients_.Run(
      [](Conn c, std::string req, std::string payload) -> asio::awaitable<Result<std::string>> {
        auto s = co_await c->OpenStream();
        if (!s) {
          co_return std::unexpected(s.error());
        }
        if (auto w = co_await (*s)->Write(bytesOf(req)); !w) {
          co_return std::unexpected(w.error());
        }
        // Wait for the whole reply before any data goes out.
        std::string reply;
        std::array<uint8_t, 8> buf{};
        while (reply.size() < 3) {
          auto n = co_await (*s)->Read(std::span<uint8_t>(buf.data(), 3 - reply.size()));
          if (!n) {
            co_return std::unexpected(n.error());
          }
          if (*n == 0) {
            break;
          }
          reply.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        if (reply != "ok\n") {
          co_return Fail("reply: " + reply);
        }
        if (auto w = co_await (*s)->Write(bytesOf(payload)); !w) {
          co_return std::unexpected(w.error());
        }
        (void)(*s)->Close();
        auto rest = co_await (*s)->ReadAll(1 << 20);
        if (!rest) {
          co_return std::unexpected(rest.error());
        }
        co_return reply + textOf(*rest);
      }(a, request, data));
  ASSERT_TRUE(initiator.has_value());
  ASSERT_TRUE(initiator->has_value()) << initiator->error().Message();
  EXPECT_EQ(**initiator, "ok\n");

  ASSERT_EQ(target.wait_for(10s), std::future_status::ready);
  auto seen = target.get();
  ASSERT_TRUE(seen.has_value()) << seen.error().Message();
  ASSERT_EQ(seen->size(), data.size());
  EXPECT_TRUE(*seen == data);
}

TEST_F(DataPlaneTest, RedirectSignalReachesTheAgentOnANewStream) {
  StartRelay();
  Conn a = Dial("agent-a");
  ASSERT_TRUE(a);
  Identify(a, "agent-a");
  auto signal = clients_.Start(acceptAndRead(a, 4096));
  hub_->SignalRedirect("agent-a", "relay-2.example:4243");
  ASSERT_EQ(signal.wait_for(10s), std::future_status::ready);
  auto text = signal.get();
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(*text, "{\"type\":\"REDIRECT\",\"target\":\"relay-2.example:4243\"}\n");
  EXPECT_EQ(CountLines("\"msg\":\"signal_redirect_sent\""), 1u);
}

// Agents on different workers: datagrams, a FORWARD splice and a REDIRECT cross between the
// workers, and the counts stay the relay's.
TEST_F(DataPlaneTest, AgentsOnDifferentWorkersReachEachOther) {
  cfg_.QUICWorkers = 2;
  StartRelay();
  ASSERT_EQ(relay_->Workers(), 2u);
  Conn a = DialOn("agent-a", 0);
  Conn b = DialOn("agent-b", 1);
  ASSERT_TRUE(a && b);
  Identify(a, "agent-a");
  Identify(b, "agent-b");

  constexpr int kEach = 20;
  for (auto [from, to, target] : {std::tuple{a, b, "agent-b"}, std::tuple{b, a, "agent-a"}}) {
    SCOPED_TRACE(target);
    // Each datagram is resent until it arrives (datagrams are unreliable); they arrive intact.
    for (int i = 0; i < kEach; ++i) {
      const std::string payload = std::string(target) + " #" + std::to_string(i);
      ASSERT_NO_FATAL_FAILURE(ExpectRelayed(from, to, target, payload));
    }
  }
  EXPECT_GE(metrics_->QuicDatagramsInTotal.Get(), 2u * kEach);
  EXPECT_GE(metrics_->QuicDatagramsOutTotal.Get(), 2u * kEach);

  // A splice whose two streams live on different workers, with more bytes than one window.
  std::string big(3 << 20, '\0');
  std::mt19937 rng(29);
  for (auto& ch : big) {
    ch = static_cast<char>(rng());
  }
  auto target = clients_.Start(acceptAndRead(b, 8 << 20, "done"));
  auto initiator = clients_.Run(writeAndReadAll(a, message("FORWARD", "", "agent-b") + big), 30s);
  ASSERT_TRUE(initiator.has_value());
  ASSERT_TRUE(initiator->has_value()) << initiator->error().Message();
  EXPECT_EQ(**initiator, "ok\ndone");
  ASSERT_EQ(target.wait_for(10s), std::future_status::ready);
  auto seen = target.get();
  ASSERT_TRUE(seen.has_value()) << seen.error().Message();
  EXPECT_TRUE(*seen == big) << "received " << seen->size() << " of " << big.size() << " bytes";

  // The heartbeat's REDIRECT reaches the agent on the other worker.
  auto signal = clients_.Start(acceptAndRead(b, 4096));
  hub_->SignalRedirect("agent-b", "relay-2.example:4243");
  ASSERT_EQ(signal.wait_for(10s), std::future_status::ready);
  auto text = signal.get();
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(*text, "{\"type\":\"REDIRECT\",\"target\":\"relay-2.example:4243\"}\n");

  EXPECT_EQ(hub_->ConnectionCount(), 2);
  // Both workers carried traffic; steered by the kernel, none had to pass packets on.
  auto traffic = relay_->Traffic();
  ASSERT_EQ(traffic.size(), 2u);
  EXPECT_GT(traffic[0].packetsIn, 0u);
  EXPECT_GT(traffic[1].packetsIn, 0u);
  if (relay_->Steered()) {
    EXPECT_EQ(traffic[0].handedOff + traffic[1].handedOff, 0u);
  }
}

// The bytes of stream `stream` of the budget test: a pattern of a prime period (no chunk
// boundary lines up with it, so a lost or repeated chunk shows), laid out twice so that any
// offset's next kPatternPeriod bytes are one slice.
constexpr size_t kPatternPeriod = 65521;
quic::Bytes budgetPattern(size_t stream) {
  quic::Bytes p(2 * kPatternPeriod);
  for (size_t i = 0; i < p.size(); ++i) {
    const size_t at = i % kPatternPeriod;
    p[i] = static_cast<uint8_t>((at * 131 + stream * 29 + (at >> 9)) & 0xff);
  }
  return p;
}

// One agent on several connections forwards to a target that reads for a while and then stops
// reading: the relay holds at most the agent's stream budget for it (counted by the transport,
// across the connections), and once the target reads again every byte arrives in order, so no
// flow-control credit was lost while the agent was held.
TEST_F(DataPlaneTest, ManyConnectionsOfOneAgentHoldAtMostItsStreamBudget) {
  StartRelay();
  constexpr size_t kConns = 4;
  constexpr size_t kPerConn = 4;
  constexpr size_t kStreams = kConns * kPerConn;
  constexpr uint64_t kTotal = 4 << 20;              // per stream
  constexpr uint64_t kFirst = kStreams * (2 << 20); // read on all streams before the pause
  constexpr size_t kChunk = 60 * 1024;              // below kPatternPeriod

  Conn b = Dial("agent-b");
  ASSERT_TRUE(b);
  Identify(b, "agent-b");
  std::vector<Conn> as;
  for (size_t i = 0; i < kConns; ++i) {
    as.push_back(Dial("agent-a"));
    ASSERT_TRUE(as.back());
  }

  // Each stream's data starts with its index, so that the target can tell them apart.
  std::vector<std::future<Status>> senders;
  for (size_t i = 0; i < kStreams; ++i) {
    senders.push_back(
        clients_.Start([](Conn c, std::string req, size_t index) -> asio::awaitable<Status> {
          auto s = co_await c->OpenStream();
          if (!s) {
            co_return Fail(s.error());
          }
          req.push_back(static_cast<char>(index));
          if (auto w = co_await (*s)->Write(bytesOf(req)); !w) {
            co_return Fail(w.error());
          }
          const quic::Bytes pattern = budgetPattern(index);
          for (uint64_t at = 0; at < kTotal; at += kChunk) {
            const size_t from = at % kPatternPeriod;
            const size_t n = static_cast<size_t>(std::min(uint64_t{kChunk}, kTotal - at));
            if (auto w = co_await (*s)->Write(std::span(pattern).subspan(from, n)); !w) {
              co_return Fail(w.error());
            }
          }
          (void)(*s)->Close();
          auto reply = co_await (*s)->ReadAll(64);
          if (!reply) {
            co_return Fail(reply.error());
          }
          co_return textOf(*reply) == "ok\n" ? Status{} : Fail("reply " + textOf(*reply));
        }(as[i % kConns], message("FORWARD", "", "agent-b"), i)));
  }

  struct Target {
    size_t index = 0;
    uint64_t got = 0;
    bool intact = true;
    bool ended = false;
  };
  // Shared with the readers, which run on the client loop until it stops.
  struct Shared {
    std::vector<Target> targets{kStreams};
    std::atomic<uint64_t> total{0};   // bytes read on all streams
    std::atomic<bool> paused{false};  // set by the readers once `total` reaches kFirst
    std::atomic<bool> resumed{false}; // set by the test
    std::atomic<size_t> done{0};
  };
  auto sh = std::make_shared<Shared>();
  // The target reads all streams at full speed until kFirst bytes in all, then stops reading
  // them all at once (a stream it stopped alone would fill the connection's window and hold
  // the others back), until the test resumes it.
  auto reader = [](Conn c, std::shared_ptr<Shared> st, size_t slot) -> asio::awaitable<void> {
    Target& t = st->targets[slot];
    auto s = co_await c->AcceptStream();
    if (!s) {
      ADD_FAILURE() << s.error().Message();
      co_return;
    }
    auto stream = *s;
    std::array<uint8_t, 1> id{};
    if (auto n = co_await stream->Read(id); !n || *n != 1) {
      ADD_FAILURE() << "no stream index";
      co_return;
    }
    t.index = id[0];
    const quic::Bytes pattern = budgetPattern(t.index);
    std::vector<uint8_t> buf(kChunk);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int idle = 0; idle < 6000;) {
      if (st->paused.load() && !st->resumed.load()) {
        pause.expires_after(10ms);
        co_await pause.async_wait(asio::use_awaitable);
        ++idle;
        continue;
      }
      auto n = co_await stream->Read(buf);
      if (!n) {
        ADD_FAILURE() << n.error().Message();
        co_return;
      }
      if (*n == 0) {
        t.ended = true;
        break;
      }
      t.intact =
          t.intact && std::memcmp(buf.data(), pattern.data() + t.got % kPatternPeriod, *n) == 0;
      t.got += *n;
      if (st->total.fetch_add(*n) + *n >= kFirst) {
        st->paused = true;
      }
    }
    (void)stream->Close(); // the initiator's reply ends here
    ++st->done;
  };
  for (size_t i = 0; i < kStreams; ++i) {
    clients_.Start(reader(b, sh, i));
  }

  ASSERT_TRUE(WaitUntil([&] { return sh->paused.load(); }, 60s)) << sh->total.load();
  // The target has stopped: the agent's streams fill the credit the relay gave them.
  uint64_t held = 0;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(30ms);
    const uint64_t now = relay_->StreamBytesHeldFor("agent-a");
    if (now == held && now > 0) {
      break;
    }
    held = now;
  }
  EXPECT_GT(held, 2u << 20); // the agent's streams did fill what they were given
  EXPECT_LE(held, kAgentStreamBudget);

  sh->resumed = true;
  ASSERT_TRUE(WaitUntil([&] { return sh->done.load() == kStreams; }, 60s)) << sh->done.load();
  for (auto& f : senders) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    auto st = f.get();
    EXPECT_TRUE(st) << st.error().Message();
  }
  for (const auto& t : sh->targets) {
    SCOPED_TRACE(t.index);
    EXPECT_TRUE(t.ended);
    EXPECT_EQ(t.got, kTotal);
    EXPECT_TRUE(t.intact);
  }
  EXPECT_TRUE(WaitUntil([&] { return relay_->StreamBytesHeldFor("agent-a") == 0; }, 5s));
}

TEST_F(DataPlaneTest, FloodFromOneAddressIsRefusedWithASecurityEvent) {
  StartRelay();
  std::vector<Conn> admitted;
  for (int i = 0; i < 50; ++i) {
    Conn c = Dial("agent-a");
    ASSERT_TRUE(c) << i;
    admitted.push_back(c);
  }
  EXPECT_TRUE(WaitUntil([&] { return hub_->ConnectionCount() == 50; }, 10s));
  EXPECT_EQ(Refusal("agent-a"), "code 0: rate limited");
  EXPECT_EQ(CountLines("\"level\":\"warn\",\"msg\":\"security_event event=connection_flood "
                       "ip=127.0.0.1 connections=51 window_sec=10 component=relay\""),
            1u)
      << AllLines();
  EXPECT_EQ(metrics_->QuicConnectionsRejectedTotal.WithLabelValues({"rate_limited"}).Get(), 1u);
  EXPECT_EQ(hub_->ConnectionCount(), 50);
  for (const Conn& c : admitted) {
    EXPECT_FALSE(c->IsClosed());
  }
}

TEST_F(DataPlaneTest, FullRelayRefusesFurtherAgents) {
  cfg_.QUICWorkers = 2;
  StartRelay(/*maxConnections=*/1);
  Conn a = DialOn("agent-a", 0);
  ASSERT_TRUE(a);
  EXPECT_TRUE(WaitUntil([&] { return hub_->ConnectionCount() == 1; }, 5s));
  // The limit is the relay's, whichever worker the next agent reaches.
  EXPECT_EQ(Refusal("agent-b", 1), "code 0: relay full");
  EXPECT_EQ(metrics_->QuicConnectionsRejectedTotal.WithLabelValues({"relay_full"}).Get(), 1u);
  EXPECT_FALSE(a->IsClosed());
}

TEST_F(DataPlaneTest, StopClosesEveryAgentWithShutdown) {
  cfg_.QUICWorkers = 2;
  StartRelay();
  Conn a = DialOn("agent-a", 0);
  Conn b = DialOn("agent-b", 1);
  ASSERT_TRUE(a && b);
  Identify(a, "agent-a");
  lifetime_.request_stop();
  for (const Conn& c : {a, b}) {
    auto how = CloseOf(c);
    ASSERT_TRUE(how.has_value());
    EXPECT_TRUE(how->remote);
    EXPECT_EQ(how->code, 0u);
    EXPECT_EQ(how->reason, "shutdown");
  }
  EXPECT_TRUE(WaitUntil([&] { return hub_->ConnectionCount() == 0; }, 5s));
  EXPECT_EQ(CountLines("quic_accept_error"), 0u) << AllLines();
}

TEST_F(DataPlaneTest, StopLeavesTheQUICPortFree) {
  // Each worker's socket has a duplicate on the handshake thread; the stop closes both.
  cfg_.QUICWorkers = 2;
  StartRelay();
  const std::string addr = relay_->Addr();
  EXPECT_FALSE(ProbeQUICAddress(addr).has_value());
  lifetime_.request_stop();
  const auto free = ProbeQUICAddress(addr);
  EXPECT_TRUE(free.has_value()) << free.error().Message();
}

TEST_F(DataPlaneTest, RenewedCertificateIsPresentedWithoutRestart) {
  StartRelay();
  Conn first = Dial("agent-a");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->PeerCertCN(), "relay-1");
  Issue("relay", "relay-1-renewed");
  Conn second = Dial("agent-a");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->PeerCertCN(), "relay-1-renewed");
  EXPECT_FALSE(first->IsClosed());
}

TEST_F(DataPlaneTest, AgentFromAnotherAuthorityNeverReachesTheHub) {
  StartRelay();
  TestCA other("Other CA");
  auto stranger = other.Issue("agent-x");
  WriteFile(dir_ / "stranger.pem", stranger.certPem);
  WriteFile(dir_ / "stranger.key", stranger.keyPem);
  auto tls = quic::NewClientTLSConfigFromFiles(cfg_.MeshCACert, (dir_ / "stranger.pem").string(),
                                               (dir_ / "stranger.key").string());
  ASSERT_TRUE(tls.has_value());
  quic::QUICConfig q;
  q.handshakeIdleTimeout = 3s;
  auto c = clients_.Run(quic::Dial(clients_.Executor(), relay_->Addr(), *tls, q));
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->has_value());
  EXPECT_EQ(hub_->ConnectionCount(), 0);
  EXPECT_EQ(CountLines("quic_connection_accepted"), 0u);
}

} // namespace
} // namespace kestal::relay

namespace kestal::testing {
namespace {

using namespace std::chrono_literals;

// The relay binary with agents as separate processes.
class RelayBinaryTest : public ::testing::Test {
protected:
  RelayBinaryTest() {
    WriteFile(dir_ / "ca.pem", ca_.CertPem());
    for (const char* who : {"relay", "agent-a", "agent-b"}) {
      auto c = ca_.Issue(std::string(who) == "relay" ? "relay-1" : who);
      WriteFile(dir_ / (std::string(who) + ".pem"), c.certPem);
      WriteFile(dir_ / (std::string(who) + ".key"), c.keyPem);
    }
    WriteFile(dir_ / "relay.state",
              "{\n  \"relay_id\": \"relay-1\",\n  \"relay_secret\": \"test-secret\"\n}\n");
  }

  // StartRelay starts the relay on ports of its choosing and waits until it is ready (both
  // listeners open); their addresses are then in quicAddr_ and mgmtAddr_.
  std::unique_ptr<Process> StartRelay(std::vector<std::string> extra = {},
                                      std::map<std::string, std::optional<std::string>> env = {}) {
    std::vector<std::string> args = {"-insecure-http",
                                     "-listen",
                                     "127.0.0.1:0",
                                     "-quic-listen",
                                     "127.0.0.1:0",
                                     "-mesh-ca-cert",
                                     (dir_ / "ca.pem").string(),
                                     "-mesh-cert",
                                     (dir_ / "relay.pem").string(),
                                     "-mesh-key",
                                     (dir_ / "relay.key").string(),
                                     "-relay-state",
                                     (dir_ / "relay.state").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    env["NOTIFY_SOCKET"] = notify_.Path();
    auto relay = std::make_unique<Process>(BinaryPath("kestal-relay"), args, env);
    if (auto listening = notify_.WaitListening(*relay, 20s)) {
      quicAddr_ = (*listening)["quic"];
      mgmtAddr_ = (*listening)["http"];
    }
    return relay;
  }

  // Gauges returns the unlabelled samples of the relay's /metrics page.
  std::map<std::string, double> Gauges() {
    std::map<std::string, double> out;
    std::string page;
    CURL* h = curl_easy_init();
    const std::string url = "http://" + mgmtAddr_ + "/metrics";
    curl_slist* hs = curl_slist_append(nullptr, "Authorization: Bearer test-secret");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hs);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t sz, size_t n, void* o) {
          static_cast<std::string*>(o)->append(d, sz * n);
          return sz * n;
        });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &page);
    (void)curl_easy_perform(h);
    curl_slist_free_all(hs);
    curl_easy_cleanup(h);
    std::istringstream in(page);
    for (std::string line; std::getline(in, line);) {
      auto sp = line.find(' ');
      if (line.empty() || line[0] == '#' || sp == std::string::npos ||
          line.find('{') != std::string::npos) {
        continue;
      }
      out[line.substr(0, sp)] = std::strtod(line.c_str() + sp + 1, nullptr);
    }
    return out;
  }

  std::unique_ptr<Process> Agent(const std::string& who, std::vector<std::string> args) {
    std::vector<std::string> all = {args.front(),
                                    "-relay",
                                    quicAddr_,
                                    "-ca",
                                    (dir_ / "ca.pem").string(),
                                    "-cert",
                                    (dir_ / (who + ".pem")).string(),
                                    "-key",
                                    (dir_ / (who + ".key")).string(),
                                    "-timeout",
                                    "5s"};
    all.insert(all.end(), args.begin() + 1, args.end());
    return std::make_unique<Process>(BinaryPath("kestal-agent"), all);
  }

  TempDir dir_;
  TestCA ca_;
  NotifySocket notify_;
  std::string quicAddr_; // bound addresses of the relay, set by StartRelay
  std::string mgmtAddr_;
};

// The health ticker's first pass runs at start-up: the gauges are there before any agent.
TEST_F(RelayBinaryTest, HealthGaugesAreSetByTheFirstPass) {
  auto relay = StartRelay({"-max-connections", "8"});
  ASSERT_FALSE(mgmtAddr_.empty());
  // The pass runs on its own thread, so it may land just after the server listens.
  std::map<std::string, double> g;
  EXPECT_TRUE(WaitUntil(
      [&] {
        g = Gauges();
        return g["kestal_relay_connections_max"] == 8;
      },
      10s));
  EXPECT_EQ(g["kestal_relay_ready_status"], 1);
  EXPECT_EQ(g["kestal_relay_health_status"], 1);
  EXPECT_EQ(g["kestal_relay_connections_max"], 8);
  EXPECT_EQ(g["kestal_relay_connections_active"], 0);
  EXPECT_GT(g["kestal_relay_memory_usage_bytes"], 0);
  EXPECT_GT(g["kestal_relay_goroutines"], 1);
  EXPECT_GT(g["kestal_relay_files_open"], 3); // sockets and event descriptors beside stdio
  // No heartbeat got through (no coordinator): the age counts from start, it is not 0.
  EXPECT_GT(g["kestal_relay_last_heartbeat_seconds"], 0);
  EXPECT_LE(g["kestal_relay_last_heartbeat_seconds"], g["kestal_relay_uptime_seconds"]);
  EXPECT_TRUE(relay->Running());
}

TEST_F(RelayBinaryTest, AgentsExchangeDatagramsAndSigtermClosesThemWithShutdown) {
  auto relay = StartRelay();
  ASSERT_FALSE(quicAddr_.empty());

  auto b = Agent("agent-b", {"listen", "-count", "1", "-duration", "20s"});
  ASSERT_TRUE(relay->WaitForOutput("\"agent_id\":\"agent-b\"", 10s)) << relay->Stdout();
  auto a = Agent("agent-a", {"send", "-to", "agent-b", "-count", "20", "-rate", "20", "-payload",
                             "through the relay"});
  ASSERT_EQ(b->Wait(20s), 0) << b->Stderr();
  // base64 of "through the relay"
  EXPECT_NE(b->Stdout().find("{\"datagram\":\"dGhyb3VnaCB0aGUgcmVsYXk=\"}"), std::string::npos)
      << b->Stdout();
  EXPECT_EQ(a->Wait(20s), 0) << a->Stderr();
  // The network counters follow the workers' sockets at the next health pass (every 15 s).
  std::map<std::string, double> g;
  EXPECT_TRUE(WaitUntil(
      [&] {
        g = Gauges();
        return g["kestal_relay_network_packets_in_total"] >= 20;
      },
      20s))
      << g["kestal_relay_network_packets_in_total"];
  EXPECT_GE(g["kestal_relay_network_packets_out_total"], 20);
  EXPECT_GT(g["kestal_relay_network_bytes_in_total"], g["kestal_relay_bandwidth_in_bytes_total"]);
  EXPECT_GT(g["kestal_relay_network_bytes_out_total"], g["kestal_relay_bandwidth_out_bytes_total"]);

  // An agent that stays connected learns why the relay went away.
  auto stay = Agent("agent-b", {"listen"});
  ASSERT_TRUE(WaitUntil(
      [&] {
        size_t n = 0;
        for (const auto& l : relay->StdoutLines()) {
          n += l.find("\"msg\":\"relay_agent_identified\"") != std::string::npos &&
               l.find("agent-b") != std::string::npos;
        }
        return n == 2;
      },
      10s))
      << relay->Stdout();
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Wait(40s), 0) << relay->Stdout();
  EXPECT_EQ(stay->Wait(10s), 1) << relay->Stdout() << "\nagent: " << stay->Stderr();
  EXPECT_NE(stay->Stderr().find("shutdown"), std::string::npos) << stay->Stderr();
}

// The check tools fail, with one line naming the reason, where a user would expect them to:
// an absent target, a full relay, a relay that goes away under a listener.
TEST_F(RelayBinaryTest, CheckToolsFailLoudly) {
  auto relay = StartRelay({"-max-connections", "2"});
  ASSERT_FALSE(quicAddr_.empty());
  auto b = Agent("agent-b", {"listen", "-duration", "60s"});
  ASSERT_TRUE(relay->WaitForOutput("\"agent_id\":\"agent-b\"", 10s)) << relay->Stdout();

  auto send = Agent("agent-a", {"send", "-to", "nobody"});
  EXPECT_EQ(send->Wait(20s), 1);
  EXPECT_EQ(send->Stderr(), "kestal-agent: send: target not found\n");
  auto fwd = Agent("agent-a", {"forward", "-to", "nobody"});
  EXPECT_EQ(fwd->Wait(20s), 1);
  EXPECT_EQ(fwd->Stderr(), "kestal-agent: forward: target not found\n");
  auto ping = Agent("agent-a", {"ping"});
  EXPECT_EQ(ping->Wait(20s), 0) << ping->Stderr();

  // Both places taken: the next agent is refused, and ping says so.
  auto c = ca_.Issue("agent-c");
  WriteFile(dir_ / "agent-c.pem", c.certPem);
  WriteFile(dir_ / "agent-c.key", c.keyPem);
  auto a = Agent("agent-c", {"listen", "-duration", "60s"});
  ASSERT_TRUE(relay->WaitForOutput("\"agent_id\":\"agent-c\"", 10s)) << relay->Stdout();
  auto refused = Agent("agent-a", {"ping"});
  EXPECT_EQ(refused->Wait(20s), 1) << relay->Stdout();
  // The close may overtake the end of the handshake or come during IDENTIFY.
  EXPECT_NE(refused->Stderr().find("relay full"), std::string::npos) << refused->Stderr();
  EXPECT_TRUE(relay->WaitForOutput("\"msg\":\"WARN: relay_full\"", 10s)) << relay->Stdout();

  // A listener with a time limit still fails when the relay goes away first.
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Wait(40s), 0);
  EXPECT_EQ(b->Wait(10s), 1);
  EXPECT_NE(b->Stderr().find("listen: relay closed the connection: shutdown"), std::string::npos)
      << b->Stderr();
  EXPECT_EQ(a->Wait(10s), 1);
  // Agents leaving and the shutdown are ordinary ends, logged at info.
  for (const auto& l : relay->StdoutLines()) {
    if (l.find("\"msg\":\"quic_relay_receive_error\"") != std::string::npos) {
      EXPECT_NE(l.find("\"level\":\"info\""), std::string::npos) << l;
    }
  }
}

// A second relay on a QUIC address the first already serves refuses to start; the first,
// whose workers share the port on purpose, keeps serving.
TEST_F(RelayBinaryTest, SecondRelayOnTheSameQUICAddressRefusesToStart) {
  auto first = StartRelay({"-quic-workers", "2"});
  ASSERT_FALSE(quicAddr_.empty());
  Process second(BinaryPath("kestal-relay"),
                 {"-insecure-http", "-listen", "127.0.0.1:0", "-quic-listen", quicAddr_,
                  "-quic-workers", "2", "-mesh-ca-cert", (dir_ / "ca.pem").string(), "-mesh-cert",
                  (dir_ / "relay.pem").string(), "-mesh-key", (dir_ / "relay.key").string(),
                  "-relay-state", (dir_ / "relay.state").string()});
  ASSERT_EQ(second.Wait(20s), 1) << second.Stdout();
  auto lines = second.StdoutLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("\"msg\":\"quic_listen_error\""), std::string::npos) << lines.back();
  EXPECT_NE(lines.back().find("address already in use by another process"), std::string::npos)
      << lines.back();
  auto ping = Agent("agent-a", {"ping"});
  EXPECT_EQ(ping->Wait(20s), 0) << ping->Stderr();
  EXPECT_TRUE(first->Running());
}

// SIGHUP leaves the relay serving; configuration mistakes are each named once at start.
TEST_F(RelayBinaryTest, HangupKeepsServingAndMistakesAreWarned) {
  ::chmod((dir_ / "relay.key").c_str(), 0644);
  auto relay = StartRelay({"-firewall-mode", "iptables"}, {{"KESTAL_RELAY_MAX_CONECTIONS", "5"}});
  ASSERT_FALSE(mgmtAddr_.empty());
  for (const char* warning : {"\"msg\":\"WARN: unknown_environment_variable\"",
                              "\"msg\":\"WARN: firewall_mode_inactive\"",
                              "\"msg\":\"WARN: secret_file_readable_by_others\""}) {
    size_t n = 0;
    for (const auto& l : relay->StdoutLines()) {
      n += l.find(warning) != std::string::npos;
    }
    EXPECT_EQ(n, 1u) << warning << "\n" << relay->Stdout();
  }
  EXPECT_NE(relay->Stdout().find("KESTAL_RELAY_MAX_CONNECTIONS?"), std::string::npos);

  relay->Signal(SIGHUP);
  EXPECT_TRUE(relay->WaitForOutput("\"msg\":\"sighup_received\"", 10s)) << relay->Stdout();
  EXPECT_TRUE(relay->Running());
  EXPECT_EQ(Gauges()["kestal_relay_ready_status"], 1);
  auto ping = Agent("agent-a", {"ping"});
  EXPECT_EQ(ping->Wait(20s), 0) << ping->Stderr();
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Wait(40s), 0);
}

} // namespace
} // namespace kestal::testing
