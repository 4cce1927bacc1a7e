// The relay's data plane with agents behind a lossy link: relayed datagrams and FORWARD splices
// when packets are dropped, duplicated, reordered and corrupted on the way. Every fault decision
// comes from a seed printed with each failure; set KESTAL_TEST_SEED to repeat a run with
// another one.

#include "fixtures/event_recorder.h"
#include "fixtures/lossy_link.h"
#include "metrics/metrics.h"
#include "metrics/relay_metrics.h"
#include "relay/hub.h"
#include "relay/listener.h"
#include "relay/protocol.h"
#include "unit/quic/quic_harness.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <set>

namespace kestal::relay {
namespace {

using namespace std::chrono_literals;
using namespace quic::qtest;
using kestal::testing::EventRecorder;
using kestal::testing::FaultRule;
using kestal::testing::LossyLink;
using kestal::testing::TestSeed;
using quic::Bytes;
using quic::Connection;
using Conn = std::shared_ptr<Connection>;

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

std::span<const uint8_t> BytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Built outside coroutine bodies: g++ 12 mishandles braced temporaries in co_await expressions.
std::string Message(std::string type, std::string agent, std::string target) {
  return EncodeStreamMessage({std::move(type), std::move(agent), std::move(target)});
}

// A relay on its own data-plane thread, and agents on the test thread's loop, each behind a
// lossy link of its own.
class LossyRelay : public ::testing::Test {
protected:
  LossyRelay() {
    pki_.Put("agent-b", pki_.Authority().Issue("agent-b"));
    cfg_.QUICListenAddr = "127.0.0.1:0";
    cfg_.MeshCACert = pki_.CA();
    cfg_.MeshCert = pki_.Cert("server");
    cfg_.MeshKey = pki_.Key("server");
    hub_ = NewHub(HubConfig{}, metrics_.get(), &log_, &family_);
    auto r = startQuicRelay(lifetime_.get_token(), cfg_, *hub_, metrics_.get(), &log_, &log_);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    if (r) {
      relay_ = std::move(*r);
    }
  }

  ~LossyRelay() override {
    for (auto& c : conns_) {
      c->CloseWithError(0, "done");
    }
    Pump(io_, 20ms);
    relay_.reset();
    conns_.clear();
  }

  // Agent dials through a new link with `seed` and identifies as `id` (the certificate's name).
  Conn Agent(const std::string& id, uint64_t seed) {
    auto relayAddr = quic::ResolveUDP(relay_->Addr(), false);
    EXPECT_TRUE(relayAddr.has_value());
    links_.push_back(std::make_unique<LossyLink>(*relayAddr, seed));
    auto tls =
        quic::NewClientTLSConfigFromFiles(pki_.CA(), pki_.Cert(id == "agent-a" ? "client" : id),
                                          pki_.Key(id == "agent-a" ? "client" : id));
    EXPECT_TRUE(tls.has_value());
    quic::QUICConfig q = FastConfig();
    auto c = RunCo(io_, quic::Dial(io_.get_executor(), links_.back()->Addr(), *tls, q), 30s);
    if (!c || !*c) {
      ADD_FAILURE() << "dial " << id << ": " << (c ? c->error().Message() : "timeout");
      return nullptr;
    }
    conns_.push_back(**c);
    auto identified = RunCo(io_, writeAndReadAll(**c, Message("IDENTIFY", id, "")), 30s);
    EXPECT_TRUE(identified && *identified && (*identified)->empty());
    // The relay knows the agent once it processed IDENTIFY (the stream's end follows it).
    return **c;
  }

  // Writes `request` on a new stream, ends the sending side and reads the reply to its end.
  static asio::awaitable<Result<Bytes>> writeAndReadAll(Conn c, std::string request) {
    auto s = co_await c->OpenStream();
    if (!s) {
      co_return Fail(s.error());
    }
    if (auto w = co_await (*s)->Write(BytesOf(request)); !w) {
      co_return Fail(w.error());
    }
    (void)(*s)->Close();
    co_return co_await (*s)->ReadAll(1 << 20);
  }

  PKI pki_;
  config::Config cfg_;
  EventRecorder log_;
  std::unique_ptr<metrics::Metrics> metrics_ = metrics::NewWithRegistry("relay", nullptr);
  metrics::RelayMetrics family_;
  std::unique_ptr<Hub> hub_;
  std::stop_source lifetime_;
  std::unique_ptr<QuicRelay> relay_;
  // The destructor stops the relay and releases the agents; links and the loop go after.
  std::vector<std::unique_ptr<LossyLink>> links_;
  asio::io_context io_;
  std::vector<Conn> conns_;
};

// Datagrams relayed from one agent to another under 5 % loss (plus duplication, reordering and
// corruption) on both agents' links: some are lost, but each one that arrives is intact and
// arrives once.
TEST_F(LossyRelay, DatagramsArriveIntactAndNeverTwice) {
  ASSERT_TRUE(relay_);
  const uint64_t seed = TestSeed(6000);
  SCOPED_TRACE(SeedText(seed));
  Conn a = Agent("agent-a", seed);
  Conn b = Agent("agent-b", seed + 1);
  ASSERT_TRUE(a && b);
  FaultRule r;
  r.drop = 0.05;
  r.duplicate = 0.10;
  r.reorder = 0.10;
  r.corrupt = 0.01;
  r.delay = 1ms;
  for (auto& l : links_) {
    l->SetRules(r);
  }

  constexpr uint32_t kCount = 500;
  constexpr size_t kSize = 700;
  auto sent = std::make_shared<uint32_t>(0);
  auto send = [](Conn from, std::shared_ptr<uint32_t> done) -> asio::awaitable<void> {
    asio::steady_timer pace(co_await asio::this_coro::executor);
    for (uint32_t i = 0; i < kCount; ++i) {
      Bytes payload = Pattern(kSize, i);
      std::memcpy(payload.data(), &i, 4);
      auto env = WrapDatagram("agent-b", payload);
      EXPECT_TRUE(env.has_value());
      if (!co_await from->SendDatagram(*env)) {
        co_return; // closed: the receiver reports what is missing
      }
      ++*done;
      // Small bursts: losses should come from the links, not from congestion.
      if (i % 16 == 15) {
        pace.expires_after(2ms);
        co_await pace.async_wait(asio::use_awaitable);
      }
    }
  };
  asio::co_spawn(io_, send(a, sent), asio::detached);
  auto receive = [](Conn to, size_t* corrupt) -> asio::awaitable<std::vector<uint32_t>> {
    std::vector<uint32_t> seen;
    while (seen.size() < kCount) {
      auto d = co_await WithTimeout(to->ReceiveDatagram(), 2s);
      if (!d || !*d) {
        break;
      }
      const Bytes& got = **d;
      uint32_t n = 0;
      if (got.size() != kSize) {
        ++*corrupt;
        continue;
      }
      std::memcpy(&n, got.data(), 4);
      Bytes want = Pattern(kSize, n);
      if (!std::equal(got.begin() + 4, got.end(), want.begin() + 4)) {
        ++*corrupt;
        continue;
      }
      seen.push_back(n);
    }
    co_return seen;
  };
  size_t corrupt = 0;
  auto seen = RunCo(io_, receive(b, &corrupt), 40s);
  ASSERT_TRUE(seen);
  EXPECT_EQ(corrupt, 0u);
  std::set<uint32_t> unique(seen->begin(), seen->end());
  EXPECT_EQ(unique.size(), seen->size()) << "a datagram reached the target twice";
  ASSERT_FALSE(unique.empty());
  EXPECT_LT(*unique.rbegin(), kCount);
  // Two links at 5 % (and 1 % corrupted) each: about 88 % arrive.
  EXPECT_GE(seen->size(), kCount * 7 / 10)
      << "the sender completed " << *sent << " of " << kCount << " sends; the relay dropped "
      << metrics_->QuicDatagramsDroppedTotal.Get({{"reason", "buffer_full"}})
      << " (buffer full) and "
      << metrics_->QuicDatagramsDroppedTotal.Get({{"reason", "send_backlog"}}) << " (send backlog)";
  EXPECT_LT(seen->size(), kCount) << "nothing was lost: was the rule applied?";
  EXPECT_GT(links_[0]->Counters(LossyLink::kToServer).duplicated, 0u);
  EXPECT_GT(links_[1]->Counters(LossyLink::kToClient).duplicated, 0u);
  EXPECT_FALSE(a->IsClosed());
  EXPECT_FALSE(b->IsClosed());
}

// A FORWARD splice carries a few megabytes each way through two lossy, reordering links and
// both ends see exactly the bytes the other sent.
TEST_F(LossyRelay, ForwardSpliceIsByteExact) {
  ASSERT_TRUE(relay_);
  const uint64_t seed = TestSeed(7000);
  SCOPED_TRACE(SeedText(seed));
  Conn a = Agent("agent-a", seed);
  Conn b = Agent("agent-b", seed + 1);
  ASSERT_TRUE(a && b);
  FaultRule r;
  r.drop = 0.03;
  r.duplicate = 0.03;
  r.reorder = 0.10;
  r.corrupt = 0.01;
  r.delay = 1ms;
  for (auto& l : links_) {
    l->SetRules(r);
  }

  auto toB = std::make_shared<const Bytes>(Pattern(3 << 20, seed));
  auto toA = std::make_shared<const Bytes>(Pattern(2 << 20, seed + 1));
  // b takes the forwarded stream, reads a's bytes to their end, then answers and ends its side.
  auto target = [](Conn c, std::shared_ptr<const Bytes> reply) -> asio::awaitable<Result<Bytes>> {
    auto s = co_await c->AcceptStream();
    if (!s) {
      co_return Fail(s.error());
    }
    auto in = co_await (*s)->ReadAll(8 << 20);
    if (!in) {
      co_return Fail(in.error());
    }
    if (auto w = co_await (*s)->Write(*reply); !w) {
      co_return Fail(w.error());
    }
    (void)(*s)->Close();
    co_return in;
  };
  auto targetDone = asio::co_spawn(io_, target(b, toA), asio::use_future);
  // a sends the request and its data in one go, without waiting for "ok".
  std::string request = Message("FORWARD", "", "agent-b");
  auto initiator = [](Conn c, std::string req,
                      std::shared_ptr<const Bytes> data) -> asio::awaitable<Result<Bytes>> {
    auto s = co_await c->OpenStream();
    if (!s) {
      co_return Fail(s.error());
    }
    if (auto w = co_await (*s)->Write(BytesOf(req)); !w) {
      co_return Fail(w.error());
    }
    if (auto w = co_await (*s)->Write(*data); !w) {
      co_return Fail(w.error());
    }
    (void)(*s)->Close();
    co_return co_await (*s)->ReadAll(8 << 20);
  };
  auto back = RunCo(io_, initiator(a, request, toB), 50s);
  ASSERT_TRUE(back);
  ASSERT_TRUE(*back) << (*back).error().Message();
  const std::string ok = "ok\n";
  ASSERT_GE((*back)->size(), ok.size());
  EXPECT_TRUE(std::equal(ok.begin(), ok.end(), (*back)->begin()));
  Bytes answer((*back)->begin() + static_cast<ptrdiff_t>(ok.size()), (*back)->end());
  ASSERT_EQ(answer.size(), toA->size());
  EXPECT_TRUE(answer == *toA) << "the answer reached the initiator altered";

  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (targetDone.wait_for(0s) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    Pump(io_, 5ms);
  }
  ASSERT_EQ(targetDone.wait_for(0s), std::future_status::ready);
  auto seen = targetDone.get();
  ASSERT_TRUE(seen) << seen.error().Message();
  ASSERT_EQ(seen->size(), toB->size());
  EXPECT_TRUE(*seen == *toB) << "the initiator's bytes reached the target altered";
  uint64_t reordered = 0, dropped = 0;
  for (auto& l : links_) {
    for (auto d : {LossyLink::kToServer, LossyLink::kToClient}) {
      reordered += l->Counters(d).reordered;
      dropped += l->Counters(d).dropped;
    }
  }
  EXPECT_GT(reordered, 0u);
  EXPECT_GT(dropped, 0u);
}

} // namespace
} // namespace kestal::relay
