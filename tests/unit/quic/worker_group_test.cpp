// A listener group of several workers on one UDP port: each connection lives on the worker its
// connection IDs name, with the kernel steering packets there or, without steering, packets
// that reach another worker handed over in-process.

#include "fixtures/lossy_link.h"
#include "quic_harness.h"

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <future>
#include <thread>

namespace kestal::quic::qtest {
namespace {

using kestal::testing::LossyLink;
using namespace std::chrono_literals;

// Workers runs one io_context per worker, each on a thread of its own.
class Workers {
public:
  explicit Workers(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      auto& w = *ios_.emplace_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(w.get_executor());
    }
    for (auto& io : ios_) {
      threads_.emplace_back([io = io.get()] { io->run(); });
    }
  }
  ~Workers() { Stop(); }
  void Stop() {
    guards_.clear();
    for (auto& io : ios_) {
      io->stop();
    }
    for (auto& t : threads_) {
      if (t.joinable()) {
        t.join();
      }
    }
  }
  std::vector<asio::any_io_executor> Executors() const {
    std::vector<asio::any_io_executor> out;
    for (const auto& io : ios_) {
      out.push_back(io->get_executor());
    }
    return out;
  }

private:
  std::vector<std::unique_ptr<asio::io_context>> ios_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

// Echo serves every accepted connection on its worker: datagrams come back as they are.
struct Echo {
  std::array<std::atomic<int>, 4> accepted{};

  static asio::awaitable<void> serve(std::shared_ptr<Connection> c) {
    for (;;) {
      auto d = co_await c->ReceiveDatagram();
      if (!d || !co_await c->SendDatagram(*d)) {
        co_return;
      }
    }
  }
  asio::awaitable<void> acceptAll(std::shared_ptr<Listener> l, size_t worker) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) {
        co_return;
      }
      accepted[worker].fetch_add(1);
      asio::co_spawn(co_await asio::this_coro::executor, serve(*c), asio::detached);
    }
  }
};

struct Group {
  Group(const PKI& pki, size_t n, bool steer) : workers(n) {
    auto ep = NewEndpoint(pki.ServerTLS(), FastConfig());
    EXPECT_TRUE(ep.has_value());
    auto ls = ep->ListenWorkers(workers.Executors(), "127.0.0.1:0", steer);
    EXPECT_TRUE(ls.has_value()) << (ls ? "" : ls.error().Message());
    listeners = *ls;
    auto exs = workers.Executors();
    for (size_t i = 0; i < listeners.size(); ++i) {
      asio::co_spawn(exs[i], echo.acceptAll(listeners[i], i), asio::detached);
    }
  }
  ~Group() {
    // Each listener closes on its own worker, and the workers stop only once that is done:
    // a transport left open keeps its connections (and they it) alive.
    auto exs = workers.Executors();
    std::vector<std::future<void>> closed;
    for (size_t i = 0; i < listeners.size(); ++i) {
      closed.push_back(asio::post(exs[i], asio::use_future([l = listeners[i]] { l->CloseAll(); })));
    }
    for (auto& f : closed) {
      EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    }
    workers.Stop();
  }
  uint64_t HandedOff() const {
    uint64_t n = 0;
    for (const auto& l : listeners) {
      n += l->Stats().handedOff.load();
    }
    return n;
  }
  int Accepted() const {
    int n = 0;
    for (const auto& a : echo.accepted) {
      n += a.load();
    }
    return n;
  }

  Echo echo;
  Workers workers;
  std::vector<std::shared_ptr<Listener>> listeners;
};

// Sends `payload` until it comes back (datagrams may be lost); false after 50 tries.
asio::awaitable<bool> EchoOnce(std::shared_ptr<Connection> c, std::string payload) {
  const Bytes out(payload.begin(), payload.end());
  for (int i = 0; i < 50; ++i) {
    if (!co_await c->SendDatagram(out)) {
      co_return false;
    }
    auto back = co_await WithTimeout(c->ReceiveDatagram(), 100ms);
    if (back && *back && **back == out) {
      co_return true;
    }
  }
  co_return false;
}

asio::awaitable<Result<std::shared_ptr<Connection>>> DialLead(std::string addr,
                                                              std::shared_ptr<TLSConfig> tls,
                                                              int lead) {
  QUICConfig cfg = FastConfig();
  cfg.initialDCIDLead = lead;
  co_return co_await Dial(co_await asio::this_coro::executor, addr, tls, cfg);
}

TEST(QuicWorkerGroup, EachConnectionLandsOnTheWorkerItsIDNames) {
  PKI pki;
  Group g(pki, 2, /*steer=*/true);
  if (!g.listeners.front()->Steered()) {
    GTEST_SKIP() << "the kernel refused the steering program";
  }
  asio::io_context io;
  std::vector<std::shared_ptr<Connection>> conns;
  // The client picks the first byte of its first destination ID; the worker is that byte
  // modulo the group's size, and every later packet carries an ID of that worker's.
  for (int lead : {0, 1, 2, 3, 255}) {
    SCOPED_TRACE(fmt::format("lead {}", lead));
    const size_t worker = static_cast<size_t>(lead) % 2;
    const int before = g.echo.accepted[worker].load();
    auto c = RunCo(io, DialLead(g.listeners.front()->Addr(), pki.ClientTLS(), lead));
    ASSERT_TRUE(c && *c) << (c ? c->error().Message() : "timeout");
    conns.push_back(**c);
    ASSERT_TRUE(RunCo(io, EchoOnce(**c, "ping " + std::to_string(lead))).value_or(false));
    EXPECT_EQ(g.echo.accepted[worker].load(), before + 1);
  }
  EXPECT_EQ(g.Accepted(), 5);
  // Steered by the kernel, nothing had to be passed between workers.
  EXPECT_EQ(g.HandedOff(), 0u);
  for (auto& c : conns) {
    c->CloseWithError(0, "done");
  }
  Pump(io, 20ms);
}

// Without steering the kernel spreads packets by address: a client that moves to a new port
// reaches whichever socket its new address hashes to, and that worker hands its packets to
// the connection's own.
TEST(QuicWorkerGroup, PacketsOnTheWrongWorkerAreHandedToTheOwner) {
  PKI pki;
  Group g(pki, 2, /*steer=*/false);
  EXPECT_FALSE(g.listeners.front()->Steered());
  asio::io_context io;
  const uint64_t seed = kestal::testing::TestSeed(4100);
  LossyLink link(g.listeners.front()->LocalEndpoint(), seed);
  auto c = RunCo(io, DialLead(link.Addr(), pki.ClientTLS(), 0));
  ASSERT_TRUE(c && *c) << (c ? c->error().Message() : "timeout");
  auto conn = **c;
  ASSERT_TRUE(RunCo(io, EchoOnce(conn, "before")).value_or(false));
  // Each new port lands on either socket; within 20 moves one lands on the other worker
  // (chance of missing: one in a million).
  for (int move = 0; move < 20 && g.HandedOff() == 0; ++move) {
    link.Migrate();
    ASSERT_TRUE(RunCo(io, EchoOnce(conn, fmt::format("move {}", move))).value_or(false))
        << "move " << move;
  }
  EXPECT_GT(g.HandedOff(), 0u);
  ASSERT_TRUE(RunCo(io, EchoOnce(conn, "after")).value_or(false));
  EXPECT_FALSE(conn->IsClosed());
  EXPECT_EQ(g.Accepted(), 1);
  conn->CloseWithError(0, "done");
  Pump(io, 20ms);
}

TEST(QuicWorkerGroup, BadGroupSizesAreRefused) {
  PKI pki;
  auto ep = NewEndpoint(pki.ServerTLS(), FastConfig());
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->ListenWorkers({}, "127.0.0.1:0").error().Message(), "quic workers: 0 (1 to 128)");
  asio::io_context io;
  std::vector<asio::any_io_executor> many(129, asio::any_io_executor(io.get_executor()));
  EXPECT_EQ(ep->ListenWorkers(many, "127.0.0.1:0").error().Message(),
            "quic workers: 129 (1 to 128)");
}

} // namespace
} // namespace kestal::quic::qtest
