// QUIC over an imperfect link: a loopback shim that drops, duplicates, reorders, delays and
// corrupts packets, a client that moves to a new source port, and a kernel that refuses or
// fails sends. Every fault decision comes from a seed printed with each failure; set
// KESTAL_TEST_SEED to repeat a run with another one.

#include "fixtures/lossy_link.h"
#include "fixtures/send_faults.h"
#include "quic_harness.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <set>

namespace kestal::quic::qtest {
namespace {

using namespace std::chrono_literals;
using kestal::testing::FaultRule;
using kestal::testing::ImpairedLinkProfiles;
using kestal::testing::LinkProfile;
using kestal::testing::LossyLink;
using kestal::testing::SendFaults;
using kestal::testing::TestSeed;

std::string SeedText(uint64_t seed) {
  return fmt::format("lossy link seed {0} (repeat with KESTAL_TEST_SEED={0})", seed);
}

Bytes Pattern(size_t n, uint64_t seed) {
  Bytes b(n);
  uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b[i] = static_cast<uint8_t>(x);
  }
  return b;
}

struct Pair {
  std::shared_ptr<Connection> client;
  std::shared_ptr<Connection> server;
};

// Dials the server through `addr` (the link's front address) and accepts the connection.
asio::awaitable<std::optional<Pair>> ConnectVia(std::string addr, Server& srv,
                                                std::shared_ptr<TLSConfig> tls, QUICConfig cfg) {
  auto c = co_await Dial(co_await asio::this_coro::executor, addr, tls, cfg);
  if (!c) {
    ADD_FAILURE() << "dial: " << c.error().Message();
    co_return std::nullopt;
  }
  auto s = co_await srv.listener->Accept();
  if (!s) {
    ADD_FAILURE() << "accept: " << s.error().Message();
    co_return std::nullopt;
  }
  co_return Pair{*c, *s};
}

// Transfer sends `data` on a new stream of `from` and returns what `to` read from it to its end.
asio::awaitable<Result<Bytes>> Transfer(std::shared_ptr<Connection> from,
                                        std::shared_ptr<Connection> to,
                                        std::shared_ptr<const Bytes> data) {
  auto out = co_await from->OpenStream();
  if (!out) {
    co_return Fail(out.error());
  }
  auto spawnEx = co_await asio::this_coro::executor;
  asio::co_spawn(
      spawnEx,
      [o = *out, data]() -> asio::awaitable<void> {
        // Several writes, so that the stream's send buffer limit is exercised.
        constexpr size_t kPiece = 200 * 1024;
        for (size_t at = 0; at < data->size(); at += kPiece) {
          auto piece = std::span<const uint8_t>(*data).subspan(at);
          auto w = co_await o->Write(piece.first(std::min(kPiece, piece.size())));
          if (!w) {
            co_return; // the reader reports what is missing
          }
        }
        (void)o->Close();
      },
      asio::detached);
  auto in = co_await to->AcceptStream();
  if (!in) {
    co_return Fail(in.error());
  }
  co_return co_await (*in)->ReadAll(data->size() + 1);
}

// Expects `got` to equal `want`, naming the first differing byte instead of dumping both.
void ExpectSameBytes(const Result<Bytes>& got, const Bytes& want) {
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), want.size());
  auto diff = std::mismatch(got->begin(), got->end(), want.begin());
  EXPECT_TRUE(diff.first == got->end()) << "first corrupt byte at " << (diff.first - got->begin());
}

// Drives `io` until `f` is ready or `limit` passes (then the test fails).
template <typename T>
std::optional<T> WaitFor(asio::io_context& io, std::future<T>& f, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (f.wait_for(0s) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "did not finish within " << limit.count() << " ms";
      return std::nullopt;
    }
    Pump(io, 5ms);
  }
  return f.get();
}

// Sends `count` numbered datagrams of `size` bytes (number first, then a pattern derived from
// it), then receives until none arrives for a while; returns the numbers that arrived intact,
// counts those that did not in `corrupt` and the sends that completed in `sent`.
asio::awaitable<std::vector<uint32_t>> DatagramRun(std::shared_ptr<Connection> from,
                                                   std::shared_ptr<Connection> to, uint32_t count,
                                                   size_t size, size_t* corrupt,
                                                   std::shared_ptr<uint32_t> sent) {
  auto spawnEx = co_await asio::this_coro::executor;
  asio::co_spawn(
      spawnEx,
      [from, count, size, sent]() -> asio::awaitable<void> {
        asio::steady_timer pace(co_await asio::this_coro::executor);
        for (uint32_t i = 0; i < count; ++i) {
          Bytes b = Pattern(size, i);
          std::memcpy(b.data(), &i, 4);
          if (!co_await from->SendDatagram(b)) {
            co_return; // closed: the receiver reports what is missing
          }
          ++*sent;
          // Small bursts: datagrams lost to congestion would blur what the link did.
          if (i % 16 == 15) {
            pace.expires_after(1ms);
            co_await pace.async_wait(asio::use_awaitable);
          }
        }
      },
      asio::detached);
  std::vector<uint32_t> seen;
  while (seen.size() < count) {
    auto d = co_await WithTimeout(to->ReceiveDatagram(), 1500ms);
    if (!d || !*d) {
      break;
    }
    const Bytes& b = **d;
    uint32_t n = 0;
    if (b.size() != size) {
      ++*corrupt;
      continue;
    }
    std::memcpy(&n, b.data(), 4);
    Bytes want = Pattern(size, n);
    if (!std::equal(b.begin() + 4, b.end(), want.begin() + 4)) {
      ++*corrupt;
      continue;
    }
    seen.push_back(n);
  }
  co_return seen;
}

FaultRule Rule(double drop, double dup, double reorder, double corrupt,
               std::chrono::milliseconds delay = 0ms) {
  FaultRule r;
  r.drop = drop;
  r.duplicate = dup;
  r.reorder = reorder;
  r.corrupt = corrupt;
  r.delay = delay;
  return r;
}

// Both directions of a stream arrive byte-exact whatever the link does to the packets.
TEST(QuicLossyLink, StreamsArriveByteExact) {
  PKI pki;
  asio::io_context io;
  Server srv(io, pki);
  uint64_t caseNo = 0;
  for (const LinkProfile& c : ImpairedLinkProfiles()) {
    const uint64_t seed = TestSeed(1000 + caseNo++);
    SCOPED_TRACE(fmt::format("{}; {}", c.name, SeedText(seed)));
    LossyLink link(srv.listener->LocalEndpoint(), seed);
    link.SetRules(c.rule);
    auto pair = RunCo(io, ConnectVia(link.Addr(), srv, pki.ClientTLS(), FastConfig()), 30s);
    ASSERT_TRUE(pair && *pair);
    auto [client, server] = **pair;
    auto up = std::make_shared<const Bytes>(Pattern(768 * 1024, seed));
    auto down = std::make_shared<const Bytes>(Pattern(512 * 1024, seed + 1));
    auto got = RunCo(io, Transfer(client, server, up), 40s);
    ASSERT_TRUE(got);
    ExpectSameBytes(*got, *up);
    got = RunCo(io, Transfer(server, client, down), 40s);
    ASSERT_TRUE(got);
    ExpectSameBytes(*got, *down);
    // The rule was applied (not a clean link by accident).
    const auto toServer = link.Counters(LossyLink::kToServer);
    const auto toClient = link.Counters(LossyLink::kToClient);
    EXPECT_EQ(toServer.dropped + toClient.dropped > 0, c.rule.drop > 0);
    EXPECT_EQ(toServer.duplicated + toClient.duplicated > 0, c.rule.duplicate > 0);
    EXPECT_EQ(toServer.reordered + toClient.reordered > 0, c.rule.reorder > 0);
    EXPECT_EQ(toServer.corrupted + toClient.corrupted > 0, c.rule.corrupt > 0);
    EXPECT_FALSE(client->IsClosed());
    EXPECT_FALSE(server->IsClosed());
    client->CloseWithError(0, "done");
    Pump(io, 20ms);
  }
}

// Datagrams are not retransmitted: under loss some go missing, but every one that arrives is
// intact and arrives once, even when the link duplicates or corrupts packets.
TEST(QuicLossyLink, DatagramsArriveIntactAndAtMostOnce) {
  PKI pki;
  asio::io_context io;
  Server srv(io, pki);
  const uint64_t seed = TestSeed(2000);
  SCOPED_TRACE(SeedText(seed));
  LossyLink link(srv.listener->LocalEndpoint(), seed);
  auto pair = RunCo(io, ConnectVia(link.Addr(), srv, pki.ClientTLS(), FastConfig()), 30s);
  ASSERT_TRUE(pair && *pair);
  auto [client, server] = **pair;
  link.SetRules(Rule(0.05, 0.10, 0.10, 0.02, 1ms));

  constexpr uint32_t kCount = 600;
  for (bool fromClient : {true, false}) {
    SCOPED_TRACE(fromClient ? "client to server" : "server to client");
    size_t corrupt = 0;
    auto sent = std::make_shared<uint32_t>(0);
    auto seen = RunCo(io,
                      DatagramRun(fromClient ? client : server, fromClient ? server : client,
                                  kCount, 900, &corrupt, sent),
                      40s);
    ASSERT_TRUE(seen);
    EXPECT_EQ(corrupt, 0u);
    std::set<uint32_t> unique(seen->begin(), seen->end());
    EXPECT_EQ(unique.size(), seen->size()) << "a datagram arrived twice";
    ASSERT_FALSE(unique.empty());
    EXPECT_LT(*unique.rbegin(), kCount);
    // 5 % of packets are dropped (plus 2 % corrupted) and a few more may be lost to
    // congestion; far fewer arriving means the link or the transport lost them wholesale.
    const auto path = link.Counters(fromClient ? LossyLink::kToServer : LossyLink::kToClient);
    EXPECT_GE(seen->size(), kCount * 7 / 10)
        << "link: in " << path.in << ", dropped " << path.dropped << ", corrupted "
        << path.corrupted << ", forwarded " << path.forwarded << "; receiver dropped "
        << (fromClient ? server : client)->DatagramsReceiveDropped() << "; sender completed "
        << *sent << " of " << kCount << " sends";
    EXPECT_LT(seen->size(), kCount) << "nothing was lost: was the rule applied?";
  }
  EXPECT_GT(link.Counters(LossyLink::kToServer).duplicated, 0u);
  EXPECT_GT(link.Counters(LossyLink::kToClient).duplicated, 0u);
}

// A socket that refuses sends for a while (EAGAIN): the transport waits for it to drain, does
// not spin meanwhile, and then sends everything it held back.
TEST(QuicSendFaults, RefusedSendsResumeWithoutLossOrSpinning) {
  PKI pki;
  asio::io_context io;
  Server srv(io, pki);
  auto pair = RunCo(io, ConnectVia(srv.Addr(), srv, pki.ClientTLS(), FastConfig()));
  ASSERT_TRUE(pair && *pair);
  auto [client, server] = **pair;
  SendFaults faults;

  struct Case {
    const char* name;
    bool clientSide;
    uint64_t refusals;
  };
  const Case cases[] = {{"client socket", true, 400}, {"server socket", false, 400}};
  uint64_t round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sender = c.clientSide ? client : server;
    auto receiver = c.clientSide ? server : client;
    faults.Match(sender->LocalEndpoint().port());
    const uint64_t refusedBefore = faults.Refused();
    faults.RefuseNext(c.refusals, io.get_executor());
    auto data = std::make_shared<const Bytes>(Pattern(2 << 20, round++));
    auto got = RunCo(io, Transfer(sender, receiver, data), 40s);
    ASSERT_TRUE(got);
    ExpectSameBytes(*got, *data);
    EXPECT_EQ(faults.Refused() - refusedBefore, c.refusals);
    EXPECT_EQ(faults.Refusing(), 0u);
    // While refused, the transport makes an attempt or two per turn of the loop (a flush and
    // the retry once the socket reports writable); retrying at once would use up every
    // refusal in one turn.
    EXPECT_LE(faults.MaxRefusalsPerTurn(), 4u);
    EXPECT_FALSE(sender->IsClosed());
    // Datagrams queued while refused go out afterwards too.
    faults.RefuseNext(50, io.get_executor());
    size_t corrupt = 0;
    auto sent = std::make_shared<uint32_t>(0);
    auto seen = RunCo(io, DatagramRun(sender, receiver, 100, 500, &corrupt, sent), 20s);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->size(), 100u) << "sender completed " << *sent << " sends";
    EXPECT_EQ(corrupt, 0u);
  }
  faults.Match(0);
  client->CloseWithError(0, "done");
  Pump(io, 20ms);
}

// A send that fails outright (for example refused by a firewall rule) costs the packets in it;
// QUIC recovers them like lost ones and the connection goes on.
TEST(QuicSendFaults, FailedSendIsRecoveredLikeALoss) {
  PKI pki;
  asio::io_context io;
  Server srv(io, pki);
  SendFaults faults;
  struct Case {
    int err;
    uint64_t nth;
  };
  const Case cases[] = {{EPERM, 1}, {ENETUNREACH, 3}, {ECONNREFUSED, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} on send {}", std::strerror(c.err), c.nth));
    faults.Match(0);
    auto pair = RunCo(io, ConnectVia(srv.Addr(), srv, pki.ClientTLS(), FastConfig()));
    ASSERT_TRUE(pair && *pair);
    auto [client, server] = **pair;
    faults.Match(client->LocalEndpoint().port());
    const uint64_t failedBefore = faults.Failed();
    faults.FailNth(c.nth, c.err);
    auto data = std::make_shared<const Bytes>(Pattern(1 << 20, c.nth));
    auto got = RunCo(io, Transfer(client, server, data), 30s);
    ASSERT_TRUE(got);
    ExpectSameBytes(*got, *data);
    EXPECT_EQ(faults.Failed() - failedBefore, 1u);
    EXPECT_FALSE(client->IsClosed());
    client->CloseWithError(0, "done");
    Pump(io, 20ms);
  }
  faults.Match(0);
}

// A route whose MTU is below the packet size refuses batched sends as a whole (EMSGSIZE, or
// EINVAL on older kernels); the batch goes again one packet per message, and batching stays
// on for the destinations that take it.
TEST(QuicSendFaults, RefusedSegmentationBatchIsResentUnsegmented) {
  PKI pki;
  asio::io_context io;
  Server srv(io, pki);
  SendFaults faults;
  for (int err : {EMSGSIZE, EINVAL}) {
    SCOPED_TRACE(std::strerror(err));
    faults.Match(0);
    faults.RefuseSegmentsAbove(0);
    auto pair = RunCo(io, ConnectVia(srv.Addr(), srv, pki.ClientTLS(), FastConfig()));
    ASSERT_TRUE(pair && *pair);
    auto [client, server] = **pair;
    const auto& stats = srv.listener->Stats();
    const uint64_t errorsBefore = stats.sendErrors.load();
    faults.Match(srv.listener->LocalEndpoint().port());
    faults.RefuseSegmentsAbove(1000, err);
    auto data = std::make_shared<const Bytes>(Pattern(1 << 20, static_cast<uint64_t>(err)));
    auto got = RunCo(io, Transfer(server, client, data), 30s);
    ASSERT_TRUE(got);
    ExpectSameBytes(*got, *data);
    if (!srv.listener->GSO()) {
      GTEST_SKIP() << "no UDP segmentation offload on this kernel";
    }
    EXPECT_GT(faults.SegmentsRefused(), 0u);
    EXPECT_EQ(stats.sendErrors.load(), errorsBefore); // nothing dropped on the way
    EXPECT_TRUE(srv.listener->GSO());
    client->CloseWithError(0, "done");
    Pump(io, 20ms);
  }
  faults.RefuseSegmentsAbove(0);
  faults.Match(0);
}

// The client's source port changes (a NAT rebinding): the connection carries on over the new
// path, with the lossy link still in between.
TEST(QuicLossyLink, PeerMovingToANewPortKeepsItsConnection) {
  PKI pki;
  asio::io_context io;
  Server srv(io, pki);
  const uint64_t seed = TestSeed(3000);
  SCOPED_TRACE(SeedText(seed));
  LossyLink link(srv.listener->LocalEndpoint(), seed);
  link.SetRules(Rule(0.02, 0.02, 0.05, 0, 1ms));
  auto pair = RunCo(io, ConnectVia(link.Addr(), srv, pki.ClientTLS(), FastConfig()), 30s);
  ASSERT_TRUE(pair && *pair);
  auto [client, server] = **pair;
  EXPECT_EQ(server->RemoteEndpoint().port(), link.UpstreamPort());

  for (int move = 0; move < 2; ++move) {
    SCOPED_TRACE(fmt::format("move {}", move));
    const uint16_t before = link.UpstreamPort();
    // The move happens in the middle of a transfer.
    auto up = std::make_shared<const Bytes>(Pattern(1 << 20, seed + move));
    const uint64_t sentBefore = link.Counters(LossyLink::kToServer).forwarded;
    auto transfer = asio::co_spawn(io, Transfer(client, server, up), asio::use_future);
    PumpUntil(io, [&] { return link.Counters(LossyLink::kToServer).forwarded > sentBefore + 100; });
    EXPECT_NE(link.Migrate(), before);
    auto got = WaitFor(io, transfer, 50s);
    ASSERT_TRUE(got);
    ExpectSameBytes(*got, *up);
    auto down = std::make_shared<const Bytes>(Pattern(256 * 1024, seed + 10 + move));
    got = RunCo(io, Transfer(server, client, down), 30s);
    ASSERT_TRUE(got);
    ExpectSameBytes(*got, *down);
    EXPECT_FALSE(client->IsClosed());
    EXPECT_FALSE(server->IsClosed());
  }
  // Once the new path is validated the server sends nothing more to the old ports.
  const uint64_t stale = link.Counters(LossyLink::kToClient).stale;
  auto last = std::make_shared<const Bytes>(Pattern(256 * 1024, seed + 20));
  auto got = RunCo(io, Transfer(server, client, last), 30s);
  ASSERT_TRUE(got);
  ExpectSameBytes(*got, *last);
  EXPECT_EQ(link.Counters(LossyLink::kToClient).stale, stale);
  client->CloseWithError(0, "done");
  Pump(io, 20ms);
}

// After the client moved, the server's CONNECTION_CLOSE must follow it to the new port.
TEST(QuicLossyLink, CloseAfterAMoveReachesThePeer) {
  PKI pki;
  asio::io_context io;
  Server srv(io, pki);
  const uint64_t seed = TestSeed(3100);
  SCOPED_TRACE(SeedText(seed));
  LossyLink link(srv.listener->LocalEndpoint(), seed);
  auto pair = RunCo(io, ConnectVia(link.Addr(), srv, pki.ClientTLS(), FastConfig()), 30s);
  ASSERT_TRUE(pair && *pair);
  auto [client, server] = **pair;
  link.Migrate();
  // Traffic on the new path lets the server validate it and switch to it.
  auto data = std::make_shared<const Bytes>(Pattern(64 * 1024, seed));
  auto got = RunCo(io, Transfer(client, server, data), 20s);
  ASSERT_TRUE(got);
  ExpectSameBytes(*got, *data);
  const uint64_t stale = link.Counters(LossyLink::kToClient).stale;
  server->CloseWithError(7, "moved away");
  auto err = RunCo(io, WithTimeout(DoneOf(client), 5s), 10s);
  ASSERT_TRUE(err);
  ASSERT_TRUE(err->has_value()) << "the close never reached the client; the server sent "
                                << link.Counters(LossyLink::kToClient).stale - stale
                                << " packets to the old port after closing";
  auto info = client->CloseReason();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->remote);
  EXPECT_EQ(info->code, 7u);
  EXPECT_EQ(info->reason, "moved away");
}

// A close reaches the peer with its code and reason despite loss: the closing side answers the
// peer's retransmissions with the close again for a while. A peer that misses every copy ends
// by its idle time-out, or by a stateless reset once the closer has forgotten the connection,
// never later; the close must get through for most connections.
TEST(QuicLossyLink, CloseReachesThePeerUnderLoss) {
  PKI pki;
  asio::io_context io;
  QUICConfig cfg = FastConfig();
  cfg.maxIdleTimeout = 2s;
  Server srv(io, pki, cfg);
  constexpr int kConnections = 8;
  for (bool serverCloses : {true, false}) {
    int learned = 0;
    for (int i = 0; i < kConnections; ++i) {
      const uint64_t seed = TestSeed(4000 + (serverCloses ? 0 : 100) + i);
      SCOPED_TRACE(fmt::format("{} closes, drop 25%; {}", serverCloses ? "server" : "client",
                               SeedText(seed)));
      LossyLink link(srv.listener->LocalEndpoint(), seed);
      auto pair = RunCo(io, ConnectVia(link.Addr(), srv, pki.ClientTLS(), cfg), 30s);
      ASSERT_TRUE(pair && *pair);
      auto closer = serverCloses ? (*pair)->server : (*pair)->client;
      auto peer = serverCloses ? (*pair)->client : (*pair)->server;
      link.SetRules(Rule(0.25, 0, 0, 0));
      // The peer keeps sending, so that its retransmissions prompt the close again.
      auto peerData = std::make_shared<const Bytes>(Pattern(2 << 20, seed));
      const auto peerSide = serverCloses ? LossyLink::kToServer : LossyLink::kToClient;
      const uint64_t sentBefore = link.Counters(peerSide).in;
      asio::co_spawn(io, Transfer(peer, closer, peerData), asio::detached);
      PumpUntil(io, [&] { return link.Counters(peerSide).in > sentBefore + 20; });
      closer->CloseWithError(3, "going away");
      auto err = RunCo(io, DoneOf(peer), 10s);
      ASSERT_TRUE(err && *err) << "the peer never ended";
      auto info = peer->CloseReason();
      ASSERT_TRUE(info);
      if (info->kind == CloseInfo::Kind::kStatelessReset) {
        // Every copy of the close was lost and the closer has forgotten the connection since:
        // its stateless reset ends the peer early, which is also right.
        continue;
      }
      if (info->remote) {
        ++learned;
        EXPECT_EQ(info->kind, CloseInfo::Kind::kApplication);
        EXPECT_EQ(info->code, 3u);
        EXPECT_EQ(info->reason, "going away");
      } else {
        EXPECT_EQ(info->kind, CloseInfo::Kind::kIdleTimeout) << (*err)->Message();
      }
    }
    EXPECT_GE(learned, kConnections - 3) << (serverCloses ? "server" : "client") << " closes";
  }
}

// Idle time-outs fire as configured under loss (and on a link that went silent), and a
// keep-alive holds a lossy connection open past the idle time-out.
TEST(QuicLossyLink, IdleTimeoutAndKeepAliveUnderLoss) {
  PKI pki;
  asio::io_context io;
  QUICConfig idle = FastConfig();
  idle.maxIdleTimeout = 400ms;
  Server srv(io, pki, idle);
  struct Case {
    const char* name;
    double drop;
  };
  uint64_t caseNo = 0;
  for (const Case& c : {Case{"drop 20%", 0.2}, Case{"link goes silent", 1.0}}) {
    const uint64_t seed = TestSeed(5000 + caseNo++);
    SCOPED_TRACE(fmt::format("{}; {}", c.name, SeedText(seed)));
    LossyLink link(srv.listener->LocalEndpoint(), seed);
    auto pair = RunCo(io, ConnectVia(link.Addr(), srv, pki.ClientTLS(), idle), 30s);
    ASSERT_TRUE(pair && *pair);
    link.SetRules(Rule(c.drop, 0, 0, 0));
    for (const auto& conn : {(*pair)->client, (*pair)->server}) {
      auto err = RunCo(io, DoneOf(conn), 10s);
      ASSERT_TRUE(err && *err);
      EXPECT_TRUE(Is(**err, ErrTimeout)) << (*err)->Message();
      auto info = conn->CloseReason();
      ASSERT_TRUE(info);
      EXPECT_EQ(info->kind, CloseInfo::Kind::kIdleTimeout);
    }
  }

  const uint64_t seed = TestSeed(5100);
  SCOPED_TRACE(fmt::format("keep-alive, drop 10%; {}", SeedText(seed)));
  LossyLink link(srv.listener->LocalEndpoint(), seed);
  QUICConfig alive = idle;
  alive.maxIdleTimeout = 1s;
  alive.keepAlivePeriod = 100ms;
  auto kept = RunCo(io, ConnectVia(link.Addr(), srv, pki.ClientTLS(), alive), 30s);
  ASSERT_TRUE(kept && *kept);
  link.SetRules(Rule(0.1, 0, 0, 0));
  // Two and a half idle timeouts pass: keep-alives must hold the connection open all along.
  Pump(io, 2500ms);
  EXPECT_FALSE((*kept)->client->IsClosed());
  EXPECT_FALSE((*kept)->server->IsClosed());
  EXPECT_GT(link.Counters(LossyLink::kToServer).dropped, 0u);
}

} // namespace
} // namespace kestal::quic::qtest
