// The relayed-datagram path through the hub: copy out of the transport's buffer into a pooled
// datagram, account it, strip the envelope, queue it for the target, and let the target's send
// task hand it to the transport. Every heap allocation in the process is counted while the
// measured loop runs; a warmed-up path must make none.

#include "metrics/metrics.h"
#include "metrics/relay_metrics.h"
#include "relay/datagram.h"
#include "relay/hub.h"
#include "relay/protocol.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>

// Allocation counting: the C allocator entry points are interposed and forwarded to glibc, so
// operator new, aligned allocations (coroutine frames) and plain malloc are all seen.
namespace {
std::atomic<bool> gCounting{false};
std::atomic<uint64_t> gAllocs{0};
// KESTAL_BENCH_ALLOC_TRAP=1 stops at the first counted allocation, for a debugger's backtrace.
const bool gTrap = std::getenv("KESTAL_BENCH_ALLOC_TRAP") != nullptr;
inline void countOne() {
  if (gCounting.load(std::memory_order_relaxed)) {
    if (gTrap) {
      __builtin_trap();
    }
    gAllocs.fetch_add(1, std::memory_order_relaxed);
  }
}
} // namespace

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t n) {
  countOne();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  countOne();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  countOne();
  return __libc_realloc(p, n);
}
void* aligned_alloc(size_t align, size_t n) {
  countOne();
  return __libc_memalign(align, n);
}
void* memalign(size_t align, size_t n) {
  countOne();
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, size_t align, size_t n) {
  countOne();
  void* p = __libc_memalign(align, n);
  if (p == nullptr) {
    return ENOMEM;
  }
  *out = p;
  return 0;
}
}

namespace {

using namespace kestal;
using namespace kestal::relay;
namespace asio = boost::asio;

constexpr int kBatch = 64; // datagrams received per loop turn
constexpr size_t kPayload = 1200;

// SinkConn is a connection whose transport takes every datagram at once.
class SinkConn : public QUICConn {
public:
  explicit SinkConn(asio::any_io_executor ex) : ex_(ex) {}
  Status CloseWithError(uint64_t, std::string_view) override { return {}; }
  asio::awaitable<Result<std::shared_ptr<QUICStream>>> OpenStreamSync() override {
    co_return Fail("not supported");
  }
  Duration RTT() const override { return std::chrono::milliseconds(5); }
  Result<std::string> RemoteAddr() const override { return std::string("192.0.2.1:4000"); }
  void SendDatagram(Datagram payload, SendCompletion& done) override {
    bytes += payload.size();
    done.SendDone({});
  }
  asio::awaitable<Result<Datagram>> ReceiveDatagram() override { co_return Fail("not supported"); }
  asio::awaitable<Result<std::shared_ptr<QUICStream>>> AcceptStream() override {
    co_return Fail("not supported");
  }
  ConnTLSState TLSState() const override { return {}; }
  asio::any_io_executor GetExecutor() const override { return ex_; }
  uint64_t bytes = 0;

private:
  asio::any_io_executor ex_;
};

std::vector<uint8_t> makePacket() {
  std::vector<uint8_t> payload(kPayload, 0xAB);
  return *WrapDatagram("agent-b", payload);
}

void reportAllocations(benchmark::State& state, uint64_t allocs, uint64_t datagrams) {
  state.SetItemsProcessed(static_cast<int64_t>(datagrams));
  state.counters["allocs_per_datagram"] =
      datagrams == 0 ? 0.0 : static_cast<double>(allocs) / static_cast<double>(datagrams);
  if (allocs != 0) {
    state.SkipWithError("heap allocation on the steady-state datagram path");
  }
}

// Baseline: the transport's copy into a pooled datagram and the envelope check, nothing else.
void BM_PooledCopyBaseline(benchmark::State& state) {
  auto pool = DatagramPool::New();
  const auto packet = makePacket();
  size_t sink = 0;
  for (int i = 0; i < 1000; ++i) {
    Datagram d = pool->CopyOf(packet);
  }
  gAllocs = 0;
  gCounting = true;
  uint64_t n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      Datagram d = pool->CopyOf(packet);
      auto env = UnwrapDatagram(d.Bytes());
      sink += env->Payload.size();
      ++n;
    }
  }
  gCounting = false;
  benchmark::DoNotOptimize(sink);
  reportAllocations(state, gAllocs.load(), n);
}
BENCHMARK(BM_PooledCopyBaseline);

// The full hub path, with the service metric set and the relay family attached.
void BM_HubRelayPath(benchmark::State& state) {
  asio::io_context io;
  auto metricSet = metrics::NewWithRegistry("relay", nullptr);
  metrics::RelayMetrics family;
  auto hub = NewHub(HubConfig{}, metricSet.get(), nullptr, &family);
  auto pool = DatagramPool::New();
  auto a = std::make_shared<SinkConn>(io.get_executor());
  auto b = std::make_shared<SinkConn>(io.get_executor());
  hub->Add(a);
  hub->Add(b);
  hub->AssociateAgent(a.get(), "agent-a");
  hub->AssociateAgent(b.get(), "agent-b");
  const auto packet = makePacket();

  auto relayOne = [&] {
    Datagram d = pool->CopyOf(packet);
    if (!hub->ReceiveDatagram(a.get(), d.size()).Accepted) {
      return;
    }
    auto env = UnwrapDatagram(d.Bytes());
    if (!env) {
      return;
    }
    const std::string_view target = env->Target;
    d.Narrow(env->PayloadOffset, env->Payload.size());
    (void)hub->ForwardDatagramToAgent(target, std::move(d));
  };
  // The batch runs inside the event loop, as the connection handler does; the yield lets the
  // target's send task drain its queue before the next batch.
  uint64_t n = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int warm = 0; warm < 200; ++warm) {
          for (int i = 0; i < kBatch; ++i) {
            relayOne();
          }
          co_await asio::post(io, asio::use_awaitable);
        }
        gAllocs = 0;
        gCounting = true;
        for (auto _ : state) {
          for (int i = 0; i < kBatch; ++i) {
            relayOne();
          }
          co_await asio::post(io, asio::use_awaitable);
          n += kBatch;
        }
        gCounting = false;
        io.stop();
      },
      asio::detached);
  io.run();
  if (hub->HealthSnapshot().DatagramsDroppedTotal != 0) {
    state.SkipWithError("datagrams dropped");
  }
  benchmark::DoNotOptimize(b->bytes);
  reportAllocations(state, gAllocs.load(), n);
  hub->Remove(a.get());
  hub->Remove(b.get());
  io.restart();
  io.poll();
}
BENCHMARK(BM_HubRelayPath);

} // namespace
