// The relay's data plane stopping with agents everywhere: established on every worker, half-way
// through their handshake on the handshake thread, and just dialed (some on their way from the
// handshake thread to a worker when the stop comes).

#include "fixtures/event_recorder.h"
#include "fixtures/lossy_link.h"
#include "metrics/metrics.h"
#include "metrics/relay_metrics.h"
#include "relay/hub.h"
#include "relay/listener.h"
#include "relay/protocol.h"
#include "unit/quic/quic_harness.h"

#include <algorithm>
#include <dirent.h>
#include <fmt/format.h>
#include <future>
#include <thread>

// g++ 12 takes asio's aligned frame allocation, inlined into a coroutine that spawns another,
// for a mismatch with the frame's sized delete (it is not one).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestal::relay {
namespace {

using namespace std::chrono_literals;
using namespace quic::qtest;
using kestal::testing::EventRecorder;
using kestal::testing::FaultRule;
using kestal::testing::LossyLink;
using Conn = std::shared_ptr<quic::Connection>;

size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) {
      n += e->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(d);
  }
  return n;
}

// Sends datagrams every few milliseconds until `stop`: the worker carrying them passes new
// handshakes to the handshake thread.
asio::awaitable<void> Carry(Conn conn, std::vector<uint8_t> datagram, std::shared_ptr<bool> stop) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!*stop && !conn->IsClosed()) {
    (void)co_await conn->SendDatagram(datagram);
    t.expires_after(2ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> DialInto(std::string addr, std::shared_ptr<quic::TLSConfig> tls, int lead,
                               std::shared_ptr<Result<Conn>> out) {
  quic::QUICConfig cfg = FastConfig();
  cfg.initialDCIDLead = lead;
  *out = co_await quic::Dial(co_await asio::this_coro::executor, addr, tls, cfg);
}

TEST(QuicRelayStop, ClosesAgentsOnEveryWorkerAndOnTheHandshakeThread) {
  PKI pki;
  config::Config cfg;
  cfg.QUICListenAddr = "127.0.0.1:0";
  cfg.MeshCACert = pki.CA();
  cfg.MeshCert = pki.Cert("server");
  cfg.MeshKey = pki.Key("server");
  cfg.QUICWorkers = 3;
  EventRecorder log;
  auto metrics = metrics::NewWithRegistry("relay", nullptr);
  metrics::RelayMetrics family;
  auto hub = NewHub(HubConfig{}, metrics.get(), &log, &family);
  // A sanitizer starts a helper thread of its own at the process's first thread: be past that.
  std::thread([] {}).join();
  const size_t threadsBefore = ThreadCount();
  {
    std::stop_source lifetime;
    auto started = startQuicRelay(lifetime.get_token(), cfg, *hub, metrics.get(), &log, &log);
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    std::unique_ptr<QuicRelay> relay = std::move(*started);
    auto relayAddr = quic::ResolveUDP(relay->Addr(), false);
    ASSERT_TRUE(relayAddr.has_value());
    asio::io_context io;

    // Two agents per worker when the kernel steers by the first ID byte (by address otherwise).
    std::vector<Conn> established;
    auto stopCarrying = std::make_shared<bool>(false);
    auto datagram = WrapDatagram("agent-nobody", std::vector<uint8_t>(64, 1));
    ASSERT_TRUE(datagram.has_value());
    for (int lead = 0; lead < 6; ++lead) {
      auto out = std::make_shared<Result<Conn>>(Fail("not done"));
      ASSERT_TRUE(RunCo(io, DialInto(relay->Addr(), pki.ClientTLS(), lead, out)));
      ASSERT_TRUE(*out) << out->error().Message();
      established.push_back(**out);
      asio::co_spawn(io, Carry(**out, *datagram, stopCarrying), asio::detached);
    }
    Pump(io, 20ms);
    if (relay->Steered()) {
      for (const auto& t : relay->Traffic()) {
        EXPECT_GT(t.packetsIn, 0u);
      }
    }

    // Peers that never hear the relay's answers stay in their handshake.
    std::vector<std::unique_ptr<LossyLink>> links;
    FaultRule silent;
    silent.drop = 1;
    std::vector<std::shared_ptr<Result<Conn>>> burst;
    for (int i = 0; i < 3; ++i) {
      auto& l = links.emplace_back(
          std::make_unique<LossyLink>(*relayAddr, kestal::testing::TestSeed(4500 + i)));
      l->SetRule(LossyLink::kToClient, silent);
      asio::co_spawn(
          io,
          DialInto(l->Addr(), pki.ClientTLS(), i, std::make_shared<Result<Conn>>(Fail("not done"))),
          asio::detached);
    }
    ASSERT_TRUE(PumpUntil(io, [&] {
      return std::ranges::all_of(
          links, [](const auto& l) { return l->Counters(LossyLink::kToClient).dropped > 0; });
    }));
    for (int i = 0; i < 6; ++i) {
      auto out = burst.emplace_back(std::make_shared<Result<Conn>>(Fail("not done")));
      asio::co_spawn(io, DialInto(relay->Addr(), pki.ClientTLS(), i, out), asio::detached);
    }
    Pump(io, 3ms);

    // The stop runs on a thread of its own, as the lifetime's does; the agents' loop keeps
    // running so that they take in their closes.
    auto stopped = std::async(std::launch::async, [&relay] { relay->Stop(2s); });
    ASSERT_TRUE(PumpUntil(
        io, [&] { return stopped.wait_for(0s) == std::future_status::ready; }, 10s));
    stopped.get();

    // Every established agent hears the close: none is left to time out.
    for (const auto& b : burst) {
      if (*b) {
        established.push_back(**b);
      }
    }
    EXPECT_TRUE(PumpUntil(io, [&] {
      return std::ranges::all_of(established, [](const Conn& c) { return c->IsClosed(); });
    }));
    for (size_t i = 0; i < established.size(); ++i) {
      SCOPED_TRACE(fmt::format("agent {} of {}", i, established.size()));
      const auto info = established[i]->CloseReason();
      ASSERT_TRUE(info.has_value());
      EXPECT_TRUE(info->remote);
      EXPECT_EQ(info->kind, quic::CloseInfo::Kind::kApplication);
      EXPECT_EQ(info->code, 0u);
      EXPECT_EQ(info->reason, "shutdown");
    }
    *stopCarrying = true;
    // Its destructor joins the workers (after its drain limit: their loops do not run out of
    // work once stopped).
    relay.reset();
    links.clear();
  }
  // The workers, the handshake thread and the links' threads are gone.
  size_t threadsAfter = ThreadCount();
  for (int i = 0; i < 100 && threadsAfter != threadsBefore; ++i) {
    std::this_thread::sleep_for(10ms);
    threadsAfter = ThreadCount();
  }
  EXPECT_EQ(threadsAfter, threadsBefore);
}

} // namespace
} // namespace kestal::relay
