// The transport's receive path: the server's handshake backlog (handshake packets are handled
// a few per loop turn after the packets of running connections; a burst beyond the backlog is
// dropped and recovered by the clients' retransmissions), and messages of several datagrams
// from the kernel's receive offload, each datagram handled on its own.

#include "quic_harness.h"

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <cstring>
#include <linux/udp.h>
#include <netinet/in.h>
#include <numeric>
#include <set>
#include <sys/socket.h>
#include <vector>

namespace kestal::quic::qtest {
namespace {

using namespace std::chrono_literals;

// Dials `n` clients at once (their Initials reach the server in one burst) and returns how
// many completed their handshake within `limit`.
asio::awaitable<size_t> DialBurst(std::string addr, std::shared_ptr<TLSConfig> tls, size_t n,
                                  std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  struct Tally {
    size_t done = 0, ok = 0;
    std::vector<std::shared_ptr<Connection>> conns;
  };
  auto tally = std::make_shared<Tally>();
  for (size_t i = 0; i < n; ++i) {
    asio::co_spawn(
        ex,
        [=]() -> asio::awaitable<void> {
          auto c = co_await Dial(ex, addr, tls, FastConfig());
          if (c) {
            ++tally->ok;
            tally->conns.push_back(*c);
          }
          ++tally->done;
        },
        asio::detached);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (tally->done < n && std::chrono::steady_clock::now() < deadline) {
    asio::steady_timer t(ex, 5ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return tally->ok;
}

// Takes handshaken connections off the listener's accept queue as they come, and keeps them.
void AcceptAll(asio::io_context& io, std::shared_ptr<Listener> listener) {
  asio::co_spawn(
      io,
      [l = std::move(listener)]() -> asio::awaitable<void> {
        std::vector<std::shared_ptr<Connection>> held;
        for (;;) {
          auto a = co_await l->Accept();
          if (!a) {
            co_return;
          }
          held.push_back(*a);
        }
      },
      asio::detached);
}

TEST(QuicHandshakeBacklog, BurstIsSpreadOverTurnsAndBeyondTheBacklogRetried) {
  struct Case {
    bool thread;
    size_t perTurn, backlog, clients;
    bool expectDrops;
  };
  // On the loop: handshakes wait for their turn, and beyond the backlog the clients retry.
  // With the handshake thread: those beyond the turn's budget are made there and move back.
  for (const Case& c : {Case{false, 1, 256, 12, false}, Case{false, 1, 4, 8, true},
                        Case{true, 1, 256, 12, false}}) {
    SCOPED_TRACE(::testing::Message() << "thread " << c.thread << " backlog " << c.backlog);
    PKI pki;
    asio::io_context io;
    QUICConfig cfg = FastConfig();
    cfg.handshakeThread = c.thread;
    cfg.handshakesPerTurn = c.perTurn;
    cfg.handshakeBacklog = c.backlog;
    Server srv(io, pki, cfg);
    AcceptAll(io, srv.listener);
    auto ok = RunCo(io, DialBurst(srv.Addr(), pki.ClientTLS(), c.clients, 15s), 20s);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, c.clients) << "backlog " << c.backlog;
    const auto& st = srv.listener->Stats();
    if (c.thread) {
      // Beyond the turn's budget they were made on the thread, and all are on the loop now.
      EXPECT_EQ(st.handshakesDeferred.load(), 0u);
      EXPECT_GT(st.handshakesMoved.load(), 0u);
      EXPECT_LE(st.handshakesMoved.load(), c.clients);
      EXPECT_EQ(srv.listener->ConnectionCount(), c.clients);
    } else {
      EXPECT_GT(st.handshakesDeferred.load(), 0u);
      EXPECT_EQ(st.handshakePackets.load(), 0u);
      EXPECT_EQ(st.droppedBusy.load() > 0, c.expectDrops);
    }
  }
}

// Past the half-open threshold (or its rate), new clients are validated by a Retry first;
// clients that follow it connect as before, with and without the handshake thread, and
// nothing is made for a client before its token comes back.
TEST(QuicAddressValidation, ClientsPastTheThresholdConnectThroughARetry) {
  struct Case {
    const char* name;
    bool thread;
    size_t above, perSecond, clients;
    bool expectRetries;
  };
  for (const Case& c : {Case{"every client", false, 0, 1000, 6, true},
                        Case{"every client, handshake thread", true, 0, 1000, 6, true},
                        Case{"past the rate", false, 1000, 3, 8, true},
                        Case{"below both", false, 1000, 1000, 6, false}}) {
    SCOPED_TRACE(c.name);
    PKI pki;
    asio::io_context io;
    QUICConfig cfg = FastConfig();
    cfg.handshakeThread = c.thread;
    cfg.retryAboveHalfOpen = c.above;
    cfg.retryAbovePerSecond = c.perSecond;
    Server srv(io, pki, cfg);
    AcceptAll(io, srv.listener);
    auto ok = RunCo(io, DialBurst(srv.Addr(), pki.ClientTLS(), c.clients, 15s), 20s);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, c.clients);
    const auto& st = srv.listener->Stats();
    EXPECT_EQ(st.retriesSent.load() > 0, c.expectRetries);
    EXPECT_EQ(st.retryTokensBad.load(), 0u);
  }
}

Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) {
    b[i] = static_cast<uint8_t>((i * 131 + seed * 7) & 0xff);
  }
  return b;
}

// Connections made on the handshake thread move to the listener's loop while their clients
// already send: every client's first datagram and stream arrive and are answered there.
TEST(QuicHandshakeThread, MovedConnectionsCarryDataAtOnce) {
  PKI pki;
  asio::io_context io;
  QUICConfig cfg = FastConfig();
  cfg.handshakesPerTurn = 1; // a burst overflows to the thread
  Server srv(io, pki, cfg);
  // The server echoes each connection's first datagram and first stream.
  asio::co_spawn(
      io,
      [l = srv.listener, &io]() -> asio::awaitable<void> {
        for (;;) {
          auto a = co_await l->Accept();
          if (!a) {
            co_return;
          }
          auto c = *a;
          EXPECT_EQ(c->GetExecutor(), io.get_executor());
          asio::co_spawn(
              io,
              [c]() -> asio::awaitable<void> {
                auto d = co_await c->ReceiveDatagram();
                if (d) {
                  co_await c->SendDatagram(*d);
                }
                auto s = co_await c->AcceptStream();
                if (!s) {
                  co_return;
                }
                auto data = co_await (*s)->ReadAll(1 << 20);
                if (data) {
                  co_await (*s)->Write(*data);
                }
                (void)(*s)->Close();
                co_await c->Done();
              },
              asio::detached);
        }
      },
      asio::detached);
  constexpr size_t kClients = 16;
  auto body = [&]() -> asio::awaitable<size_t> {
    auto ex = co_await asio::this_coro::executor;
    auto ok = std::make_shared<size_t>(0);
    auto done = std::make_shared<size_t>(0);
    for (size_t i = 0; i < kClients; ++i) {
      asio::co_spawn(
          ex,
          [=, &srv, &pki]() -> asio::awaitable<void> {
            auto c = co_await Dial(ex, srv.Addr(), pki.ClientTLS(), FastConfig());
            bool good = false;
            if (c) {
              const Bytes dg = Pattern(100, static_cast<uint32_t>(i));
              const Bytes msg = Pattern(3000, static_cast<uint32_t>(i + 100));
              co_await (*c)->SendDatagram(dg);
              auto s = co_await (*c)->OpenStream();
              if (s && co_await (*s)->Write(msg) && (*s)->Close()) {
                auto back = co_await WithTimeout((*s)->ReadAll(1 << 20), 5s);
                auto echo = co_await WithTimeout((*c)->ReceiveDatagram(), 5s);
                good = back && *back && **back == msg && echo && *echo && **echo == dg;
              }
              (*c)->CloseWithError(0, "done");
            }
            *ok += good ? 1 : 0;
            ++*done;
          },
          asio::detached);
    }
    for (int i = 0; i < 2000 && *done < kClients; ++i) {
      asio::steady_timer t(ex, 5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return *ok;
  };
  auto ok = RunCo(io, body(), 20s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, kClients);
  EXPECT_GT(srv.listener->Stats().handshakesMoved.load(), 0u);
}

// While handshakes wait on the thread, packets for connections nobody has are answered by the
// worker at once (dropped, or a stateless reset): they must not go over to the thread, where
// they would take the places of new connections' packets.
TEST(QuicHandshakeThread, UnknownPacketsDoNotCrowdOutHandshakes) {
  PKI pki;
  asio::io_context io;
  QUICConfig cfg = FastConfig();
  cfg.handshakesPerTurn = 1;
  Server srv(io, pki, cfg);
  // Clients whose first Initials are caught on their way, then sent to the server in one
  // burst and never followed: all but one wait on the thread, half-open.
  constexpr size_t kHalfOpen = 8;
  asio::ip::udp::socket capture(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto captureAddr = "127.0.0.1:" + std::to_string(capture.local_endpoint().port());
  for (size_t i = 0; i < kHalfOpen; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          QUICConfig c = FastConfig();
          c.handshakeIdleTimeout = 1s;
          (void)co_await Dial(io.get_executor(), captureAddr, pki.ClientTLS(), c);
        },
        asio::detached);
  }
  std::vector<Bytes> initials;
  std::set<uint16_t> ports;
  for (int i = 0; i < 200 && initials.size() < kHalfOpen; ++i) {
    io.run_for(5ms);
    boost::system::error_code ec;
    while (capture.available(ec) > 0) {
      Bytes b(2048);
      asio::ip::udp::endpoint from;
      b.resize(capture.receive_from(asio::buffer(b), from));
      if (ports.insert(from.port()).second) {
        initials.push_back(std::move(b));
      }
    }
  }
  ASSERT_EQ(initials.size(), kHalfOpen);
  asio::ip::udp::socket raw(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto target = srv.listener->LocalEndpoint();
  for (const auto& b : initials) {
    raw.send_to(asio::buffer(b), target);
  }
  const auto& st = srv.listener->Stats();
  ASSERT_TRUE(PumpUntil(io, [&] {
    return st.handshakesDeferred.load() + st.handshakePackets.load() >= kHalfOpen - 1;
  }));
  const uint64_t passed = st.handshakePackets.load();
  const uint64_t unknown = st.droppedUnknown.load();
  // Short-header packets to IDs of the server's form (16 bytes) that nobody has.
  constexpr uint64_t kGarbage = 300;
  for (uint64_t i = 0; i < kGarbage; ++i) {
    Bytes p = Pattern(100, static_cast<uint32_t>(i));
    p[0] = 0x40;
    raw.send_to(asio::buffer(p), target);
  }
  EXPECT_TRUE(PumpUntil(io, [&] { return st.droppedUnknown.load() - unknown >= kGarbage; }));
  EXPECT_EQ(st.handshakePackets.load(), passed);
  EXPECT_EQ(st.droppedBusy.load(), 0u);
}

// A transport on 127.0.0.1:0 (a server one accepts like a listener), so that the test can read
// which offloads it got.
std::shared_ptr<Transport> OpenTransport(asio::io_context& io, bool server, QUICConfig cfg,
                                         std::shared_ptr<TLSConfig> tls) {
  auto t = std::make_shared<Transport>(io.get_executor(), server, cfg, std::move(tls));
  auto st = t->Open({asio::ip::address_v4::loopback(), 0});
  EXPECT_TRUE(st) << (st ? "" : st.error().Message());
  t->SetAccepting(server);
  t->Start();
  return t;
}

// Bursts of kBurst datagrams of kBurstSize bytes.
constexpr uint32_t kBurst = 300;
constexpr size_t kBurstSize = 1000;

// Bursts of equal-sized datagrams leave as segmentation offload sends; with receive offload the
// kernel hands each burst over as one message, which must come apart into the very datagrams
// that were sent. Without receive offload (the old layout of many small entries) the same
// bursts arrive as single datagrams.
TEST(QuicReceiveOffload, CoalescedBurstsArriveIntactBothWays) {
  for (const bool gro : {true, false}) {
    SCOPED_TRACE(gro ? "receive offload wanted" : "receive offload off");
    PKI pki;
    asio::io_context io;
    QUICConfig cfg = FastConfig();
    cfg.gro = gro;
    auto srvT = OpenTransport(io, true, cfg, pki.ServerTLS());
    auto cliT = OpenTransport(io, false, cfg, pki.ClientTLS());
    if (!gro) {
      EXPECT_FALSE(srvT->GRO());
      EXPECT_FALSE(cliT->GRO());
    }
    auto c = cliT->Connect(srvT->LocalEndpoint());
    ASSERT_TRUE(c);
    auto client = *c;
    auto confirm = [&]() -> asio::awaitable<void> {
      auto st = co_await client->HandshakeConfirmed();
      EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    };
    ASSERT_TRUE(RunCo(io, confirm(), 10s));
    auto s = RunCo(io, srvT->Accept(), 5s);
    ASSERT_TRUE(s && *s);
    auto server = **s;

    auto burst = [&](std::shared_ptr<Connection> from, std::shared_ptr<Connection> to,
                     Transport& sender, Transport& receiver) {
      const uint64_t in0 = receiver.Stats().packetsIn.load();
      const uint64_t gro0 = receiver.Stats().groMessages.load();
      // The sender keeps its connection in its own frame: nothing it uses ends with this scope.
      auto send = [](std::shared_ptr<Connection> conn) -> asio::awaitable<void> {
        for (uint32_t i = 0; i < kBurst; ++i) {
          Bytes b = Pattern(kBurstSize, i);
          std::memcpy(b.data(), &i, 4);
          EXPECT_TRUE(co_await conn->SendDatagram(b));
        }
      };
      auto sent = std::make_shared<bool>(false);
      asio::co_spawn(io, send(from), [sent](std::exception_ptr) { *sent = true; });
      auto recv = [](std::shared_ptr<Connection> conn) -> asio::awaitable<std::vector<uint32_t>> {
        std::vector<uint32_t> seen;
        while (seen.size() < kBurst) {
          auto d = co_await WithTimeout(conn->ReceiveDatagram(), 2s);
          if (!d || !*d) {
            break;
          }
          const Bytes& got = **d;
          uint32_t seq = UINT32_MAX;
          if (got.size() == kBurstSize) {
            std::memcpy(&seq, got.data(), 4);
            Bytes want = Pattern(kBurstSize, seq);
            std::memcpy(want.data(), &seq, 4);
            EXPECT_TRUE(got == want) << "datagram " << seq << " changed on the way";
          }
          EXPECT_EQ(got.size(), kBurstSize);
          seen.push_back(seq);
        }
        co_return seen;
      };
      auto seen = RunCo(io, recv(to), 15s);
      ASSERT_TRUE(seen);
      EXPECT_TRUE(PumpUntil(io, [&] { return *sent; }));
      std::vector<uint32_t> want(kBurst);
      std::iota(want.begin(), want.end(), 0u);
      EXPECT_EQ(*seen, want);
      const auto& st = receiver.Stats();
      EXPECT_GE(st.packetsIn.load() - in0, uint64_t{kBurst});
      EXPECT_EQ(st.droppedTruncated.load(), 0u);
      EXPECT_EQ(st.droppedMalformed.load(), 0u);
      EXPECT_LE(st.groMessages.load(), st.groSegments.load() / 2);
      if (!receiver.GRO()) {
        EXPECT_EQ(st.groMessages.load(), gro0);
      } else if (sender.GSO()) {
        EXPECT_GT(st.groMessages.load(), gro0) << "no burst arrived coalesced";
      }
    };
    {
      SCOPED_TRACE("client to server");
      burst(client, server, *cliT, *srvT);
    }
    {
      SCOPED_TRACE("server to client");
      burst(server, client, *srvT, *cliT);
    }
    cliT->Close();
    srvT->Close();
  }
}

// A message of several datagrams that are no QUIC of ours: each one is counted and dropped on
// its own reason, the shorter last one included.
TEST(QuicReceiveOffload, CoalescedGarbageIsDroppedDatagramByDatagram) {
  PKI pki;
  asio::io_context io;
  auto srvT = OpenTransport(io, true, FastConfig(), pki.ServerTLS());
  asio::ip::udp::socket raw(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto target = srvT->LocalEndpoint();

  struct Case {
    std::string name;
    uint16_t segment;
    Bytes message; // the segments back to back
    uint64_t wantMalformed;
    uint64_t wantUnknown;
  };
  // Short headers for no connection of the server's: 100, 100 and 60 bytes.
  Bytes shortHeaders = Pattern(260, 3);
  shortHeaders[0] = shortHeaders[100] = shortHeaders[200] = 0x40;
  const std::vector<Case> cases = {
      {"short headers of unknown connections", 100, shortHeaders, 0, 3},
      {"one-byte garbage", 1, Bytes{0xff, 0xff, 0xff}, 3, 0},
  };
  const auto& st = srvT->Stats();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t in0 = st.packetsIn.load(), gro0 = st.groMessages.load();
    const uint64_t malformed0 = st.droppedMalformed.load(), unknown0 = st.droppedUnknown.load();
    // One send of three datagrams (UDP_SEGMENT); on loopback they stay one message up to a
    // socket with receive offload.
    iovec iov{const_cast<uint8_t*>(c.message.data()), c.message.size()};
    std::array<uint8_t, CMSG_SPACE(sizeof(uint16_t))> ctrl{};
    msghdr h{};
    h.msg_name = const_cast<sockaddr*>(target.data());
    h.msg_namelen = static_cast<socklen_t>(target.size());
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = ctrl.data();
    h.msg_controllen = ctrl.size();
    cmsghdr* cm = CMSG_FIRSTHDR(&h);
    cm->cmsg_level = IPPROTO_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    std::memcpy(CMSG_DATA(cm), &c.segment, sizeof(c.segment));
    if (::sendmsg(raw.native_handle(), &h, 0) < 0) {
      srvT->Close();
      GTEST_SKIP() << "no UDP segmentation offload on this kernel: " << std::strerror(errno);
    }
    EXPECT_TRUE(PumpUntil(io, [&] {
      return st.droppedMalformed.load() - malformed0 + st.droppedUnknown.load() - unknown0 >= 3;
    }));
    EXPECT_EQ(st.packetsIn.load() - in0, 3u);
    EXPECT_EQ(st.droppedMalformed.load() - malformed0, c.wantMalformed);
    EXPECT_EQ(st.droppedUnknown.load() - unknown0, c.wantUnknown);
    EXPECT_EQ(st.groMessages.load() - gro0, srvT->GRO() ? 1u : 0u);
  }
  EXPECT_EQ(srvT->ConnectionCount(), 0u);
  srvT->Close();
}

// A datagram queued before the receive loop first waits, and seen by the event loop while
// nobody waited, is still read: the loop's first wait must not need a later arrival.
TEST(QuicReceiveLoop, DatagramQueuedBeforeTheFirstWaitIsRead) {
  PKI pki;
  asio::io_context io;
  auto t = std::make_shared<Transport>(io.get_executor(), true, FastConfig(), pki.ServerTLS());
  ASSERT_TRUE(t->Open({asio::ip::address_v4::loopback(), 0}));
  t->SetAccepting(true);
  asio::ip::udp::socket raw(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const uint8_t garbage[] = {0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  raw.send_to(asio::buffer(garbage), t->LocalEndpoint());
  io.poll(); // the event loop looks at the socket with no wait on it
  t->Start();
  const auto& st = t->Stats();
  EXPECT_TRUE(PumpUntil(
      io, [&] { return st.packetsIn.load() >= 1; }, std::chrono::seconds(2)));
  t->Close();
}

} // namespace
} // namespace kestal::quic::qtest
