// The server's handshake backlog: handshake packets are handled a few per loop turn after the
// packets of running connections; a burst beyond the backlog is dropped and recovered by the
// clients' retransmissions.

#include "quic_harness.h"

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

TEST(QuicHandshakeBacklog, BurstIsSpreadOverTurnsAndBeyondTheBacklogRetried) {
  struct Case {
    size_t perTurn, backlog, clients;
    bool expectDrops;
  };
  for (const Case& c : {Case{1, 256, 12, false}, Case{1, 4, 8, true}}) {
    PKI pki;
    asio::io_context io;
    QUICConfig cfg = FastConfig();
    cfg.handshakesPerTurn = c.perTurn;
    cfg.handshakeBacklog = c.backlog;
    Server srv(io, pki, cfg);
    // Handshaken connections are taken off the accept queue as they come.
    asio::co_spawn(
        io,
        [l = srv.listener]() -> asio::awaitable<void> {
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
    auto ok = RunCo(io, DialBurst(srv.Addr(), pki.ClientTLS(), c.clients, 15s), 20s);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, c.clients) << "backlog " << c.backlog;
    const auto& st = srv.listener->Stats();
    EXPECT_GT(st.handshakesDeferred.load(), 0u);
    EXPECT_EQ(st.droppedBusy.load() > 0, c.expectDrops) << "backlog " << c.backlog;
  }
}

} // namespace
} // namespace kestal::quic::qtest
