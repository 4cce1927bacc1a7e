// Connection-level transport behaviour: flow-control credit of abandoned streams, stateless
// resets, the path a close takes after the peer moved, and connection-ID routing.

#include "quic_harness.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

namespace kestal::quic::qtest {
namespace {

using namespace std::chrono_literals;
using udp = asio::ip::udp;

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) {
    b[i] = static_cast<uint8_t>((i * 131 + seed) & 0xff);
  }
  return b;
}

struct Pair {
  std::shared_ptr<Connection> client;
  std::shared_ptr<Connection> server;
};

asio::awaitable<std::optional<Pair>> Connect(std::string addr, Listener& l,
                                             std::shared_ptr<TLSConfig> tls,
                                             QUICConfig cfg = FastConfig()) {
  auto c = co_await Dial(co_await asio::this_coro::executor, addr, tls, cfg);
  if (!c) {
    ADD_FAILURE() << "dial: " << c.error().Message();
    co_return std::nullopt;
  }
  auto s = co_await l.Accept();
  if (!s) {
    ADD_FAILURE() << "accept: " << s.error().Message();
    co_return std::nullopt;
  }
  co_return Pair{*c, *s};
}

// UDPProxy stands between a client and a server on loopback: what the client sends to its
// front socket leaves through the current upstream socket to the current server, and what
// comes back on the current upstream socket goes to the client. Retarget swaps the server (a
// restarted server that lost its state); Rebind swaps the upstream socket (the client's
// address changes, as behind a NAT). Packets reaching an old upstream socket are counted, not
// forwarded.
class UDPProxy {
public:
  UDPProxy(asio::io_context& io, udp::endpoint server) : io_(io), st_(std::make_shared<State>(io)) {
    st_->server = server;
    asio::co_spawn(io_, frontLoop(st_), asio::detached);
    Rebind();
  }
  ~UDPProxy() {
    boost::system::error_code ec;
    st_->front.close(ec);
    for (auto& s : st_->ups) {
      s->close(ec);
    }
  }
  std::string Addr() const {
    return "127.0.0.1:" + std::to_string(st_->front.local_endpoint().port());
  }
  void Retarget(udp::endpoint server) { st_->server = server; }
  void Rebind() {
    st_->ups.push_back(std::make_shared<udp::socket>(io_, udp::endpoint(loopback(), 0)));
    asio::co_spawn(io_, upLoop(st_, st_->ups.size() - 1), asio::detached);
  }
  // The first packet the client sent (its first Initial).
  const Bytes& First() const { return st_->first; }
  // Packets from a server that reached an upstream socket no longer in use.
  size_t Stale() const { return st_->stale; }

private:
  static asio::ip::address loopback() { return asio::ip::address_v4::loopback(); }
  struct State {
    explicit State(asio::io_context& io) : front(io, udp::endpoint(loopback(), 0)) {}
    udp::socket front;
    std::vector<std::shared_ptr<udp::socket>> ups;
    udp::endpoint server;
    udp::endpoint client;
    Bytes first;
    size_t stale = 0;
  };

  static asio::awaitable<void> frontLoop(std::shared_ptr<State> st) {
    std::array<uint8_t, 2048> buf;
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await st->front.async_receive_from(asio::buffer(buf), from,
                                                           asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !st->front.is_open()) {
        co_return;
      }
      if (ec) {
        continue;
      }
      st->client = from;
      if (st->first.empty()) {
        st->first.assign(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
      }
      boost::system::error_code sec;
      st->ups.back()->send_to(asio::buffer(buf.data(), n), st->server, 0, sec);
    }
  }

  static asio::awaitable<void> upLoop(std::shared_ptr<State> st, size_t index) {
    auto sock = st->ups[index];
    std::array<uint8_t, 2048> buf;
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from,
                                                       asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !sock->is_open()) {
        co_return;
      }
      if (ec) {
        continue;
      }
      if (index + 1 != st->ups.size()) {
        ++st->stale;
        continue;
      }
      boost::system::error_code sec;
      st->front.send_to(asio::buffer(buf.data(), n), st->client, 0, sec);
    }
  }

  asio::io_context& io_;
  std::shared_ptr<State> st_;
};

// A listener with the PKI's server settings on its own port.
std::shared_ptr<Listener> Listen(asio::io_context& io, std::shared_ptr<TLSConfig> tls,
                                 QUICConfig cfg = FastConfig()) {
  auto ep = NewEndpoint(std::move(tls), cfg);
  EXPECT_TRUE(ep.has_value());
  auto l = ep->Listen(io.get_executor(), "127.0.0.1:0");
  EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().Message());
  return l ? *l : nullptr;
}

// Every way a receiver can be left with bytes it will never read: each must hand their credit
// back to the connection, or a few aborted streams use up its window and every later stream
// stalls.
TEST(QuicFlowControl, AbandonedStreamsGiveTheirCreditBack) {
  PKI pki;
  asio::io_context io;
  QUICConfig cfg = FastConfig();
  // A fixed connection window, so that any leak shows within a few streams.
  cfg.initialStreamReceiveWindow = 64 * 1024;
  cfg.maxStreamReceiveWindow = 64 * 1024;
  cfg.initialConnectionReceiveWindow = 128 * 1024;
  cfg.maxConnectionReceiveWindow = 128 * 1024;
  Server srv(io, pki, cfg);
  auto pair = RunCo(io, Connect(srv.Addr(), *srv.listener, pki.ClientTLS(), cfg));
  ASSERT_TRUE(pair && *pair);
  auto [client, server] = **pair;

  enum class Abandon { kPeerResets, kReaderCancels, kReaderResets, kDroppedAfterBothEnds };
  struct Case {
    std::string name;
    Abandon how;
  };
  const std::vector<Case> cases = {
      {"peer resets", Abandon::kPeerResets},
      {"reader cancels", Abandon::kReaderCancels},
      {"reader resets", Abandon::kReaderResets},
      {"dropped after both ends", Abandon::kDroppedAfterBothEnds},
  };
  constexpr size_t kUnread = 48 * 1024;
  constexpr int kRounds = 8; // 8 x 48 KiB: three times the connection window per case
  const Bytes data = Pattern(kUnread, 5);

  auto round = [&](Abandon how) -> asio::awaitable<bool> {
    auto out = co_await client->OpenStream();
    if (!out) {
      co_return false;
    }
    auto w = co_await (*out)->Write(data);
    if (!w) {
      co_return false;
    }
    if (how == Abandon::kDroppedAfterBothEnds) {
      (void)(*out)->Close();
    }
    auto in = co_await server->AcceptStream();
    if (!in) {
      co_return false;
    }
    auto s = *in;
    // Polls the receiver's buffer (bounded) until `done` holds.
    auto waitBuffered = [&](auto done) -> asio::awaitable<bool> {
      asio::steady_timer tick(io);
      const auto deadline = std::chrono::steady_clock::now() + 3s;
      while (!done(s->Buffered())) {
        if (std::chrono::steady_clock::now() > deadline) {
          ADD_FAILURE() << s->Buffered() << " bytes buffered";
          co_return false;
        }
        tick.expires_after(2ms);
        co_await tick.async_wait(asio::use_awaitable);
      }
      co_return true;
    };
    // Every byte reached the receiver, none was read.
    if (!co_await waitBuffered([](size_t n) { return n >= kUnread; })) {
      co_return false;
    }
    switch (how) {
    case Abandon::kPeerResets: {
      (*out)->Reset(9);
      // The receiver drops the unread bytes when the reset arrives.
      if (!co_await waitBuffered([](size_t n) { return n == 0; })) {
        co_return false;
      }
      std::array<uint8_t, 16> buf;
      auto r = co_await WithTimeout(s->Read(buf), 2s);
      EXPECT_TRUE(r && !*r && Is(r->error(), ErrStreamReset))
          << (!r   ? "timeout"
              : *r ? "read " + std::to_string(**r)
                   : r->error().Message());
      break;
    }
    case Abandon::kReaderCancels:
      s->CancelRead(3);
      (*out)->Reset(0);
      break;
    case Abandon::kReaderResets:
      s->Reset(4);
      break;
    case Abandon::kDroppedAfterBothEnds:
      // The receiver ends its side and lets go of the stream with the data unread.
      EXPECT_TRUE(s->Close());
      break;
    }
    co_return true;
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < kRounds; ++i) {
      auto ok = RunCo(io, round(c.how), 10s);
      ASSERT_TRUE(ok && *ok) << "round " << i;
    }
  }

  // A stream still carries more than the whole window.
  auto transfer = [&]() -> asio::awaitable<bool> {
    auto out = co_await client->OpenStream();
    if (!out) {
      co_return false;
    }
    const Bytes big = Pattern(512 * 1024, 8);
    asio::co_spawn(
        io,
        [s = *out, big]() -> asio::awaitable<void> {
          EXPECT_TRUE(co_await s->Write(big));
          EXPECT_TRUE(s->Close());
        },
        asio::detached);
    auto in = co_await server->AcceptStream();
    if (!in) {
      co_return false;
    }
    auto all = co_await (*in)->ReadAll(1 << 20);
    co_return all&&* all == big;
  };
  auto ok = RunCo(io, transfer(), 10s);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
}

TEST(QuicStatelessReset, SecretComesFromTheKey) {
  PKI pki;
  pki.Put("other", pki.Authority().Issue("relay-2"));
  auto a = StatelessResetSecret(pki.Key("server"));
  auto again = StatelessResetSecret(pki.Key("server"));
  auto other = StatelessResetSecret(pki.Key("other"));
  ASSERT_TRUE(a && again && other);
  EXPECT_EQ(*a, *again);
  EXPECT_NE(*a, *other);
  auto missing = StatelessResetSecret(pki.Path("absent.key"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("absent.key"), std::string::npos);
  auto notAKey = StatelessResetSecret(pki.CA());
  EXPECT_FALSE(notAKey);
}

// A client keeps talking to a server that lost its state (here: another listener with the
// same key behind the client's address). The server answers with a stateless reset that the
// client accepts and ends the connection at once instead of waiting for its idle timeout; a
// server with another key cannot end it.
TEST(QuicStatelessReset, ClientOfAForgottenConnectionIsReset) {
  PKI pki;
  pki.Put("other", pki.Authority().Issue("relay-1"));
  struct Case {
    std::string name;
    std::string key;
    bool resets;
  };
  for (const Case& tc : {Case{"same key", "server", true}, Case{"other key", "other", false}}) {
    SCOPED_TRACE(tc.name);
    asio::io_context io;
    auto first = Listen(io, pki.ServerTLS());
    ASSERT_TRUE(first);
    UDPProxy proxy(io, first->LocalEndpoint());
    auto pair = RunCo(io, Connect(proxy.Addr(), *first, pki.ClientTLS()));
    ASSERT_TRUE(pair && *pair);
    auto client = (*pair)->client;

    auto tls = NewServerTLSConfigFromFiles("KESTAL", pki.CA(), pki.Cert(tc.key), pki.Key(tc.key));
    ASSERT_TRUE(tls);
    auto second = Listen(io, *tls);
    ASSERT_TRUE(second);
    proxy.Retarget(second->LocalEndpoint());

    // The datagram lands at a server that knows no such connection.
    ASSERT_TRUE(RunCo(io, client->SendDatagram(Pattern(50, 1))));
    EXPECT_TRUE(PumpUntil(io, [&] { return second->Stats().statelessResets.load() > 0; }));
    if (tc.resets) {
      auto err = RunCo(io, DoneOf(client), 2s);
      ASSERT_TRUE(err && *err);
      EXPECT_TRUE(Is(**err, ErrStatelessReset)) << (*err)->Message();
      auto info = client->CloseReason();
      ASSERT_TRUE(info);
      EXPECT_EQ(info->kind, CloseInfo::Kind::kStatelessReset);
      EXPECT_TRUE(info->remote);
    } else {
      Pump(io, 100ms); // the reset's way back through the proxy
      EXPECT_FALSE(client->IsClosed());
      client->CloseWithError(0, "done");
    }
    first->CloseAll();
    second->CloseAll();
    Pump(io, 20ms);
  }
}

// What a short-header packet for no known connection gets back: nothing when it is too short
// to be answered by something shorter, otherwise a reset shorter than itself (at most 43
// bytes) ending in the token of its connection ID; a flood is answered only up to a rate.
TEST(QuicStatelessReset, ResetIsShorterThanItsTriggerAndRateBound) {
  PKI pki;
  asio::io_context io;
  Server srv(io, pki);
  auto secret = StatelessResetSecret(pki.Key("server"));
  ASSERT_TRUE(secret);
  udp::socket raw(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  raw.non_blocking(true);
  const auto target = srv.listener->LocalEndpoint();

  struct Case {
    size_t trigger;
    size_t reply; // 0: none
  };
  for (const Case& tc :
       {Case{20, 0}, Case{21, 0}, Case{22, 21}, Case{40, 39}, Case{44, 43}, Case{1200, 43}}) {
    SCOPED_TRACE(tc.trigger);
    Bytes pkt = Pattern(tc.trigger, static_cast<uint8_t>(tc.trigger));
    pkt[0] = 0x41; // short header
    const auto before = srv.listener->Stats().droppedUnknown.load();
    raw.send_to(asio::buffer(pkt), target);
    ASSERT_TRUE(PumpUntil(io, [&] { return srv.listener->Stats().droppedUnknown > before; }));
    std::array<uint8_t, 2048> buf;
    udp::endpoint from;
    boost::system::error_code ec;
    size_t n = 0;
    PumpUntil(
        io,
        [&] {
          n = raw.receive_from(asio::buffer(buf), from, 0, ec);
          return !ec;
        },
        tc.reply == 0 ? 50ms : 2s);
    if (tc.reply == 0) {
      EXPECT_TRUE(ec) << "got " << n << " bytes";
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(n, tc.reply);
    EXPECT_EQ(buf[0] & 0xc0, 0x40); // looks like a short-header packet
    ngtcp2_cid cid;
    ngtcp2_cid_init(&cid, pkt.data() + 1, Transport::kSCIDLen);
    std::array<uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token;
    ASSERT_EQ(ngtcp2_crypto_generate_stateless_reset_token(token.data(), secret->data(),
                                                           secret->size(), &cid),
              0);
    EXPECT_TRUE(std::equal(token.begin(), token.end(), buf.begin() + n - token.size()));
  }

  const auto& st = srv.listener->Stats();
  const uint64_t sentBefore = st.statelessResets.load();
  constexpr int kFlood = 400;
  Bytes pkt = Pattern(100, 1);
  pkt[0] = 0x40;
  for (int i = 0; i < kFlood; ++i) {
    pkt[1] = static_cast<uint8_t>(i);
    pkt[2] = static_cast<uint8_t>(i >> 8);
    raw.send_to(asio::buffer(pkt), target);
  }
  ASSERT_TRUE(PumpUntil(io, [&] {
    return st.statelessResets.load() - sentBefore + st.statelessResetsLimited.load() >= kFlood;
  }));
  EXPECT_GT(st.statelessResetsLimited.load(), 0u);
  EXPECT_LT(st.statelessResets.load() - sentBefore, uint64_t{kFlood / 2});

  // The flood used up its own prefix's ration, not the relay's: a peer on another /24 still
  // gets its reset at once.
  udp::socket other(io, udp::endpoint(asio::ip::make_address_v4("127.0.1.1"), 0));
  other.non_blocking(true);
  pkt[1] = 0xee;
  other.send_to(asio::buffer(pkt), target);
  std::array<uint8_t, 2048> buf;
  udp::endpoint from;
  boost::system::error_code ec;
  EXPECT_TRUE(PumpUntil(
      io,
      [&] {
        other.receive_from(asio::buffer(buf), from, 0, ec);
        return !ec;
      },
      2s))
      << ec.message();
}

// The client's address changes mid-connection (NAT rebinding); the server follows it, and its
// close reaches the client at the new address rather than the one the connection began with.
TEST(QuicPath, CloseGoesToThePathInUse) {
  PKI pki;
  asio::io_context io;
  Server srv(io, pki);
  UDPProxy proxy(io, srv.listener->LocalEndpoint());
  auto pair = RunCo(io, Connect(proxy.Addr(), *srv.listener, pki.ClientTLS()));
  ASSERT_TRUE(pair && *pair);
  auto [client, server] = **pair;

  proxy.Rebind();
  // Datagrams both ways over the new address: the server has moved to it.
  auto exchange = [&]() -> asio::awaitable<bool> {
    for (int i = 0; i < 50; ++i) {
      EXPECT_TRUE(co_await client->SendDatagram(Pattern(20, 1)));
      auto up = co_await WithTimeout(server->ReceiveDatagram(), 100ms);
      if (!up) {
        continue;
      }
      EXPECT_TRUE(co_await server->SendDatagram(Pattern(20, 2)));
      auto down = co_await WithTimeout(client->ReceiveDatagram(), 100ms);
      if (down) {
        co_return true;
      }
    }
    co_return false;
  };
  auto moved = RunCo(io, exchange(), 10s);
  ASSERT_TRUE(moved && *moved);

  server->CloseWithError(7, "bye");
  auto err = RunCo(io, DoneOf(client), 3s);
  ASSERT_TRUE(err);
  auto info = client->CloseReason();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->remote);
  EXPECT_EQ(info->code, 7u);
  EXPECT_EQ(info->reason, "bye");
}

// The ID the client's first Initial went to stops routing once the handshake is done: a
// packet sent to it later is unknown to the listener.
TEST(QuicConnectionID, InitialIDIsRetiredAfterTheHandshake) {
  PKI pki;
  asio::io_context io;
  Server srv(io, pki);
  UDPProxy proxy(io, srv.listener->LocalEndpoint());
  auto pair = RunCo(io, Connect(proxy.Addr(), *srv.listener, pki.ClientTLS()));
  ASSERT_TRUE(pair && *pair);
  const Bytes& initial = proxy.First();
  ASSERT_GE(initial.size(), 1200u);
  ASSERT_EQ(initial[0] & 0xf0, 0xc0); // long header, Initial
  const size_t dcidLen = initial[5];
  ASSERT_LE(dcidLen, 20u);
  // A Handshake packet to that ID: routed, it would reach the connection (which discards
  // it); retired, the listener drops it as unknown.
  Bytes pkt(60, 0);
  pkt[0] = 0xe0;
  std::copy(initial.begin() + 1, initial.begin() + 6 + static_cast<ptrdiff_t>(dcidLen),
            pkt.begin() + 1);
  pkt[6 + dcidLen] = 0; // no source ID
  udp::socket raw(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto before = srv.listener->Stats().droppedUnknown.load();
  raw.send_to(asio::buffer(pkt), srv.listener->LocalEndpoint());
  EXPECT_TRUE(PumpUntil(
      io, [&] { return srv.listener->Stats().droppedUnknown > before; }, 2s));
  // The connection itself is unaffected.
  auto ok = RunCo(io, [&]() -> asio::awaitable<bool> {
    EXPECT_TRUE(co_await (*pair)->client->SendDatagram(Pattern(10, 3)));
    auto d = co_await WithTimeout((*pair)->server->ReceiveDatagram(), 2s);
    co_return d&&* d;
  }());
  EXPECT_TRUE(ok && *ok);
}

// An ID already routed to one connection is refused for another, never taken over; it is
// free again once its owner lets it go.
TEST(QuicConnectionID, CollidingIDIsRefusedAndCounted) {
  PKI pki;
  asio::io_context io;
  auto t = std::make_shared<Transport>(io.get_executor(), false, FastConfig(), pki.ClientTLS());
  ASSERT_TRUE(t->Open(udp::endpoint(asio::ip::address_v4::loopback(), 0)));
  const udp::endpoint nowhere(asio::ip::address_v4::loopback(), 9);
  auto a = t->Connect(nowhere);
  auto b = t->Connect(nowhere);
  ASSERT_TRUE(a && b);
  const std::array<uint8_t, 16> id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_TRUE(t->Register(id.data(), id.size(), a->get()));
  EXPECT_TRUE(t->Register(id.data(), id.size(), a->get())); // its own ID again
  EXPECT_EQ(t->Stats().cidCollisions.load(), 0u);
  EXPECT_FALSE(t->Register(id.data(), id.size(), b->get()));
  EXPECT_EQ(t->Stats().cidCollisions.load(), 1u);
  t->Unregister(id.data(), id.size());
  EXPECT_TRUE(t->Register(id.data(), id.size(), b->get()));
  (*a)->CloseWithError(0, "done");
  (*b)->CloseWithError(0, "done");
  t->Close();
  Pump(io, 10ms);
}

// A peer that opens many streams and reads none (a FORWARD hog): the writer's streams, opened
// and filled one after another, hold at most the connection's send budget plus a block each
// of unacknowledged bytes, not streamSendBuffer each; each stream still gets its block.
TEST(ConnectionSendBudget, UnreadStreamsShareOneBudget) {
  asio::io_context io;
  PKI pki;
  QUICConfig serverCfg = FastConfig();
  serverCfg.initialStreamReceiveWindow = 16 * 1024; // little is ever sent, and so acknowledged
  serverCfg.initialConnectionReceiveWindow = 64 * 1024;
  Server srv(io, pki, serverCfg);
  QUICConfig cfg = FastConfig();
  cfg.streamSendBuffer = 1024 * 1024;
  cfg.connectionSendBuffer = 256 * 1024;
  auto pair = RunCo(io, Connect(srv.Addr(), *srv.listener, pki.ClientTLS(), cfg));
  ASSERT_TRUE(pair && *pair);
  auto client = (*pair)->client;
  constexpr size_t kStreams = 32;
  constexpr size_t kBlock = 16 * 1024;
  const Bytes data = Pattern(512 * 1024, 9);
  std::vector<std::shared_ptr<Stream>> streams;
  auto total = [&] {
    uint64_t t = 0;
    for (auto& s : streams) {
      t += s->Unacked();
    }
    return t;
  };
  for (size_t i = 0; i < kStreams; ++i) {
    auto s = RunCo(io, client->OpenStream());
    ASSERT_TRUE(s && *s);
    streams.push_back(**s);
    asio::co_spawn(
        io, [st = **s, &data]() -> asio::awaitable<void> { (void)co_await st->Write(data); },
        asio::detached);
    RunReady(io); // the write buffers what it may before the next stream opens
    EXPECT_LE(total(), cfg.connectionSendBuffer + streams.size() * kBlock) << i;
  }
  Pump(io, 100ms); // what was sent is acknowledged; the writes take its place
  EXPECT_LE(total(), cfg.connectionSendBuffer + kStreams * kBlock);
  EXPECT_GE(total(), cfg.connectionSendBuffer);
  for (auto& s : streams) {
    EXPECT_GE(s->Unacked(), kBlock / 2) << s->ID(); // nobody is starved
  }
  (void)client->CloseWithError(0, "done");
  Pump(io, 20ms);
}

} // namespace
} // namespace kestal::quic::qtest
