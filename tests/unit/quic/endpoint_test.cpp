// Loopback tests of the QUIC endpoint and client: handshake, refusals, datagrams, streams,
// flow control, close and time-outs.

#include "quic_harness.h"

#include <boost/asio/ip/udp.hpp>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sys/socket.h>

namespace kestal::quic::qtest {
namespace {

using namespace std::chrono_literals;

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) {
    b[i] = static_cast<uint8_t>((i * 131 + seed) & 0xff);
  }
  return b;
}

asio::awaitable<Result<std::shared_ptr<Connection>>>
DialOnly(std::string addr, std::shared_ptr<TLSConfig> tls, QUICConfig cfg = FastConfig()) {
  co_return co_await Dial(co_await asio::this_coro::executor, addr, tls, cfg);
}

struct Pair {
  std::shared_ptr<Connection> client;
  std::shared_ptr<Connection> server;
};

asio::awaitable<std::optional<Pair>> Connect(Server& srv, std::shared_ptr<TLSConfig> tls,
                                             QUICConfig cfg = FastConfig()) {
  auto c = co_await Dial(co_await asio::this_coro::executor, srv.Addr(), tls, cfg);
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

TEST(QuicSettings, ErrorTexts) {
  PKI pki;
  EXPECT_EQ(NewEndpoint(nullptr, QUICConfig{}).error().Message(), "tls config is nil");
  auto ep = NewEndpoint(pki.ServerTLS(), QUICConfig{});
  ASSERT_TRUE(ep);
  asio::io_context io;
  EXPECT_EQ(ep->Listen(io.get_executor(), "").error().Message(), "address is empty");

  struct Case {
    std::string ca, cert, key, want;
  };
  TempDir tmp;
  WriteFile(tmp / "empty.pem", "no certificates here\n");
  const std::string missing = (tmp / "missing.pem").string();
  const Case cases[] = {
      {"", pki.Cert("server"), pki.Key("server"), "tls file paths are required"},
      {pki.CA(), "", pki.Key("server"), "tls file paths are required"},
      {pki.CA(), pki.Cert("server"), "", "tls file paths are required"},
      {(tmp / "empty.pem").string(), pki.Cert("server"), pki.Key("server"),
       "failed to load ca certs"},
      {missing, pki.Cert("server"), pki.Key("server"), "open " + missing},
      {pki.CA(), missing, pki.Key("server"), "open " + missing},
      // A key that does not belong to the certificate.
      {pki.CA(), pki.Cert("server"), pki.Key("client"), "tls: failed to load key pair"},
  };
  for (const auto& c : cases) {
    auto cfg = NewServerTLSConfigFromFiles("KESTAL", c.ca, c.cert, c.key);
    ASSERT_FALSE(cfg) << c.want;
    EXPECT_EQ(cfg.error().Message().substr(0, c.want.size()), c.want);
  }
  EXPECT_EQ(loadCertPool((tmp / "empty.pem").string()).error().Message(),
            "failed to load ca certs");
  auto pool = loadCertPool(pki.CA());
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->certs.size(), 1u);
}

TEST(QuicSettings, ListenOnBusyPortFails) {
  PKI pki;
  asio::io_context io;
  Server a(io, pki);
  auto ep = NewEndpoint(pki.ServerTLS(), FastConfig());
  auto l = ep->Listen(io.get_executor(), a.Addr());
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().Message().find("in use"), std::string::npos) << l.error().Message();
}

TEST(QuicHandshake, FactsOnBothSides) {
  PKI pki;
  asio::io_context io;
  Server srv(io, pki);
  auto pair = RunCo(io, Connect(srv, pki.ClientTLS()));
  ASSERT_TRUE(pair && *pair);
  auto [client, server] = **pair;

  EXPECT_EQ(server->PeerCertCN(), "agent-a");
  EXPECT_EQ(server->PeerIssuerCN(), "Kestal Test CA");
  EXPECT_EQ(server->TLSVersion(), 772);
  EXPECT_EQ(server->Peer().alpn, "KESTAL");
  // The cheap key exchange and key schedule on both ends (the certificates stay P-256).
  EXPECT_EQ(server->Peer().group, "X25519");
  EXPECT_EQ(client->Peer().group, "X25519");
  EXPECT_EQ(server->Peer().cipher, "AES-128-GCM");
  EXPECT_EQ(client->PeerCertCN(), "relay-1");
  EXPECT_EQ(client->TLSVersion(), 772);

  // The remote address is the client's socket as "ip:port".
  EXPECT_EQ(server->RemoteAddr().rfind("127.0.0.1:", 0), 0u) << server->RemoteAddr();
  EXPECT_EQ(client->RemoteAddr(), srv.Addr());
  EXPECT_GT(client->RTT().count(), 0);
  EXPECT_GT(server->RTT().count(), 0);
  EXPECT_LT(server->RTT(), std::chrono::seconds(1));
}

TEST(QuicHandshake, RefusedClients) {
  PKI pki;
  TestCA foreign("Foreign CA");
  pki.Put("foreign", foreign.Issue("agent-a"));
  // Same name as the trusted authority, another key: only the signature tells them apart.
  TestCA impostor("Kestal Test CA");
  pki.Put("impostor", impostor.Issue("agent-a"));
  pki.Put("nocn", pki.Authority().Issue(""));
  pki.Put("blankcn", pki.Authority().Issue("   "));
  CertOptions expired;
  expired.notBeforeOffset = std::chrono::hours(-48);
  expired.validFor = std::chrono::hours(-1);
  pki.Put("expired", pki.Authority().Issue("agent-a", expired));
  CertOptions early;
  early.notBeforeOffset = std::chrono::hours(1);
  pki.Put("early", pki.Authority().Issue("agent-a", early));
  // A leaf that names an intermediate as its issuer but comes without it.
  auto intermediate = pki.Authority().Intermediate("Kestal Test Intermediate");
  pki.Put("orphan", intermediate->Issue("agent-a"));

  struct Case {
    std::string name;
    std::shared_ptr<TLSConfig> tls;
  };
  auto wrongAlpn = std::make_shared<TLSConfig>(*pki.ClientTLS());
  wrongAlpn->alpn = {"h3"};
  auto noAlpn = std::make_shared<TLSConfig>(*pki.ClientTLS());
  noAlpn->alpn.clear();
  std::vector<Case> cases = {
      {"wrong ALPN", wrongAlpn},
      {"no ALPN", noAlpn},
      {"no client certificate", pki.ClientTLS("")},
      {"certificate of another CA", pki.ClientTLS("foreign")},
      {"certificate of another CA with the same name", pki.ClientTLS("impostor")},
      {"expired certificate", pki.ClientTLS("expired")},
      {"certificate not yet valid", pki.ClientTLS("early")},
      {"intermediate missing from the chain", pki.ClientTLS("orphan")},
      {"no common name", pki.ClientTLS("nocn")},
      {"blank common name", pki.ClientTLS("blankcn")},
  };

  asio::io_context io;
  Server srv(io, pki);
  // A genuine agent-a connects first: its leaf's check is remembered, which must not let in
  // another certificate with the same names.
  auto genuine = RunCo(io, Connect(srv, pki.ClientTLS()));
  ASSERT_TRUE(genuine && *genuine);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunCo(io, DialOnly(srv.Addr(), c.tls));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r) << "dial succeeded";
    EXPECT_TRUE(Is(r->error(), ErrConnectionClosed)) << r->error().Message();
  }
  // Nothing reached the accept queue, and a proper client still gets in.
  auto accepted = RunCo(io, WithTimeout(srv.listener->Accept(), 200ms));
  ASSERT_TRUE(accepted);
  EXPECT_FALSE(accepted->has_value());
  auto pair = RunCo(io, Connect(srv, pki.ClientTLS()));
  ASSERT_TRUE(pair && *pair);
}

TEST(QuicHandshake, ChainThroughAnIntermediateIsAccepted) {
  PKI pki;
  auto intermediate = pki.Authority().Intermediate("Kestal Test Intermediate");
  TestCert leaf = intermediate->Issue("agent-b");
  leaf.certPem += intermediate->CertPem();
  pki.Put("chained", leaf);
  asio::io_context io;
  Server srv(io, pki);
  auto pair = RunCo(io, Connect(srv, pki.ClientTLS("chained")));
  ASSERT_TRUE(pair && *pair);
  EXPECT_EQ((*pair)->server->PeerCertCN(), "agent-b");
  EXPECT_EQ((*pair)->server->PeerIssuerCN(), "Kestal Test Intermediate");
}

TEST(QuicHandshake, ClientRefusesServerOfAnotherCA) {
  PKI pki;
  TestCA foreign("Foreign CA");
  TempDir tmp;
  WriteFile(tmp / "ca.pem", foreign.CertPem());
  asio::io_context io;
  Server srv(io, pki);
  auto tls =
      NewClientTLSConfigFromFiles((tmp / "ca.pem").string(), pki.Cert("client"), pki.Key("client"));
  ASSERT_TRUE(tls);
  auto r = RunCo(io, DialOnly(srv.Addr(), *tls));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_NE(r->error().Message().find("tls handshake failed"), std::string::npos)
      << r->error().Message();
}

TEST(QuicHandshake, ReplacedFilesApplyToNextHandshake) {
  PKI pki;
  asio::io_context io;
  Server srv(io, pki);
  auto first = RunCo(io, Connect(srv, pki.ClientTLS()));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->client->PeerCertCN(), "relay-1");

  // Renewed server certificate and key, written in place.
  pki.Put("server", pki.Authority().Issue("relay-1-renewed"));
  auto second = RunCo(io, Connect(srv, pki.ClientTLS()));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->client->PeerCertCN(), "relay-1-renewed");
  // The established connection is untouched.
  EXPECT_FALSE((*first)->client->IsClosed());

  // A rotated CA bundle: clients of the old CA are refused, clients of the new one admitted.
  TestCA next("Kestal Test CA 2");
  WriteFile(pki.Path("ca.pem"), next.CertPem());
  auto oldClient = RunCo(io, DialOnly(srv.Addr(), pki.ClientTLS()));
  ASSERT_TRUE(oldClient);
  EXPECT_FALSE(*oldClient);
  pki.Put("client2", next.Issue("agent-b"));
  TempDir tmp;
  WriteFile(tmp / "oldca.pem", pki.Authority().CertPem());
  auto tls = NewClientTLSConfigFromFiles((tmp / "oldca.pem").string(), pki.Cert("client2"),
                                         pki.Key("client2"));
  ASSERT_TRUE(tls);
  auto third = RunCo(io, Connect(srv, *tls));
  ASSERT_TRUE(third && *third);
  EXPECT_EQ((*third)->server->PeerCertCN(), "agent-b");

  // A broken file fails new handshakes only.
  WriteFile(pki.Path("server.key"), "garbage");
  auto broken = RunCo(io, DialOnly(srv.Addr(), *tls));
  ASSERT_TRUE(broken);
  EXPECT_FALSE(*broken);
  EXPECT_FALSE((*third)->client->IsClosed());
}

TEST(QuicDatagram, BothWaysUpToLargestSize) {
  PKI pki;
  asio::io_context io;
  // A fixed packet size (no path MTU discovery) makes the largest datagram deterministic.
  QUICConfig cfg = FastConfig();
  cfg.initialPacketSize = 1350;
  Server srv(io, pki, cfg);
  auto pair = RunCo(io, Connect(srv, pki.ClientTLS(), cfg));
  ASSERT_TRUE(pair && *pair);
  auto [client, server] = **pair;

  auto body = [&](std::shared_ptr<Connection> from,
                  std::shared_ptr<Connection> to) -> asio::awaitable<void> {
    const size_t max = from->MaxDatagramSize();
    EXPECT_EQ(max, 1350u - 44u);
    for (size_t size : {size_t{0}, size_t{1}, size_t{100}, max}) {
      Bytes msg = Pattern(size, static_cast<uint8_t>(size));
      auto st = co_await from->SendDatagram(msg);
      EXPECT_TRUE(st) << size << ": " << (st ? "" : st.error().Message());
      auto got = co_await WithTimeout(to->ReceiveDatagram(), 2s);
      EXPECT_TRUE(got && *got) << "size " << size;
      if (got && *got) {
        EXPECT_EQ(**got, msg);
      }
    }
    auto tooBig = co_await from->SendDatagram(Pattern(max + 1, 0));
    EXPECT_FALSE(tooBig);
    if (!tooBig) {
      EXPECT_TRUE(Is(tooBig.error(), ErrDatagramTooLarge));
    }
    EXPECT_EQ(from->DatagramsDropped(), 1u);
    // The connection keeps working after a refused datagram.
    auto st = co_await from->SendDatagram(Pattern(10, 1));
    EXPECT_TRUE(st);
    auto got = co_await WithTimeout(to->ReceiveDatagram(), 2s);
    EXPECT_TRUE(got && *got);
  };
  RunCo(io, body(client, server));
  RunCo(io, body(server, client));
}

TEST(QuicDatagram, CallbackSendAndSinkReceive) {
  PKI pki;
  asio::io_context io;
  Server srv(io, pki);
  constexpr int kCount = 500;
  // The client's queue holds the whole run: how much of it leaves at once depends on the
  // congestion window right after the handshake, which is not what this test is about.
  QUICConfig cfg = FastConfig();
  cfg.datagramSendQueue = kCount;
  auto pair = RunCo(io, Connect(srv, pki.ClientTLS(), cfg));
  ASSERT_TRUE(pair && *pair);
  auto [client, server] = **pair;

  // Many callback sends in a row: each completes exactly once, all arrive in order.
  int ok = 0, failed = 0;
  for (int i = 0; i < kCount; ++i) {
    Bytes b(4);
    std::memcpy(b.data(), &i, 4);
    client->SendDatagram(b, [&](Status st) { st ? ++ok : ++failed; });
  }
  auto recv = [&]() -> asio::awaitable<int> {
    int inOrder = 0;
    for (int i = 0; i < kCount; ++i) {
      int got = -1;
      auto st = co_await WithTimeout(server->ReceiveDatagramTo([&](std::span<const uint8_t> d) {
        if (d.size() == 4) {
          std::memcpy(&got, d.data(), 4);
        }
      }),
                                     2s);
      if (!st || !*st) {
        break;
      }
      inOrder += got == i ? 1 : 0;
    }
    co_return inOrder;
  };
  auto inOrder = RunCo(io, recv());
  EXPECT_EQ(ok, kCount);
  EXPECT_EQ(failed, 0);
  ASSERT_TRUE(inOrder);
  EXPECT_EQ(*inOrder, kCount);

  // After the close, a callback send fails with the close error.
  client->CloseWithError(0, "bye");
  std::optional<Status> after;
  client->SendDatagram(Pattern(3, 3), [&](Status st) { after = st; });
  ASSERT_TRUE(PumpUntil(io, [&] { return after.has_value(); }));
  EXPECT_FALSE(*after);
  EXPECT_TRUE(Is(after->error(), ErrConnectionClosed));
}

// SequenceNumbers receives datagrams until `max` arrived or none came for `idle`, and returns
// the number each one starts with.
asio::awaitable<std::vector<uint32_t>> SequenceNumbers(std::shared_ptr<Connection> conn, size_t max,
                                                       std::chrono::milliseconds idle) {
  std::vector<uint32_t> seen;
  while (seen.size() < max) {
    auto d = co_await WithTimeout(conn->ReceiveDatagram(), idle);
    if (!d || !*d) {
      break;
    }
    uint32_t v;
    std::memcpy(&v, (*d)->data(), 4);
    seen.push_back(v);
  }
  co_return seen;
}

// A received datagram is handed over in the block the transport copied it into, byte for
// byte; once the pool has warmed up, receiving takes no new block.
TEST(QuicDatagram, PooledReceiveIsExactAndStopsAllocating) {
  PKI pki;
  asio::io_context io;
  Server srv(io, pki);
  auto pair = RunCo(io, Connect(srv, pki.ClientTLS()));
  ASSERT_TRUE(pair && *pair);
  auto [client, server] = **pair;
  auto pool = DatagramPool::New();
  server->SetDatagramPool(pool);

  constexpr int kRounds = 10;
  constexpr int kBurst = 20;
  uint64_t warmed = 0;
  auto body = [&]() -> asio::awaitable<void> {
    const size_t max = client->MaxDatagramSize();
    for (int round = 0; round < kRounds; ++round) {
      std::vector<Bytes> sent;
      for (int i = 0; i < kBurst; ++i) {
        const size_t size = static_cast<size_t>(round * kBurst + i) * 37 % (max + 1);
        sent.push_back(Pattern(size, static_cast<uint8_t>(round * kBurst + i)));
        EXPECT_TRUE(co_await client->SendDatagram(sent.back()));
      }
      for (int i = 0; i < kBurst; ++i) {
        auto got = co_await WithTimeout(server->ReceivePooledDatagram(), 2s);
        if (!got || !*got) {
          ADD_FAILURE() << "round " << round << " datagram " << i << " missing";
          co_return;
        }
        const auto bytes = (*got)->Bytes();
        EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), sent[i]) << round << "/" << i;
      }
      if (round == 0) {
        warmed = pool->BlocksCreated();
      }
    }
  };
  RunCo(io, body());
  EXPECT_GT(warmed, 0u);
  EXPECT_LE(warmed, static_cast<uint64_t>(kBurst));
  EXPECT_EQ(pool->BlocksCreated(), warmed);
  EXPECT_EQ(pool->FreeBlocks(), warmed); // every block went back
}

TEST(QuicDatagram, BurstIsDeliveredInOrderAndBounded) {
  PKI pki;
  asio::io_context io;
  QUICConfig cfg = FastConfig();
  cfg.datagramReceiveQueue = 64;
  Server srv(io, pki, cfg);
  auto pair = RunCo(io, Connect(srv, pki.ClientTLS()));
  ASSERT_TRUE(pair && *pair);
  auto [client, server] = **pair;

  // 2000 datagrams without reading: the receiver keeps at most its queue length.
  auto send = [&]() -> asio::awaitable<void> {
    for (uint32_t i = 0; i < 2000; ++i) {
      Bytes b(8);
      std::memcpy(b.data(), &i, 4);
      auto st = co_await client->SendDatagram(b);
      EXPECT_TRUE(st);
    }
  };
  RunCo(io, send());
  // Until every datagram was queued or dropped (one lost on the way would only make this wait
  // its limit): what is read below is then the queue alone.
  PumpUntil(io, [&] { return server->DatagramsReceiveDropped() >= 2000 - 64; });
  auto seen = RunCo(io, SequenceNumbers(server, SIZE_MAX, 100ms));
  ASSERT_TRUE(seen);
  EXPECT_LE(seen->size(), 64u);
  EXPECT_GT(seen->size(), 0u);
  EXPECT_TRUE(std::is_sorted(seen->begin(), seen->end()));
  EXPECT_GT(server->DatagramsReceiveDropped(), 0u);
}

// A kernel that refuses segmentation offload (here: a socket without UDP checksums, which
// offload needs) costs only the offload to that destination: the packets are sent again one
// by one, none lost, and no later batch to it is refused again.
TEST(QuicDatagram, BurstSurvivesRefusedSegmentationOffload) {
  PKI pki;
  asio::io_context io;
  Server srv(io, pki);
  auto t = std::make_shared<Transport>(io.get_executor(), false, FastConfig(), pki.ClientTLS());
  ASSERT_TRUE(t->Open({asio::ip::address_v4::loopback(), 0}));
  if (!t->GSO()) {
    t->Close();
    GTEST_SKIP() << "no UDP segmentation offload on this kernel";
  }
  int on = 1;
  ASSERT_EQ(::setsockopt(t->NativeHandle(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof(on)), 0);
  t->Start();
  auto c = t->Connect(srv.listener->LocalEndpoint());
  ASSERT_TRUE(c);
  auto client = *c;
  auto confirm = [&]() -> asio::awaitable<void> {
    auto st = co_await client->HandshakeConfirmed();
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
  };
  ASSERT_TRUE(RunCo(io, confirm(), 10s));
  auto s = RunCo(io, srv.listener->Accept(), 5s);
  ASSERT_TRUE(s && *s);
  auto server = **s;

  constexpr uint32_t kCount = 300;
  auto send = [&]() -> asio::awaitable<void> {
    for (uint32_t i = 0; i < kCount; ++i) {
      Bytes b = Pattern(1000, static_cast<uint8_t>(i));
      std::memcpy(b.data(), &i, 4);
      EXPECT_TRUE(co_await client->SendDatagram(b));
    }
  };
  auto spawnEx = io.get_executor();
  asio::co_spawn(spawnEx, send(), asio::detached);
  auto seen = RunCo(io, SequenceNumbers(server, kCount, 2s), 15s);
  ASSERT_TRUE(seen);
  std::vector<uint32_t> want(kCount);
  std::iota(want.begin(), want.end(), 0u);
  EXPECT_EQ(*seen, want);
  EXPECT_TRUE(t->GSO()); // only that destination lost batching
  EXPECT_EQ(t->Stats().gsoDisabled.load(), 1u);
  EXPECT_EQ(t->Stats().sendErrors.load(), 0u);
  client->CloseWithError(0, "done");
  Pump(io, 20ms);
}

asio::awaitable<void> Echo(std::shared_ptr<Stream> s) {
  auto data = co_await s->ReadAll(1 << 24);
  EXPECT_TRUE(data);
  if (data) {
    auto w = co_await s->Write(*data);
    EXPECT_TRUE(w);
  }
  EXPECT_TRUE(s->Close());
}

TEST(QuicStream, OpenedByEitherSideWithFin) {
  PKI pki;
  asio::io_context io;
  Server srv(io, pki);
  auto pair = RunCo(io, Connect(srv, pki.ClientTLS()));
  ASSERT_TRUE(pair && *pair);
  auto [client, server] = **pair;

  auto roundTrip = [&](std::shared_ptr<Connection> opener, std::shared_ptr<Connection> peer,
                       size_t size) -> asio::awaitable<void> {
    auto s = co_await opener->OpenStream();
    EXPECT_TRUE(s);
    if (!s) {
      co_return;
    }
    Bytes msg = Pattern(size, 7);
    // The peer echoes concurrently: a large write only completes while the peer reads.
    asio::co_spawn(
        io,
        [peer, id = (*s)->ID()]() -> asio::awaitable<void> {
          auto in = co_await peer->AcceptStream();
          EXPECT_TRUE(in);
          if (in) {
            EXPECT_EQ((*in)->ID(), id);
            co_await Echo(*in);
          }
        },
        asio::detached);
    auto w = co_await (*s)->Write(msg);
    EXPECT_TRUE(w && *w == size);
    EXPECT_TRUE((*s)->Close());
    auto back = co_await (*s)->ReadAll(1 << 24);
    EXPECT_TRUE(back);
    if (back) {
      EXPECT_EQ(*back, msg);
    }
    // Writing after close is refused.
    auto again = co_await (*s)->Write(msg);
    EXPECT_FALSE(again);
  };
  for (size_t size : {size_t{1}, size_t{5000}, size_t{3 << 20}}) {
    SCOPED_TRACE(size);
    RunCo(io, roundTrip(client, server, size));
    RunCo(io, roundTrip(server, client, size));
  }
}

TEST(QuicStream, ManyLargeTransfersInSequence) {
  PKI pki;
  asio::io_context io;
  Server srv(io, pki);
  auto pair = RunCo(io, Connect(srv, pki.ClientTLS()));
  ASSERT_TRUE(pair && *pair);
  auto [client, server] = **pair;
  const Bytes chunk = Pattern(256 * 1024, 11);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    auto body = [&]() -> asio::awaitable<size_t> {
      auto out = co_await client->OpenStream();
      EXPECT_TRUE(out);
      // A co_await inside the argument list next to a capturing lambda is miscompiled by
      // g++ 12 (the lambda temporary is destroyed twice); take the executor first.
      auto spawnEx = co_await asio::this_coro::executor;
      asio::co_spawn(
          spawnEx,
          [o = *out, &chunk]() -> asio::awaitable<void> {
            for (int i = 0; i < 16; ++i) {
              auto w = co_await o->Write(chunk);
              EXPECT_TRUE(w);
            }
            EXPECT_TRUE(o->Close());
          },
          asio::detached);
      auto in = co_await server->AcceptStream();
      EXPECT_TRUE(in);
      size_t total = 0;
      std::array<uint8_t, 64 * 1024> buf;
      for (;;) {
        auto n = co_await (*in)->Read(buf);
        if (!n || *n == 0) {
          break;
        }
        for (size_t i = 0; i < *n; ++i) {
          if (buf[i] != chunk[(total + i) % chunk.size()]) {
            ADD_FAILURE() << "corrupt byte at " << total + i;
            co_return total;
          }
        }
        total += *n;
      }
      co_return total;
    };
    auto total = RunCo(io, body(), 60s);
    ASSERT_TRUE(total);
    EXPECT_EQ(*total, 16u * chunk.size());
  }
}

TEST(QuicStream, ResetIsSeenByReader) {
  PKI pki;
  asio::io_context io;
  Server srv(io, pki);
  auto pair = RunCo(io, Connect(srv, pki.ClientTLS()));
  ASSERT_TRUE(pair && *pair);
  auto [client, server] = **pair;
  auto body = [&]() -> asio::awaitable<void> {
    auto s = co_await client->OpenStream();
    EXPECT_TRUE(s);
    co_await (*s)->Write(Pattern(10, 1));
    auto in = co_await server->AcceptStream();
    EXPECT_TRUE(in);
    std::array<uint8_t, 10> buf;
    auto n = co_await (*in)->Read(buf);
    EXPECT_TRUE(n && *n > 0);
    (*s)->Reset(42);
    auto r = co_await WithTimeout((*in)->ReadAll(1 << 20), 2s);
    EXPECT_TRUE(r.has_value());
    if (r) {
      EXPECT_FALSE(*r);
      if (!*r) {
        EXPECT_TRUE(Is(r->error(), ErrStreamReset)) << r->error().Message();
        EXPECT_NE(r->error().Message().find("42"), std::string::npos);
      }
    }
  };
  RunCo(io, body());
}

TEST(QuicStream, SlowReaderBoundsWhatTheWriterPins) {
  PKI pki;
  asio::io_context io;
  QUICConfig cfg = FastConfig();
  cfg.initialStreamReceiveWindow = 64 * 1024;
  cfg.maxStreamReceiveWindow = 64 * 1024;
  cfg.initialConnectionReceiveWindow = 128 * 1024;
  cfg.maxConnectionReceiveWindow = 128 * 1024;
  cfg.streamSendBuffer = 256 * 1024;
  Server srv(io, pki, cfg);
  auto pair = RunCo(io, Connect(srv, pki.ClientTLS(), cfg));
  ASSERT_TRUE(pair && *pair);
  auto [client, server] = **pair;

  const Bytes payload = Pattern(8 << 20, 3);
  std::shared_ptr<Stream> out;
  bool writerDone = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto s = co_await client->OpenStream();
        EXPECT_TRUE(s);
        out = *s;
        auto w = co_await out->Write(payload);
        EXPECT_TRUE(w);
        EXPECT_TRUE(out->Close());
        writerDone = true;
      },
      asio::detached);
  auto in = RunCo(io, server->AcceptStream());
  ASSERT_TRUE(in && *in);
  ASSERT_TRUE(PumpUntil(io, [&] { return (**in)->Buffered() > 0; }));
  // Time for the writer to run past the window if flow control did not hold it.
  Pump(io, 300ms);
  // The reader has not read: it holds at most its window, the writer at most its buffer.
  EXPECT_FALSE(writerDone);
  EXPECT_LE((**in)->Buffered(), 64u * 1024);
  EXPECT_GT((**in)->Buffered(), 0u);
  ASSERT_TRUE(out);
  EXPECT_LE(out->Unacked(), 256u * 1024);

  auto all = RunCo(io, (**in)->ReadAll(16 << 20), 30s);
  ASSERT_TRUE(all && *all);
  EXPECT_TRUE(**all == payload);
  EXPECT_TRUE(PumpUntil(io, [&] { return writerDone; }));
}

TEST(QuicStream, OpenWaitsForPeerLimitAndIsCancellable) {
  PKI pki;
  asio::io_context io;
  QUICConfig cfg = FastConfig();
  cfg.maxIncomingStreams = 2;
  Server srv(io, pki, cfg);
  auto pair = RunCo(io, Connect(srv, pki.ClientTLS()));
  ASSERT_TRUE(pair && *pair);
  auto [client, server] = **pair;

  auto body = [&]() -> asio::awaitable<void> {
    std::vector<std::shared_ptr<Stream>> open;
    for (int i = 0; i < 2; ++i) {
      auto s = co_await client->OpenStream();
      EXPECT_TRUE(s);
      co_await (*s)->Write(Pattern(4, 1));
      open.push_back(*s);
    }
    // Third stream: the peer allows two; the open times out (cancelled) while waiting.
    auto third = co_await WithTimeout(client->OpenStream(), 300ms);
    EXPECT_FALSE(third.has_value());
    // The server finishes one stream; the peer grants another and the open completes.
    auto in = co_await server->AcceptStream();
    EXPECT_TRUE(in);
    EXPECT_TRUE(open[0]->Close());
    co_await (*in)->ReadAll(100);
    EXPECT_TRUE((*in)->Close());
    co_await open[0]->ReadAll(100);
    auto fourth = co_await WithTimeout(client->OpenStream(), 3s);
    EXPECT_TRUE(fourth.has_value() && fourth->has_value());
  };
  RunCo(io, body());
}

TEST(QuicClose, CodeAndReasonReachThePeer) {
  PKI pki;
  asio::io_context io;
  Server srv(io, pki);
  struct Case {
    bool serverCloses;
    uint64_t code;
    std::string reason;
  };
  for (const Case& c :
       {Case{true, 1, "identity mismatch"}, Case{false, 0, "shutdown"}, Case{true, 0, ""}}) {
    SCOPED_TRACE(c.reason);
    auto pair = RunCo(io, Connect(srv, pki.ClientTLS()));
    ASSERT_TRUE(pair && *pair);
    auto closer = c.serverCloses ? (*pair)->server : (*pair)->client;
    auto peer = c.serverCloses ? (*pair)->client : (*pair)->server;
    auto body = [&]() -> asio::awaitable<void> {
      auto pending = peer->AcceptStream(); // a waiter that must be woken by the close
      closer->CloseWithError(c.code, c.reason);
      auto err = co_await WithTimeout(peer->Done(), 2s);
      EXPECT_TRUE(err.has_value());
      auto r = co_await std::move(pending);
      EXPECT_FALSE(r);
    };
    RunCo(io, body());
    auto info = peer->CloseReason();
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->remote);
    EXPECT_EQ(info->kind, CloseInfo::Kind::kApplication);
    EXPECT_EQ(info->code, c.code);
    EXPECT_EQ(info->reason, c.reason);
    EXPECT_TRUE(Is(*peer->CloseError(), ErrConnectionClosed));
    // Operations after close fail with the close error.
    auto send = RunCo(io, peer->SendDatagram(Pattern(3, 1)));
    ASSERT_TRUE(send);
    EXPECT_FALSE(*send);
  }
  // Closed connections are released by the listener.
  EXPECT_TRUE(PumpUntil(io, [&] { return srv.listener->ConnectionCount() == 0; }));
}

TEST(QuicClose, IdleTimeoutAndKeepAlive) {
  PKI pki;
  asio::io_context io;
  QUICConfig idle = FastConfig();
  idle.maxIdleTimeout = 300ms;
  Server srv(io, pki, idle);
  auto pair = RunCo(io, Connect(srv, pki.ClientTLS(), idle));
  ASSERT_TRUE(pair && *pair);
  auto err = RunCo(io, DoneOf((*pair)->client), 5s);
  ASSERT_TRUE(err && *err);
  EXPECT_TRUE(Is(**err, ErrTimeout)) << (*err)->Message();
  auto serr = RunCo(io, DoneOf((*pair)->server), 5s);
  ASSERT_TRUE(serr && *serr);
  EXPECT_TRUE(Is(**serr, ErrTimeout)) << (*serr)->Message();

  QUICConfig alive = idle;
  alive.keepAlivePeriod = 100ms;
  auto kept = RunCo(io, Connect(srv, pki.ClientTLS(), alive));
  ASSERT_TRUE(kept && *kept);
  // Four idle timeouts pass: keep-alives must hold the connection open all along.
  Pump(io, 1200ms);
  EXPECT_FALSE((*kept)->client->IsClosed());
  EXPECT_FALSE((*kept)->server->IsClosed());
}

TEST(QuicClose, HandshakeTimeoutWhenNobodyAnswers) {
  PKI pki;
  asio::io_context io;
  // A bound UDP socket that never answers.
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  QUICConfig cfg = FastConfig();
  cfg.handshakeIdleTimeout = 400ms;
  auto addr = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  auto r = RunCo(io, DialOnly(addr, pki.ClientTLS(), cfg), 5s);
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(Is(r->error(), ErrHandshakeTimeout)) << r->error().Message();
}

// IPv6 loopback usable, and IPv4 clients reach an IPv6 wildcard socket (dual stack).
bool DualStackLoopback() {
  asio::io_context io;
  boost::system::error_code ec;
  asio::ip::udp::socket s(io);
  s.open(asio::ip::udp::v6(), ec);
  if (!ec) {
    s.bind({asio::ip::address_v6::loopback(), 0}, ec);
  }
  if (ec) {
    return false;
  }
  std::ifstream f("/proc/sys/net/ipv6/bindv6only");
  int v6only = 1;
  return f >> v6only && v6only == 0;
}

// A listener on a wildcard address answers from the address each client sent to: a client
// checks that replies come from the address it dialled, so without that only the address the
// kernel would pick as source works.
TEST(QuicPath, WildcardListenerRepliesFromTheAddressUsed) {
  PKI pki;
  asio::io_context io;
  struct Case {
    std::string listen;
    std::string dialHost;
    std::string local; // the server connection's local address
  };
  std::vector<Case> cases{
      {"0.0.0.0:0", "127.0.0.1", "127.0.0.1"},
      {"0.0.0.0:0", "127.0.0.2", "127.0.0.2"},
  };
  if (DualStackLoopback()) {
    cases.push_back({"[::]:0", "127.0.0.2", "::ffff:127.0.0.2"});
    cases.push_back({"[::]:0", "[::1]", "::1"});
  }
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.listen + " <- " + tc.dialHost);
    auto ep = NewEndpoint(pki.ServerTLS(), FastConfig());
    ASSERT_TRUE(ep);
    auto l = ep->Listen(io.get_executor(), tc.listen);
    ASSERT_TRUE(l) << l.error().Message();
    const uint16_t port = (*l)->LocalEndpoint().port();
    const std::string addr = tc.dialHost + ":" + std::to_string(port);
    auto c = RunCo(io, DialOnly(addr, pki.ClientTLS()), 10s);
    ASSERT_TRUE(c && *c) << (c ? c->error().Message() : "timeout");
    auto s = RunCo(io, (*l)->Accept(), 5s);
    ASSERT_TRUE(s && *s);
    auto client = **c, server = **s;
    EXPECT_EQ(server->LocalEndpoint().address(), asio::ip::make_address(tc.local));
    EXPECT_EQ(server->LocalEndpoint().port(), port);
    EXPECT_EQ(client->RemoteAddr(), addr);
    auto exchange = [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await client->SendDatagram(Pattern(100, 1)));
      auto up = co_await WithTimeout(server->ReceiveDatagram(), 2s);
      EXPECT_TRUE(up && *up);
      EXPECT_TRUE(co_await server->SendDatagram(Pattern(100, 2)));
      auto down = co_await WithTimeout(client->ReceiveDatagram(), 2s);
      EXPECT_TRUE(down && *down);
    };
    EXPECT_TRUE(RunCo(io, exchange(), 5s));
    client->CloseWithError(0, "done");
    (*l)->CloseAll();
    Pump(io, 20ms);
  }
}

TEST(QuicRobustness, GarbageAndUnknownPacketsAreDropped) {
  PKI pki;
  asio::io_context io;
  Server srv(io, pki);
  auto pair = RunCo(io, Connect(srv, pki.ClientTLS()));
  ASSERT_TRUE(pair && *pair);

  asio::ip::udp::socket raw(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto target = srv.listener->LocalEndpoint();
  // Each kind of packet is dropped under its own reason: not QUIC at all (malformed), or QUIC
  // for no connection that could be opened (unknown).
  struct Case {
    std::string name;
    Bytes packet;
    uint64_t wantMalformed;
    uint64_t wantUnknown;
  };
  Bytes shortHeader = Pattern(60, 9);
  shortHeader[0] = 0x40; // short header, unknown connection ID
  Bytes longHeaderV1 = Pattern(1200, 5);
  longHeaderV1[0] = 0xc0; // Initial of version 1 with garbage inside
  longHeaderV1[1] = 0, longHeaderV1[2] = 0, longHeaderV1[3] = 0, longHeaderV1[4] = 1;
  longHeaderV1[5] = 8;
  // Version 0 (a version negotiation packet) with connection IDs of 255 bytes, far beyond the
  // 20 a QUIC v1 ID may have: it must not reach the lookup by ID.
  Bytes longIDs(1 + 4 + 1 + 255 + 1 + 255 + 8, 0xab);
  longIDs[0] = 0x80;
  longIDs[1] = 0, longIDs[2] = 0, longIDs[3] = 0, longIDs[4] = 0;
  longIDs[5] = 255;
  longIDs[6 + 255] = 255;
  constexpr uint64_t kEach = 20;
  const std::vector<Case> cases = {
      {"empty", {}, kEach, 0},
      {"version 0 with 255-byte IDs", longIDs, kEach, 0},
      {"one byte", {0xff}, kEach, 0},
      {"random", Pattern(1300, 77), 0, kEach},
      {"short header", shortHeader, 0, kEach},
      {"long header v1 garbage", longHeaderV1, kEach, 0},
  };
  const auto& st = srv.listener->Stats();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t malformed = st.droppedMalformed.load(), unknown = st.droppedUnknown.load();
    for (uint64_t i = 0; i < kEach; ++i) {
      raw.send_to(asio::buffer(c.packet), target);
    }
    EXPECT_TRUE(PumpUntil(io, [&] {
      return st.droppedMalformed.load() - malformed + st.droppedUnknown.load() - unknown >= kEach;
    }));
    EXPECT_EQ(st.droppedMalformed.load() - malformed, c.wantMalformed);
    EXPECT_EQ(st.droppedUnknown.load() - unknown, c.wantUnknown);
  }
  // The existing connection still works and nothing was accepted.
  auto body = [&]() -> asio::awaitable<void> {
    auto sent = co_await (*pair)->client->SendDatagram(Pattern(5, 5));
    EXPECT_TRUE(sent);
    auto d = co_await WithTimeout((*pair)->server->ReceiveDatagram(), 2s);
    EXPECT_TRUE(d && *d);
    auto acc = co_await WithTimeout(srv.listener->Accept(), 100ms);
    EXPECT_FALSE(acc.has_value());
  };
  RunCo(io, body());
}

TEST(QuicRobustness, UnknownVersionGetsVersionNegotiation) {
  PKI pki;
  asio::io_context io;
  Server srv(io, pki);
  asio::ip::udp::socket raw(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  Bytes pkt(1200, 0);
  pkt[0] = 0xc0;
  pkt[1] = 0x1a, pkt[2] = 0x2a, pkt[3] = 0x3a, pkt[4] = 0x4a; // unsupported version
  pkt[5] = 8;                                                 // DCID length
  std::iota(pkt.begin() + 6, pkt.begin() + 14, 1);
  pkt[14] = 4; // SCID length
  std::iota(pkt.begin() + 15, pkt.begin() + 19, 100);
  raw.send_to(asio::buffer(pkt), srv.listener->LocalEndpoint());
  ASSERT_TRUE(PumpUntil(io, [&] { return raw.available() > 0; }));
  raw.non_blocking(true);
  std::array<uint8_t, 1500> buf;
  asio::ip::udp::endpoint from;
  boost::system::error_code ec;
  size_t n = raw.receive_from(asio::buffer(buf), from, 0, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_GE(n, 7u);
  EXPECT_EQ(buf[0] & 0x80, 0x80);
  EXPECT_EQ(buf[1] | buf[2] | buf[3] | buf[4], 0); // version 0 marks negotiation
  // The list contains version 1.
  bool hasV1 = false;
  size_t off = 5 + 1 + buf[5];
  off += 1 + buf[off];
  for (; off + 4 <= n; off += 4) {
    hasV1 |= buf[off] == 0 && buf[off + 1] == 0 && buf[off + 2] == 0 && buf[off + 3] == 1;
  }
  EXPECT_TRUE(hasV1);
}

TEST(QuicScale, HundredsOfConcurrentConnections) {
  PKI pki;
  asio::io_context io;
  // A close packet can be lost like any other; the idle time-out then frees the connection.
  QUICConfig cfg = FastConfig();
  cfg.maxIdleTimeout = 3s;
  Server srv(io, pki, cfg);
  constexpr int kConns = 300;
  int echoed = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto c = co_await srv.listener->Accept();
          if (!c) {
            co_return;
          }
          asio::co_spawn(
              io,
              [conn = *c]() -> asio::awaitable<void> {
                auto d = co_await conn->ReceiveDatagram();
                if (d) {
                  co_await conn->SendDatagram(*d);
                }
              },
              asio::detached);
        }
      },
      asio::detached);
  std::vector<std::shared_ptr<Connection>> clients;
  auto tls = pki.ClientTLS();
  // All connections stay open together; only the handshakes are started in waves, so that a
  // slow (sanitizer) build does not run into handshake time-outs on this one thread.
  int inflight = 0;
  for (int i = 0; i < kConns; ++i) {
    const auto wave = std::chrono::steady_clock::now() + 60s;
    while (inflight >= 40 && std::chrono::steady_clock::now() < wave) {
      Pump(io, 5ms);
    }
    ++inflight;
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          QUICConfig ccfg = FastConfig();
          ccfg.keepAlivePeriod = 1s; // the first connections wait for the last ones
          auto c = co_await Dial(io.get_executor(), srv.Addr(), tls, ccfg);
          --inflight;
          if (!c) {
            ADD_FAILURE() << c.error().Message();
            co_return;
          }
          clients.push_back(*c);
          Bytes msg(4);
          std::memcpy(msg.data(), &i, 4);
          co_await (*c)->SendDatagram(msg);
          auto back = co_await WithTimeout((*c)->ReceiveDatagram(), 10s);
          if (back && *back && **back == msg) {
            ++echoed;
          }
        },
        asio::detached);
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (echoed < kConns && std::chrono::steady_clock::now() < deadline) {
    Pump(io, 20ms);
  }
  EXPECT_EQ(echoed, kConns);
  EXPECT_EQ(srv.listener->ConnectionCount(), static_cast<size_t>(kConns));
  for (auto& c : clients) {
    c->CloseWithError(0, "done");
  }
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (srv.listener->ConnectionCount() > 0 && std::chrono::steady_clock::now() < until) {
    Pump(io, 20ms);
  }
  EXPECT_EQ(srv.listener->ConnectionCount(), 0u);
}

TEST(QuicListener, CloseStopsAcceptingButKeepsConnections) {
  PKI pki;
  asio::io_context io;
  Server srv(io, pki);
  auto pair = RunCo(io, Connect(srv, pki.ClientTLS()));
  ASSERT_TRUE(pair && *pair);
  srv.listener->Close();
  auto acc = RunCo(io, srv.listener->Accept());
  ASSERT_TRUE(acc);
  EXPECT_FALSE(*acc);
  auto r = RunCo(io, DialOnly(srv.Addr(), pki.ClientTLS(), [] {
                   auto c = FastConfig();
                   c.handshakeIdleTimeout = 300ms;
                   return c;
                 }()));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // The established connection still carries datagrams; CloseAll then ends it with "shutdown".
  auto body = [&]() -> asio::awaitable<void> {
    auto st = co_await (*pair)->client->SendDatagram(Pattern(5, 5));
    EXPECT_TRUE(st);
    auto d = co_await WithTimeout((*pair)->server->ReceiveDatagram(), 2s);
    EXPECT_TRUE(d && *d);
    srv.listener->CloseAll();
    co_await WithTimeout((*pair)->client->Done(), 2s);
  };
  RunCo(io, body());
  auto info = (*pair)->client->CloseReason();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->reason, "shutdown");
}

// The handshake thread sends through a duplicate of the listening socket: once the listener
// is closed or gone, the port must be free again (nothing still holds the socket open).
TEST(QuicListener, PortIsFreeOnceClosed) {
  enum class End { kClose, kCloseAll, kDestroy };
  for (End end : {End::kClose, End::kCloseAll, End::kDestroy}) {
    SCOPED_TRACE(static_cast<int>(end));
    PKI pki;
    asio::io_context io;
    auto srv = std::make_unique<Server>(io, pki);
    const auto local = srv->listener->LocalEndpoint();
    std::optional<Pair> pair;
    if (end != End::kClose) {
      // An established connection, which the listener closes (or keeps, on Close).
      auto p = RunCo(io, Connect(*srv, pki.ClientTLS()));
      ASSERT_TRUE(p && *p);
      pair = std::move(*p);
    }
    switch (end) {
    case End::kClose:
      srv->listener->Close();
      break;
    case End::kCloseAll:
      srv->listener->CloseAll();
      break;
    case End::kDestroy:
      srv.reset();
      break;
    }
    asio::ip::udp::socket again(io, local.protocol());
    boost::system::error_code ec;
    again.bind(local, ec);
    EXPECT_FALSE(ec) << ec.message();
    pair.reset();
  }
}

} // namespace
} // namespace kestal::quic::qtest
