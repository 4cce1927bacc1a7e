// The per-peer budget of stream receive windows: what the connections of one identity may make
// a server hold together, and that every unread byte leaves the count however its stream ends.

#include "quic/stream_budget.h"
#include "quic_harness.h"

#include <boost/asio/detached.hpp>

namespace kestal::quic::qtest {
namespace {

using namespace std::chrono_literals;

// Stream `stream`'s bytes repeat with a prime period (no chunk boundary lines up with it, so
// a lost or repeated chunk shows), laid out twice: any offset's next kPeriod bytes are one
// slice, compared or sent without a loop per byte (slow under the sanitizers).
constexpr size_t kPeriod = 65521;
constexpr size_t kChunk = 60 * 1024; // below kPeriod

Bytes Pattern(size_t stream) {
  Bytes b(2 * kPeriod);
  for (size_t i = 0; i < b.size(); ++i) {
    const size_t at = i % kPeriod;
    b[i] = static_cast<uint8_t>((at * 131 + stream * 17 + (at >> 9)) & 0xff);
  }
  return b;
}

std::span<const uint8_t> PatternAt(const Bytes& pattern, uint64_t offset, size_t n) {
  return std::span(pattern).subspan(static_cast<size_t>(offset % kPeriod), n);
}

asio::awaitable<std::shared_ptr<Connection>>
DialAs(std::string addr, std::shared_ptr<TLSConfig> tls, QUICConfig cfg) {
  auto c = co_await Dial(co_await asio::this_coro::executor, addr, tls, cfg);
  if (!c) {
    ADD_FAILURE() << "dial: " << c.error().Message();
    co_return nullptr;
  }
  co_return *c;
}

TEST(PeerBudget, GrowsOnlyWithinItsLimit) {
  PeerBudget b(1000);
  b.Grant(600); // initial windows are granted whatever the limit says
  EXPECT_EQ(b.Grow(300), 300u);
  EXPECT_EQ(b.Grow(300), 100u); // only what fits
  EXPECT_EQ(b.Grow(1), 0u);
  EXPECT_EQ(b.Excess(), 0u);
  b.Grant(500);
  EXPECT_EQ(b.Granted(), 1500u);
  EXPECT_EQ(b.Excess(), 500u);
  EXPECT_EQ(b.Grow(1), 0u);
  b.Ungrant(700);
  EXPECT_EQ(b.Excess(), 0u);
  EXPECT_EQ(b.Grow(500), 200u);

  PeerBudgets all(1000);
  auto a1 = all.For("agent-a");
  auto a2 = all.For("agent-a");
  EXPECT_EQ(a1, a2);
  EXPECT_NE(all.For("agent-b"), a1);
  a1->Hold(42);
  EXPECT_EQ(all.HeldBy("agent-a"), 42u);
  a1.reset();
  a2.reset();
  EXPECT_EQ(all.HeldBy("agent-a"), 0u); // gone with its last connection
}

// Unread bytes count against the peer until read or dropped, however the stream or the
// connection ends; otherwise a peer's budget would fill up with bytes nobody holds any more.
TEST(PeerBudget, UnreadBytesLeaveTheCountHoweverTheirStreamEnds) {
  PKI pki;
  asio::io_context io;
  QUICConfig cfg = FastConfig();
  auto budgets = std::make_shared<PeerBudgets>(4 << 20);
  cfg.peerStreamBudgets = budgets;
  Server srv(io, pki, cfg);

  enum class End {
    kRead,
    kPeerResets,
    kReaderCancels,
    kReaderResets,
    kDroppedAfterBothEnds,
    kConnectionClosed
  };
  const std::vector<std::pair<std::string, End>> cases = {
      {"read", End::kRead},
      {"peer resets", End::kPeerResets},
      {"reader cancels", End::kReaderCancels},
      {"reader resets", End::kReaderResets},
      {"dropped after both ends", End::kDroppedAfterBothEnds},
      {"connection closed", End::kConnectionClosed},
  };
  constexpr size_t kUnread = 48 * 1024;
  const Bytes pattern = Pattern(0);
  const auto data = PatternAt(pattern, 0, kUnread);

  for (const auto& [name, how] : cases) {
    SCOPED_TRACE(name);
    auto client = RunCo(io, DialAs(srv.Addr(), pki.ClientTLS(), FastConfig()));
    ASSERT_TRUE(client && *client);
    auto accepted = RunCo(io, srv.listener->Accept());
    ASSERT_TRUE(accepted && *accepted);
    auto server = **accepted;
    // Two streams, so that one ending does not account for the other's bytes.
    std::vector<std::shared_ptr<Stream>> out, in;
    for (int i = 0; i < 2; ++i) {
      auto o = RunCo(io, (*client)->OpenStream());
      ASSERT_TRUE(o && *o);
      ASSERT_TRUE(RunCo(io, (**o)->Write(data)).value_or(Fail("timeout")));
      auto s = RunCo(io, server->AcceptStream());
      ASSERT_TRUE(s && *s);
      out.push_back(**o);
      in.push_back(**s);
    }
    ASSERT_TRUE(PumpUntil(io, [&] { return budgets->HeldBy("agent-a") == 2 * kUnread; }))
        << budgets->HeldBy("agent-a");

    auto s = in[0];
    switch (how) {
    case End::kRead: {
      std::vector<uint8_t> buf(kUnread);
      auto n = RunCo(io, s->Read(std::span(buf.data(), kUnread / 2)));
      ASSERT_TRUE(n && *n);
      EXPECT_EQ(budgets->HeldBy("agent-a"), 2 * kUnread - **n);
      while (s->Buffered() > 0) {
        ASSERT_TRUE(RunCo(io, s->Read(buf)).value_or(Fail("timeout")));
      }
      break;
    }
    case End::kPeerResets:
      out[0]->Reset(9);
      break;
    case End::kReaderCancels:
      s->CancelRead(3);
      break;
    case End::kReaderResets:
      s->Reset(4);
      break;
    case End::kDroppedAfterBothEnds:
      EXPECT_TRUE(out[0]->Close());
      EXPECT_TRUE(s->Close());
      s.reset();
      in[0].reset();
      break;
    case End::kConnectionClosed:
      server->CloseWithError(0, "bye");
      break;
    }
    // Closing the connection drops nothing itself: the streams still hold their bytes for a
    // reader, until they go.
    const size_t rest = how == End::kConnectionClosed ? 2 * kUnread : kUnread;
    EXPECT_TRUE(PumpUntil(io, [&] { return budgets->HeldBy("agent-a") == rest; }))
        << budgets->HeldBy("agent-a");
    // The other stream's bytes go with the connection and the last reference to the stream.
    s.reset();
    in.clear();
    server->CloseWithError(0, "done");
    (*client)->CloseWithError(0, "done");
    EXPECT_TRUE(PumpUntil(io, [&] { return budgets->HeldBy("agent-a") == 0; }))
        << budgets->HeldBy("agent-a");
  }
}

// Many connections of one identity: windows grow only within the budget, the initial windows
// of connections beyond it shrink as they read, so what a reader that stops leaves the server
// holding stays within the budget, and once it reads again every byte arrives.
TEST(PeerBudget, ConnectionsOfOnePeerHoldAtMostItsBudget) {
  PKI pki;
  asio::io_context io;
  constexpr uint64_t kBudget = 1 << 20;
  QUICConfig cfg = FastConfig();
  // Alone, a connection's window would grow to 4 MiB, four times the whole budget; together
  // the initial windows are half as much again as the budget.
  cfg.initialStreamReceiveWindow = 256 * 1024;
  cfg.maxStreamReceiveWindow = 4 << 20;
  cfg.initialConnectionReceiveWindow = 256 * 1024;
  cfg.maxConnectionReceiveWindow = 4 << 20;
  auto budgets = std::make_shared<PeerBudgets>(kBudget);
  cfg.peerStreamBudgets = budgets;
  Server srv(io, pki, cfg);

  constexpr size_t kConns = 6;
  constexpr size_t kFirst = 2 << 20; // read at once: the windows would grow
  constexpr size_t kTotal = 4 << 20; // the rest waits for a reader that has stopped
  std::vector<std::shared_ptr<Connection>> clients, servers;
  std::vector<std::shared_ptr<Stream>> streams;
  for (size_t i = 0; i < kConns; ++i) {
    auto c = RunCo(io, DialAs(srv.Addr(), pki.ClientTLS(), FastConfig()));
    ASSERT_TRUE(c && *c);
    auto s = RunCo(io, srv.listener->Accept());
    ASSERT_TRUE(s && *s);
    clients.push_back(*c);
    servers.push_back(**s);
    auto out = RunCo(io, (*c)->OpenStream());
    ASSERT_TRUE(out && *out);
    asio::co_spawn(
        io,
        [](std::shared_ptr<Stream> st, size_t index) -> asio::awaitable<void> {
          const Bytes pattern = Pattern(index);
          for (uint64_t at = 0; at < kTotal; at += kChunk) {
            const size_t n = static_cast<size_t>(std::min(uint64_t{kChunk}, kTotal - at));
            if (!co_await st->Write(PatternAt(pattern, at, n))) {
              co_return;
            }
          }
          (void)st->Close();
        }(**out, i),
        asio::detached);
    auto in = RunCo(io, (**s)->AcceptStream());
    ASSERT_TRUE(in && *in);
    streams.push_back(**in);
  }

  std::vector<Bytes> patterns;
  for (size_t i = 0; i < kConns; ++i) {
    patterns.push_back(Pattern(i));
  }
  std::vector<uint64_t> got(kConns, 0);
  std::vector<bool> intact(kConns, true);
  auto readUpTo = [&](size_t i, uint64_t limit) -> asio::awaitable<void> {
    std::vector<uint8_t> buf(kChunk);
    while (got[i] < limit) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - got[i]));
      auto n = co_await streams[i]->Read(std::span(buf.data(), want));
      if (!n || *n == 0) {
        ADD_FAILURE() << "stream " << i << " ended at " << got[i];
        co_return;
      }
      const auto expected = PatternAt(patterns[i], got[i], *n);
      intact[i] = intact[i] && std::equal(expected.begin(), expected.end(), buf.begin());
      got[i] += *n;
    }
  };
  auto readAll = [&](uint64_t limit) {
    for (size_t i = 0; i < kConns; ++i) {
      asio::co_spawn(io, readUpTo(i, limit), asio::detached);
    }
    return PumpUntil(
        io, [&] { return std::all_of(got.begin(), got.end(), [&](auto g) { return g >= limit; }); },
        30s);
  };

  ASSERT_TRUE(readAll(kFirst));
  // Nobody reads now: the senders fill whatever credit they have.
  uint64_t held = 0;
  for (int i = 0; i < 100; ++i) {
    Pump(io, 20ms);
    const uint64_t now = budgets->HeldBy("agent-a");
    if (now == held && now > 0) {
      break;
    }
    held = now;
  }
  EXPECT_GT(held, kBudget / 2); // the senders did fill what they were given
  EXPECT_LE(held, kBudget);
  EXPECT_LE(budgets->GrantedTo("agent-a"), kBudget);

  // Reading again, every stream gets all its bytes: no credit was lost on the way.
  ASSERT_TRUE(readAll(kTotal));
  for (size_t i = 0; i < kConns; ++i) {
    EXPECT_TRUE(intact[i]) << "stream " << i;
  }
  EXPECT_EQ(budgets->HeldBy("agent-a"), 0u);
  for (auto& c : clients) {
    c->CloseWithError(0, "done");
  }
  Pump(io, 20ms);
}

} // namespace
} // namespace kestal::quic::qtest
