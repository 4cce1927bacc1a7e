// The agent tool (the built kestal-agent) against the relay's data plane over every impaired
// link profile of the lossy-link bed: each agent dials through a link of its own, and datagrams
// and a FORWARD splice go from agent-a to agent-b and back. Every fault decision comes from a
// seed printed with each failure; set KESTAL_TEST_SEED to repeat a run with another one.

#include "fixtures/event_recorder.h"
#include "fixtures/lossy_link.h"
#include "fixtures/process.h"
#include "metrics/metrics.h"
#include "metrics/relay_metrics.h"
#include "relay/hub.h"
#include "relay/listener.h"
#include "unit/quic/quic_harness.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <thread>

namespace kestal::relay {
namespace {

using namespace std::chrono_literals;
using namespace quic::qtest;
using kestal::testing::EventRecorder;
using kestal::testing::ImpairedLinkProfiles;
using kestal::testing::LinkProfile;
using kestal::testing::LossyLink;
using kestal::testing::Process;
using kestal::testing::TestSeed;
using kestal::testing::WaitUntil;

constexpr uint32_t kDatagrams = 240;
constexpr size_t kDatagramSize = 700;
constexpr size_t kStreamBytes = 128 * 1024;

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) {
      n |= static_cast<uint8_t>(in[i + 1]) << 8;
    }
    if (i + 2 < in.size()) {
      n |= static_cast<uint8_t>(in[i + 2]);
    }
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

std::string Pattern(size_t n, uint64_t seed) {
  std::string b(n, '\0');
  uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b[i] = static_cast<char>(x);
  }
  return b;
}

// Under ThreadSanitizer the relay runs several times slower: there the last profile, which has
// every fault at once, takes the relay through its paths; the regular build runs them all.
#if defined(__SANITIZE_THREAD__)
constexpr bool kEveryProfile = false;
#else
constexpr bool kEveryProfile = true;
#endif

// The relay on its own data-plane thread; the agents are kestal-agent processes.
class LossyAgents : public ::testing::Test {
protected:
  void SetUp() override {
    const char* dir = std::getenv("KESTAL_TEST_TOOLS");
    if (dir == nullptr || !std::filesystem::exists(std::string(dir) + "/kestal-agent")) {
      GTEST_SKIP() << "kestal-agent not built";
    }
    agentBin_ = std::string(dir) + "/kestal-agent";
    for (const char* id : {"agent-a", "agent-b"}) {
      pki_.Put(id, pki_.Authority().Issue(id));
    }
    cfg_.QUICListenAddr = "127.0.0.1:0";
    cfg_.MeshCACert = pki_.CA();
    cfg_.MeshCert = pki_.Cert("server");
    cfg_.MeshKey = pki_.Key("server");
    hub_ = NewHub(HubConfig{}, metrics_.get(), &log_, &family_);
    auto r = startQuicRelay(lifetime_.get_token(), cfg_, *hub_, metrics_.get(), &log_, &log_);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    relay_ = std::move(*r);
    auto addr = quic::ResolveUDP(relay_->Addr(), false);
    ASSERT_TRUE(addr.has_value());
    relayAddr_ = *addr;
  }

  // kestal-agent `args` as `id` through `link`; with `input`, standard input reads that file.
  std::unique_ptr<Process> Agent(const std::string& id, const LossyLink& link,
                                 std::vector<std::string> args, const std::string& input = "") {
    std::vector<std::string> all = {agentBin_, args.front(), "-relay",   link.Addr(),
                                    "-ca",     pki_.CA(),    "-cert",    pki_.Cert(id),
                                    "-key",    pki_.Key(id), "-timeout", "10s"};
    all.insert(all.end(), args.begin() + 1, args.end());
    if (input.empty()) {
      std::vector<std::string> rest(all.begin() + 1, all.end());
      return std::make_unique<Process>(all.front(), rest);
    }
    std::vector<std::string> shell = {"-c", "f=$1; shift; exec \"$@\" < \"$f\"", "sh", input};
    shell.insert(shell.end(), all.begin(), all.end());
    return std::make_unique<Process>("/bin/sh", shell);
  }

  size_t Identified(const std::string& id) const {
    size_t n = 0;
    for (const auto& e : log_.Named("relay_agent_identified")) {
      n += e.Text("agent_id") == id;
    }
    return n;
  }

  PKI pki_;
  config::Config cfg_;
  EventRecorder log_;
  std::unique_ptr<metrics::Metrics> metrics_ = metrics::NewWithRegistry("relay", nullptr);
  metrics::RelayMetrics family_;
  std::unique_ptr<Hub> hub_;
  std::stop_source lifetime_;
  std::unique_ptr<QuicRelay> relay_;
  asio::ip::udp::endpoint relayAddr_;
  std::string agentBin_;
};

// For each profile and direction: the target listens and echoes streams; the source sends
// datagrams of one known payload, then splices a file through FORWARD. Loss may cost datagrams,
// never their content; the file comes back byte-exact, so it reached the target intact too.
TEST_F(LossyAgents, DatagramsAndForwardEachWayOverEveryProfile) {
  const uint64_t base = TestSeed(8000);
  uint64_t caseNo = 0;
  auto profiles = ImpairedLinkProfiles();
  if (!kEveryProfile) {
    caseNo = profiles.size() - 1; // the same seeds as in the regular build
    profiles = profiles.last(1);
  }
  for (const LinkProfile& p : profiles) {
    const uint64_t seed = base + 10 * caseNo++;
    SCOPED_TRACE(fmt::format("{}; lossy link seeds {} and {} (repeat with KESTAL_TEST_SEED={})",
                             p.name, seed, seed + 1, base));
    std::map<std::string, std::unique_ptr<LossyLink>> links;
    links["agent-a"] = std::make_unique<LossyLink>(relayAddr_, seed);
    links["agent-b"] = std::make_unique<LossyLink>(relayAddr_, seed + 1);
    for (auto& [_, l] : links) {
      l->SetRules(p.rule);
    }
    for (auto [from, to] : {std::pair{"agent-a", "agent-b"}, std::pair{"agent-b", "agent-a"}}) {
      SCOPED_TRACE(fmt::format("{} to {}", from, to));
      const size_t before = Identified(to);
      auto target = Agent(to, *links[to], {"listen", "-echo", "-duration", "60s"});
      ASSERT_TRUE(WaitUntil([&] { return Identified(to) > before; }, 15s)) << target->Describe();

      const std::string text = fmt::format("{} from {} | ", p.name, from);
      auto send = Agent(from, *links[from],
                        {"send", "-to", to, "-count", std::to_string(kDatagrams), "-size",
                         std::to_string(kDatagramSize), "-rate", "2000", "-payload", text});
      ASSERT_EQ(send->Wait(30s), 0) << send->Describe();
      EXPECT_NE(send->Stdout().find(fmt::format("\"sent\":{},", kDatagrams)), std::string::npos)
          << send->Stdout();
      // The listener prints each datagram as it comes; wait for the stragglers to settle.
      auto datagramLines = [&] {
        size_t n = 0;
        for (const auto& l : target->StdoutLines()) {
          n += l.starts_with("{\"datagram\":");
        }
        return n;
      };
      size_t seen = datagramLines();
      for (int quiet = 0, i = 0; quiet < 3 && seen < kDatagrams && i < 50; ++i) {
        std::this_thread::sleep_for(100ms);
        const size_t now = datagramLines();
        quiet = now == seen ? quiet + 1 : 0;
        seen = now;
      }
      std::string payload(kDatagramSize, '\0');
      for (size_t i = 0; i < kDatagramSize; ++i) {
        payload[i] = text[i % text.size()];
      }
      const std::string want = "{\"datagram\":\"" + Base64(payload) + "\"}";
      size_t intact = 0, altered = 0;
      for (const auto& l : target->StdoutLines()) {
        if (l.starts_with("{\"datagram\":")) {
          (l == want ? intact : altered) += 1;
        }
      }
      EXPECT_EQ(altered, 0u) << "datagrams reached the target altered";
      EXPECT_LE(intact, kDatagrams) << "the target got more datagrams than were sent";
      // Each datagram crosses two links; allow a fifth less than what they let through.
      const double through = std::pow((1 - p.rule.drop) * (1 - p.rule.corrupt), 2);
      EXPECT_GE(intact, static_cast<size_t>(kDatagrams * through * 0.8))
          << "the relay dropped "
          << metrics_->QuicDatagramsDroppedTotal.Get({{"reason", "buffer_full"}})
          << " (buffer full) and "
          << metrics_->QuicDatagramsDroppedTotal.Get({{"reason", "send_backlog"}})
          << " (send backlog)";

      const std::string up = Pattern(kStreamBytes, seed + (from == std::string("agent-a") ? 2 : 3));
      const auto file = std::filesystem::path(pki_.Path(fmt::format("{}.in", from)));
      kestal::testing::WriteFile(file, up);
      auto fwd = Agent(from, *links[from], {"forward", "-to", to}, file.string());
      ASSERT_EQ(fwd->Wait(40s), 0) << fwd->Describe();
      const std::string back = fwd->Stdout();
      ASSERT_EQ(back.size(), up.size()) << fwd->Stderr();
      auto diff = std::mismatch(back.begin(), back.end(), up.begin());
      EXPECT_TRUE(diff.first == back.end())
          << "the echo came back altered from byte " << (diff.first - back.begin());
      EXPECT_TRUE(target->WaitForOutput(fmt::format("{{\"echoed\":{}}}", kStreamBytes), 10s))
          << target->Describe();
      target->Signal(SIGTERM);
      (void)target->Wait(10s);
    }
    // The profile was applied (not a clean link by accident).
    uint64_t dropped = 0, duplicated = 0, reordered = 0, corrupted = 0;
    for (auto& [_, l] : links) {
      for (auto d : {LossyLink::kToServer, LossyLink::kToClient}) {
        const auto c = l->Counters(d);
        dropped += c.dropped;
        duplicated += c.duplicated;
        reordered += c.reordered;
        corrupted += c.corrupted;
      }
    }
    EXPECT_EQ(dropped > 0, p.rule.drop > 0);
    EXPECT_EQ(duplicated > 0, p.rule.duplicate > 0);
    EXPECT_EQ(reordered > 0, p.rule.reorder > 0);
    EXPECT_EQ(corrupted > 0, p.rule.corrupt > 0);
  }
}

} // namespace
} // namespace kestal::relay
