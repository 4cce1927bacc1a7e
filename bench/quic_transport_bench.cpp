// QUIC transport over loopback, each next to a plain-UDP baseline with the same batching:
// datagram rate (1200-byte payloads), stream throughput and new mTLS connections.

#include "fixtures/test_certs.h"
#include "quic/endpoint.h"
#include "quic/transport.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <ctime>
#include <fstream>
#include <future>
#include <malloc.h>
#include <optional>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kestal::quic::Bytes;
using kestal::quic::Connection;

constexpr size_t kPayload = 1200;
// Also a multiple of the UDP baseline's batch of 64, so that loop sends exactly 64 full batches
// per iteration.
constexpr int kPerIteration = 4096;

// CPU time of the whole process, all threads together. Client and server share the process in the
// benchmarks that use it, so the difference of two readings covers both ends.
double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Holds certificates, TLS settings and one event loop that drives both ends of a connection.
// Nothing advances unless run, drive or a direct call on io is executing, and the handlers then
// run on the calling thread, which is why the benchmarks share plain variables with their
// coroutines.
struct Fixture {
  kestal::testing::TempDir dir;
  kestal::testing::TestCA ca{"Bench CA"};
  asio::io_context io;
  std::shared_ptr<kestal::quic::Listener> listener;
  std::shared_ptr<kestal::quic::TLSConfig> clientTLS;
  std::shared_ptr<kestal::quic::TLSConfig> serverTLS;
  kestal::quic::QUICConfig cfg;

  // Pass false when cfg must be changed, or the process forked, before the listener exists; Listen
  // is then called by hand. The PEM files are written first because the TLS configurations are
  // loaded from their paths.
  explicit Fixture(bool listen = true) {
    using kestal::testing::WriteFile;
    WriteFile(dir / "ca.pem", ca.CertPem());
    auto s = ca.Issue("relay-bench"), c = ca.Issue("agent-bench");
    WriteFile(dir / "s.pem", s.certPem);
    WriteFile(dir / "s.key", s.keyPem);
    WriteFile(dir / "c.pem", c.certPem);
    WriteFile(dir / "c.key", c.keyPem);
    cfg.initialPacketSize = 1452;
    auto tls = kestal::quic::NewFollowingServerTLSConfig(
        "KESTAL", (dir / "ca.pem").string(), (dir / "s.pem").string(), (dir / "s.key").string());
    serverTLS = *tls;
    if (listen) {
      Listen();
    }
    clientTLS = *kestal::quic::NewClientTLSConfigFromFiles(
        (dir / "ca.pem").string(), (dir / "c.pem").string(), (dir / "c.key").string());
  }

  void Listen() {
    auto ep = kestal::quic::NewEndpoint(serverTLS, cfg);
    // Port 0 lets the system choose a free port, so clients have to take the address from the
    // listener.
    listener = *ep->Listen(io.get_executor(), "127.0.0.1:0");
  }

  // Runs `aw` to completion; the loop stops as soon as it completes, so that the figures hold
  // no polling granularity.
  template <typename T> T run(asio::awaitable<T> aw) {
    std::optional<T> out;
    std::exception_ptr failure;
    // When the coroutine throws, Asio passes a default-constructed T along with the exception.
    // Storing the value in either case lets drive see that the work ended; the exception is then
    // rethrown before the value is used.
    asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
      failure = e;
      out.emplace(std::move(v));
      io.stop();
    });
    drive([&] { return out.has_value(); });
    if (failure) {
      std::rethrow_exception(failure);
    }
    return std::move(*out);
  }
  void run(asio::awaitable<void> aw) {
    // There is no value whose arrival could mark the end, so a flag does it, set on failure too.
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) {
      failure = e;
      done = true;
      io.stop();
    });
    drive([&] { return done; });
    if (failure) {
      std::rethrow_exception(failure);
    }
  }
  // Runs the loop until done() holds. A stopped context does no work until it is restarted, and
  // run_for also leaves it stopped when it runs out of work, hence the restart on each turn. The
  // one-second slices bring control back to check the deadline.
  template <typename Done> void drive(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("benchmark step did not finish within 60 s");
      }
      io.restart();
      io.run_for(1s);
    }
  }

  // Returns the client end first, then the server end. Dialling can finish before Accept is
  // awaited because the listener is served by the same loop that waits for the dial.
  std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> pair() {
    auto c = run(kestal::quic::Dial(io.get_executor(), listener->Addr(), clientTLS, cfg));
    auto s = run(listener->Accept());
    return {*c, *s};
  }
};

void BM_UDPBaselineDatagrams(benchmark::State& state) {
  asio::io_context io;
  asio::ip::udp::socket rx(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::ip::udp::socket tx(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  // 4 << 20 is 4 MiB. The forcing option can exceed the system-wide limit but needs the network
  // administration privilege; its result is ignored, so without that privilege the buffer keeps
  // its previous size.
  int size = 4 << 20;
  ::setsockopt(rx.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
  tx.connect(rx.local_endpoint());
  rx.non_blocking(true);
  constexpr int kB = 64;
  // Receive slots of 2048 bytes are larger than the 1200-byte payload, so no datagram is cut off.
  std::vector<uint8_t> out(kB * kPayload, 7), in(kB * 2048);
  std::array<mmsghdr, kB> sm{}, rm{};
  std::array<iovec, kB> siov{}, riov{};
  // Ties each message header to its own buffer slice: for i = 1, sending reads bytes 1200 to 2399
  // and receiving fills 2048 to 4095. The headers keep pointers into these arrays, so none of them
  // may be resized or moved afterwards.
  for (int i = 0; i < kB; ++i) {
    siov[i] = {out.data() + i * kPayload, kPayload};
    sm[i].msg_hdr.msg_iov = &siov[i];
    sm[i].msg_hdr.msg_iovlen = 1;
    riov[i] = {in.data() + i * 2048, 2048};
    rm[i].msg_hdr.msg_iov = &riov[i];
    rm[i].msg_hdr.msg_iovlen = 1;
  }
  uint64_t received = 0;
  const double cpu0 = cpuSeconds();
  for (auto _ : state) {
    for (int sent = 0; sent < kPerIteration; sent += kB) {
      ::sendmmsg(tx.native_handle(), sm.data(), kB, 0);
      for (;;) {
        // Drains the socket after each batch until nothing is waiting, when the call returns -1.
        // This keeps the backlog to about one batch, so the receive buffer does not overflow.
        int n = ::recvmmsg(rx.native_handle(), rm.data(), kB, MSG_DONTWAIT, nullptr);
        if (n <= 0) {
          break;
        }
        received += static_cast<uint64_t>(n);
      }
    }
  }
  const double cpu = cpuSeconds() - cpu0;
  state.SetItemsProcessed(static_cast<int64_t>(received));
  // Based on datagrams that arrived, not on those sent: 2 s of CPU time for 4 million received
  // gives 0.5.
  state.counters["cpu_s_per_million"] = received ? cpu / static_cast<double>(received) * 1e6 : 0;
}
BENCHMARK(BM_UDPBaselineDatagrams)->UseRealTime()->MinTime(1.0);

// Args: UDP segmentation offload (send) and receive offload on (1) or off (0) on both ends.
void BM_QuicDatagramsClientToServer(benchmark::State& state) {
  // The listener is held back because the offload settings have to be in cfg before Listen hands
  // it to the endpoint.
  Fixture f(false);
  f.cfg.gso = state.range(0) != 0;
  f.cfg.gro = state.range(1) != 0;
  f.Listen();
  auto [client, server] = f.pair();
  uint64_t received = 0;
  bool stop = false;
  asio::co_spawn(
      f.io,
      [&, server = server]() -> asio::awaitable<void> {
        // Runs beside the sender on the same loop. The flag is looked at between receives; a
        // failed receive, such as on a closed connection, ends the coroutine as well.
        while (!stop) {
          auto st =
              co_await server->ReceiveDatagramTo([&](std::span<const uint8_t>) { ++received; });
          if (!st) {
            co_return;
          }
        }
      },
      asio::detached);
  Bytes payload(kPayload, 7);
  const double cpu0 = cpuSeconds();
  for (auto _ : state) {
    // The closure is a temporary, and the coroutine reads its captures through it. It lives until
    // the end of this full expression, and run returns after the coroutine has finished, so the
    // two must stay in one statement.
    f.run([&, c = client]() -> asio::awaitable<void> {
      for (int i = 0; i < kPerIteration; ++i) {
        co_await c->SendDatagram(payload);
      }
    }());
  }
  // run left the loop stopped. These 20 ms let datagrams still on their way be counted, and they
  // come before the CPU reading so that the cost of receiving them is included.
  f.io.restart();
  f.io.run_for(20ms);
  const double cpu = cpuSeconds() - cpu0;
  state.SetItemsProcessed(static_cast<int64_t>(received));
  state.counters["cpu_s_per_million"] = received ? cpu / static_cast<double>(received) * 1e6 : 0;
  // With 4096 sent and 4055 received, this gives about 1.0.
  state.counters["loss_pct"] =
      100.0 * (1.0 - static_cast<double>(received) /
                         static_cast<double>(state.iterations() * kPerIteration));
  // Share of the server's received packets that came in messages of several (receive offload).
  const auto& st = f.listener->Stats();
  const auto in = st.packetsIn.load();
  state.counters["coalesced_pct"] =
      in ? 100.0 * static_cast<double>(st.groSegments.load()) / static_cast<double>(in) : 0;
  stop = true;
  client->CloseWithError(0, "done");
  f.listener->CloseAll();
}
BENCHMARK(BM_QuicDatagramsClientToServer)
    ->ArgNames({"gso", "gro"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->UseRealTime()
    ->MinTime(1.0);

void BM_QuicStreamThroughput(benchmark::State& state) {
  Fixture f(false);
  f.cfg.gso = state.range(0) != 0;
  f.Listen();
  auto [client, server] = f.pair();
  const Bytes chunk(256 * 1024, 3);
  uint64_t bytes = 0;
  for (auto _ : state) {
    f.run([&, c = client, s = server]() -> asio::awaitable<void> {
      // Each iteration uses a new stream, so opening and closing it is part of the measured time.
      auto out = co_await c->OpenStream();
      // A co_await inside the argument list next to a capturing lambda is miscompiled by
      // g++ 12 (the lambda temporary is destroyed twice); take the executor first.
      auto spawnEx = co_await asio::this_coro::executor;
      asio::co_spawn(
          spawnEx,
          [o = *out, &chunk]() -> asio::awaitable<void> {
            // Sixteen chunks of 256 KiB make 4 MiB per iteration. The writer runs as a separate
            // coroutine because a write may have to wait for flow-control credit, which is granted
            // as the reader below consumes data; awaiting the writes here first could block both
            // sides.
            for (int i = 0; i < 16; ++i) {
              co_await o->Write(chunk);
            }
            (void)o->Close();
          },
          asio::detached);
      // A QUIC peer learns of a stream from its first frame, so this wait can finish only once the
      // writer has been started.
      auto in = co_await s->AcceptStream();
      std::array<uint8_t, 64 * 1024> buf;
      for (;;) {
        // A read of 0 bytes is the end of the stream, which follows from the writer's Close; an
        // error ends the loop too.
        auto n = co_await (*in)->Read(buf);
        if (!n || *n == 0) {
          break;
        }
        bytes += *n;
      }
      // Ending our direction too lets the stream close, so that the peer's stream limit
      // (100) never stalls a long run.
      (void)(*in)->Close();
    }());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  client->CloseWithError(0, "done");
  f.listener->CloseAll();
}
BENCHMARK(BM_QuicStreamThroughput)->ArgName("gso")->Arg(0)->Arg(1)->UseRealTime()->MinTime(1.0);

// Baseline for the connection rate: one request/response round trip of a small datagram
// through the same kind of event loop (a handshake takes two round trips plus the crypto).
void BM_UDPBaselineRoundTrips(benchmark::State& state) {
  asio::io_context io;
  asio::ip::udp::socket a(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::ip::udp::socket b(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  a.connect(b.local_endpoint());
  b.connect(a.local_endpoint());
  std::array<uint8_t, 64> ping{}, rx{}, echo{};
  bool stop = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Sends back exactly the bytes that came in. After the last round trip it is left waiting
        // in the receive and is discarded with the event loop.
        while (!stop) {
          auto n = co_await b.async_receive(asio::buffer(echo), asio::use_awaitable);
          co_await b.async_send(asio::buffer(echo.data(), n), asio::use_awaitable);
        }
      },
      asio::detached);
  for (auto _ : state) {
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await a.async_send(asio::buffer(ping), asio::use_awaitable);
          co_await a.async_receive(asio::buffer(rx), asio::use_awaitable);
        },
        [&](std::exception_ptr) {
          done = true;
          io.stop();
        });
    // run_for can also return because its second has passed, so the flag decides whether the round
    // trip is over, not the return.
    while (!done) {
      io.restart();
      io.run_for(1s);
    }
  }
  stop = true;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UDPBaselineRoundTrips)->UseRealTime()->MinTime(1.0);

void BM_QuicNewMutualTLSConnections(benchmark::State& state) {
  Fixture f;
  // Read after the fixture is built, so issuing certificates and loading the TLS files stay out of
  // the figure.
  const double cpu0 = cpuSeconds();
  for (auto _ : state) {
    // One iteration is a full dial and accept. The connection is closed straight away, so open
    // connections do not build up over the run.
    auto [c, s] = f.pair();
    c->CloseWithError(0, "done");
  }
  const double cpu = cpuSeconds() - cpu0;
  state.SetItemsProcessed(state.iterations());
  // Both ends run in this process: the figure is client plus server.
  state.counters["cpu_ms_per_conn"] = cpu / static_cast<double>(state.iterations()) * 1e3;
  f.listener->CloseAll();
}
BENCHMARK(BM_QuicNewMutualTLSConnections)->UseRealTime()->MinTime(1.0);

} // namespace

namespace {

// Resident set size of this process (VmRSS), in KiB.
double residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      // The label "VmRSS:" is six characters long. The conversion skips the blanks after it and
      // stops at the unit, so "VmRSS:   1234 kB" gives 1234. Without such a line the result is 0.
      return std::stod(line.substr(6));
    }
  }
  return 0;
}

// Bytes the allocator has handed out and not got back.
double heapKiB() {
  struct mallinfo2 mi = mallinfo2();
  // Large blocks are mapped directly and are missing from uordblks, so hblkhd has to be added to
  // cover them.
  return static_cast<double>(mi.uordblks + mi.hblkhd) / 1024.0;
}

// One memory reading or the difference of two, in KiB. The child sends it through a pipe as raw
// bytes, which works because both processes run the same program and the struct holds plain
// numbers; a pointer or string member would break that.
struct Usage {
  double rss = 0;
  double heap = 0;
  static Usage Now() { return {residentKiB(), heapKiB()}; }
  Usage operator-(const Usage& o) const { return {rss - o.rss, heap - o.heap}; }
};

// Repeats after partial writes and gives up silently on an error; the other side then notices a
// short read.
void writeAll(int fd, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    ssize_t w = ::write(fd, b, n);
    if (w <= 0) {
      return;
    }
    b += w;
    n -= static_cast<size_t>(w);
  }
}

// True only when all n bytes arrived. End of file counts as failure, which is how the parent
// notices a child that exited early.
bool readAll(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    ssize_t r = ::read(fd, b, n);
    if (r <= 0) {
      return false;
    }
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

constexpr int kIdleConns = 1000;

// The server side of BM_QuicIdleConnectionMemory, in a child process so that each end's
// memory is measured on its own. Reports its growth from the first accepted connection (the
// listener and one-time set-up excluded) to the last, then waits for the parent to finish.
[[noreturn]] void idleServer(Fixture& f, int report, int quit) {
  // Listening starts after the fork, so the socket belongs to the child alone. The port goes to
  // the parent first, since it cannot dial without it.
  f.Listen();
  uint16_t port = f.listener->LocalEndpoint().port();
  writeAll(report, &port, sizeof(port));
  std::vector<std::shared_ptr<Connection>> conns;
  // Space for all handles is reserved before the base reading, so growth of the vector itself does
  // not count as connection memory.
  conns.reserve(kIdleConns + 1);
  Usage base;
  asio::co_spawn(
      f.io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto c = co_await f.listener->Accept();
          if (!c) {
            co_return;
          }
          conns.push_back(*c);
          if (conns.size() == 1) {
            base = Usage::Now();
          }
        }
      },
      asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  // Waits for 1001 connections in slices of 50 ms; after 120 s it reports however many there are.
  while (conns.size() < kIdleConns + 1 && std::chrono::steady_clock::now() < deadline) {
    f.io.restart();
    f.io.run_for(50ms);
  }
  f.io.restart();
  f.io.run_for(300ms); // the last acknowledgements settle
  Usage grown = Usage::Now() - base;
  // The first connection set the base and is not part of the growth, so 1001 accepted are reported
  // as 1000.
  int accepted = static_cast<int>(conns.size()) - 1;
  // The parent reads the count first and the growth second, so this order is part of the exchange.
  writeAll(report, &accepted, sizeof(accepted));
  writeAll(report, &grown, sizeof(grown));
  // Blocks until the parent writes a byte or closes its end. The child then leaves through _exit,
  // which skips destructors and the exit handlers it inherited at the fork.
  char c;
  (void)readAll(quit, &c, 1);
  ::_exit(0);
}

// Resident and heap growth per idle established connection, 1,000 connections on one
// listener; the server runs in a forked child so each end is reported on its own.
void BM_QuicIdleConnectionMemory(benchmark::State& state) {
  for (auto _ : state) {
    // Built before the fork, so both processes hold the same authority and certificates and can
    // authenticate each other.
    Fixture f(false);
    f.cfg.keepAlivePeriod = 0s; // idle means idle during the measurement
    int report[2], quit[2];
    if (::pipe(report) != 0 || ::pipe(quit) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    pid_t pid = ::fork();
    // Each side closes the pipe ends it does not use. Were the parent to keep its copy of the
    // report pipe's write end, a dead child would leave it waiting in readAll instead of giving
    // end of file.
    if (pid == 0) {
      ::close(report[0]);
      ::close(quit[1]);
      idleServer(f, report[1], quit[0]);
    }
    ::close(report[1]);
    ::close(quit[0]);
    uint16_t port = 0;
    if (!readAll(report[0], &port, sizeof(port))) {
      state.SkipWithError("server did not start");
      return;
    }
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    std::vector<std::shared_ptr<Connection>> conns;
    conns.reserve(kIdleConns + 1);
    // A failed dial is not added to the list; the count check after the measurement catches it.
    auto dialOne = [&] {
      auto c = f.run(kestal::quic::Dial(f.io.get_executor(), addr, f.clientTLS, f.cfg));
      if (c) {
        conns.push_back(*c);
      }
    };
    dialOne(); // one-time set-up stays out of the measurement
    const Usage base = Usage::Now();
    for (int i = 0; i < kIdleConns; ++i) {
      dialOne();
    }
    f.io.restart();
    f.io.run_for(300ms);
    // Taken before waiting for the child's report, while all the client connections are still
    // open.
    const Usage client = Usage::Now() - base;
    int accepted = 0;
    Usage server;
    // Blocks until the child has finished accepting and settling. If the count does not arrive,
    // the second read is not attempted.
    const bool got = readAll(report[0], &accepted, sizeof(accepted)) &&
                     readAll(report[0], &server, sizeof(server));
    // Releases the child, which has to happen before waitpid, or the two processes would wait for
    // each other.
    writeAll(quit[1], "q", 1);
    ::close(quit[1]);
    ::close(report[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (auto& c : conns) {
      c->CloseWithError(0, "done");
    }
    f.io.restart();
    f.io.run_for(50ms);
    // Leaves out the warm-up connection, as the child does for its own count.
    const double dialed = static_cast<double>(conns.size()) - 1;
    // A shortfall on either side fails the run, so the averages below always stand for at least
    // 1000 connections.
    if (!got || accepted < kIdleConns || dialed < kIdleConns) {
      state.SkipWithError("not every connection was established");
      return;
    }
    state.counters["client_rss_kib_per_conn"] = client.rss / dialed;
    state.counters["client_heap_kib_per_conn"] = client.heap / dialed;
    state.counters["server_rss_kib_per_conn"] = server.rss / accepted;
    state.counters["server_heap_kib_per_conn"] = server.heap / accepted;
  }
}
// A single pass, because freed memory can stay resident in the process and would make the growth
// seen by a second pass look smaller.
BENCHMARK(BM_QuicIdleConnectionMemory)->Iterations(1)->UseRealTime();

// Baseline: the same count of connected UDP sockets with an Asio object each.
void BM_UDPBaselineIdleSocketMemory(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io;
    asio::ip::udp::socket peer(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::vector<std::unique_ptr<asio::ip::udp::socket>> socks;
    // Reserved before the base reading, so the pointer array is left out of the growth.
    socks.reserve(kIdleConns);
    const Usage base = Usage::Now();
    for (int i = 0; i < kIdleConns; ++i) {
      auto s = std::make_unique<asio::ip::udp::socket>(
          io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
      s->connect(peer.local_endpoint());
      socks.push_back(std::move(s));
    }
    // Both figures cover memory of this process; what the kernel keeps for a socket appears in
    // neither.
    const Usage grown = Usage::Now() - base;
    state.counters["rss_kib_per_socket"] = grown.rss / kIdleConns;
    state.counters["heap_kib_per_socket"] = grown.heap / kIdleConns;
  }
}
BENCHMARK(BM_UDPBaselineIdleSocketMemory)->Iterations(1)->UseRealTime();

} // namespace
