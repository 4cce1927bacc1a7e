// Spoofed first flights against the relay binary. Real client Initials (made by the project's
// own QUIC client, exactly as an agent's first flight) are replayed from thousands of forged
// source addresses inside a network namespace owned by the test. The relay's answers leave
// through a link nobody listens on, so nobody ever completes those handshakes: each Initial the
// relay takes up stays half-open until its handshake time-out. The test reports the memory
// they pin, how the relay answered them, and checks that a real agent still gets in.
//
// Measurement only: memory pinned by N forged Initials at a given rate, then what N more add
// in each further round once the earlier ones have timed out:
//   KESTAL_BIN_DIR=build/dev KESTAL_SPOOF_MEASURE=2000 [KESTAL_SPOOF_RATE=1000]
//     [KESTAL_SPOOF_ROUNDS=2] build/dev/integration_tests
//     --gtest_filter='SpoofedInitialsTest.Measure*'
// KESTAL_SPOOF_INITIALS=N changes the count of the regular test (2,000).

#include "fixtures/process.h"
#include "fixtures/test_certs.h"
#include "quic/tls.h"
#include "quic/transport.h"
#include "unit/firewall/firewall_test_support.h"

#include <arpa/inet.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <map>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <set>
#include <span>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kestal::testing {
namespace {

namespace asio = boost::asio;
namespace fw = kestal::firewall;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using udp = asio::ip::udp;

constexpr const char* kRelayIP = "10.99.0.1";
constexpr uint16_t kRelayPort = 4433;    // the namespace is the test's own: any port is free
constexpr const char* kSink = "kspoof0"; // a veth pair whose far end takes nothing
constexpr const char* kSinkPeer = "kspoof1";
// Forged sources come from 10.200.0.0/16, which the namespace routes into the sink.
constexpr uint32_t kSpoofNet = 0x0ac80000;
constexpr size_t kMaxSources = 250 * 250; // 10.200.1.1 to 10.200.250.250

size_t envCount(const char* name, size_t def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    return def;
  }
  char* end = nullptr;
  unsigned long n = std::strtoul(v, &end, 10);
  return end != nullptr && *end == '\0' && n > 0 ? n : def;
}

// vmRSSKiB reads VmRSS of `pid` (0 when it cannot).
uint64_t vmRSSKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) {
      return std::strtoull(line.c_str() + 6, nullptr, 10);
    }
  }
  return 0;
}

double mib(uint64_t kib) {
  return static_cast<double>(kib) / 1024.0;
}

// dcidOf returns the destination connection ID of a long-header packet ("" if none).
std::string dcidOf(const uint8_t* p, size_t n) {
  if (n < 6 || (p[0] & 0x80) == 0 || n < 6u + p[5]) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(p + 6), p[5]);
}

// CaptureFirstFlights has the project's QUIC client open `n` connections towards a UDP socket
// of the test and returns the first datagram of each: n real first flights, each with its own
// connection IDs and key share. Nothing but loopback traffic inside this process.
std::vector<std::vector<uint8_t>>
CaptureFirstFlights(size_t n, const std::shared_ptr<const quic::TLSConfig>& tls) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  udp::socket cap(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const int buf = 64 << 20;
  (void)::setsockopt(cap.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof(buf));
  cap.non_blocking(true);
  auto t = std::make_shared<quic::Transport>(io.get_executor(), false, quic::QUICConfig{}, tls);
  if (auto st = t->Open(udp::endpoint(asio::ip::address_v4::loopback(), 0)); !st) {
    ADD_FAILURE() << st.error().Message();
    return {};
  }
  std::vector<std::shared_ptr<quic::Connection>> conns;
  std::set<std::string> seen;
  std::vector<std::vector<uint8_t>> flights;
  std::vector<uint8_t> rx(65536);
  auto drain = [&] {
    for (int i = 0; i < 100000; ++i) {
      udp::endpoint from;
      boost::system::error_code ec;
      size_t got = cap.receive_from(asio::buffer(rx), from, 0, ec);
      if (ec) {
        return;
      }
      // Later datagrams of a connection (its close, retransmissions) are not first flights.
      if (auto id = dcidOf(rx.data(), got); !id.empty() && seen.insert(id).second) {
        flights.emplace_back(rx.begin(), rx.begin() + static_cast<ptrdiff_t>(got));
      }
    }
  };
  for (size_t i = 0; i < n; ++i) {
    auto c = t->Connect(cap.local_endpoint());
    if (!c) {
      ADD_FAILURE() << c.error().Message();
      break;
    }
    conns.push_back(*c);
    if (i % 32 == 31) {
      io.poll();
      drain();
    }
  }
  const auto deadline = Clock::now() + 20s;
  while (flights.size() < conns.size() && Clock::now() < deadline) {
    io.run_for(2ms);
    drain();
  }
  for (auto& c : conns) {
    c->CloseWithError(0, "done");
  }
  t->Close();
  io.run_for(50ms);
  return flights;
}

// RawSender sends IPv4/UDP packets with a source address of its choosing (IP_HDRINCL). It is
// created inside the namespace and only ever reaches that namespace's addresses.
class RawSender {
public:
  RawSender() : fd_(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)) {}
  ~RawSender() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  RawSender(const RawSender&) = delete;
  RawSender& operator=(const RawSender&) = delete;
  bool Ok() const { return fd_ >= 0; }

  bool Send(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport,
            const std::vector<uint8_t>& payload) {
    pkt_.assign(sizeof(iphdr) + sizeof(udphdr) + payload.size(), 0);
    auto* ip = reinterpret_cast<iphdr*>(pkt_.data());
    ip->version = 4;
    ip->ihl = 5;
    ip->tot_len = htons(static_cast<uint16_t>(pkt_.size()));
    ip->frag_off = htons(IP_DF);
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->saddr = htonl(src);
    ip->daddr = htonl(dst); // the kernel fills in the ID and header checksum
    auto* u = reinterpret_cast<udphdr*>(pkt_.data() + sizeof(iphdr));
    u->source = htons(sport);
    u->dest = htons(dport);
    u->len = htons(static_cast<uint16_t>(sizeof(udphdr) + payload.size()));
    std::copy(payload.begin(), payload.end(), pkt_.begin() + sizeof(iphdr) + sizeof(udphdr));
    u->check = htons(udpChecksum(src, dst));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(dst);
    return ::sendto(fd_, pkt_.data(), pkt_.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof(to)) == static_cast<ssize_t>(pkt_.size());
  }

private:
  uint16_t udpChecksum(uint32_t src, uint32_t dst) const {
    const size_t len = pkt_.size() - sizeof(iphdr);
    uint64_t sum = (src >> 16) + (src & 0xffff) + (dst >> 16) + (dst & 0xffff) + IPPROTO_UDP + len;
    const uint8_t* p = pkt_.data() + sizeof(iphdr);
    for (size_t i = 0; i + 1 < len; i += 2) {
      sum += (uint32_t{p[i]} << 8) | p[i + 1];
    }
    if (len % 2 == 1) {
      sum += uint32_t{p[len - 1]} << 8;
    }
    while (sum >> 16) {
      sum = (sum & 0xffff) + (sum >> 16);
    }
    auto c = static_cast<uint16_t>(~sum);
    return c == 0 ? 0xffff : c;
  }

  int fd_;
  std::vector<uint8_t> pkt_;
};

// ReplySniffer sees every packet the relay sends into the sink (a packet socket on its near
// end) and sorts the forged sources by the first answer each got.
class ReplySniffer {
public:
  explicit ReplySniffer(const char* ifname)
      // Only a tap for every protocol sees the packets a host sends.
      : fd_(::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL))) {
    if (fd_ < 0) {
      return;
    }
    const int buf = 64 << 20;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof(buf));
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ALL);
    ll.sll_ifindex = static_cast<int>(::if_nametoindex(ifname));
    if (ll.sll_ifindex == 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&ll), sizeof(ll)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~ReplySniffer() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  ReplySniffer(const ReplySniffer&) = delete;
  ReplySniffer& operator=(const ReplySniffer&) = delete;
  bool Ok() const { return fd_ >= 0; }

  void Drain() {
    std::array<uint8_t, 65536> b;
    for (int i = 0; i < 1000000; ++i) {
      sockaddr_ll from{};
      socklen_t fromLen = sizeof(from);
      ssize_t n =
          ::recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) {
        return;
      }
      const auto* ip = reinterpret_cast<const iphdr*>(b.data());
      if (from.sll_pkttype != PACKET_OUTGOING || from.sll_protocol != htons(ETH_P_IP) ||
          n < static_cast<ssize_t>(sizeof(iphdr) + sizeof(udphdr) + 1) ||
          ip->protocol != IPPROTO_UDP) {
        continue;
      }
      ++packets_;
      bytes_ += static_cast<uint64_t>(n) - sizeof(iphdr) - sizeof(udphdr);
      const uint8_t first = b[ip->ihl * 4u + sizeof(udphdr)];
      // QUIC v1 long header types: 0 Initial, 1 0-RTT, 2 Handshake, 3 Retry.
      const bool retry = (first & 0xf0) == 0xf0;
      const uint32_t dst = ntohl(ip->daddr);
      firstAnswer_.emplace(dst, retry);
      if (!retry) {
        flight_.insert(dst);
      }
    }
  }
  // Sources whose first answer was a Retry, and sources sent a server handshake flight.
  size_t RetryFirst() const {
    return static_cast<size_t>(
        std::count_if(firstAnswer_.begin(), firstAnswer_.end(), [](auto& e) { return e.second; }));
  }
  size_t Answered() const { return firstAnswer_.size(); }
  size_t GotHandshakeFlight() const { return flight_.size(); }
  uint64_t Packets() const { return packets_; }
  uint64_t Bytes() const { return bytes_; }

private:
  int fd_;
  std::map<uint32_t, bool> firstAnswer_; // source -> first answer was a Retry
  std::set<uint32_t> flight_;            // sources sent anything but a Retry
  uint64_t packets_ = 0, bytes_ = 0;
};

// A namespace with the relay's address on loopback and the forged sources routed into a sink
// link, where the relay's answers vanish.
class SpoofBed {
public:
  SpoofBed() {
    if (!ns_.Ok()) {
      error_ = ns_.Error();
      return;
    }
    for (std::vector<std::string> cmd : {
             std::vector<std::string>{"addr", "add", std::string(kRelayIP) + "/32", "dev", "lo"},
             {"link", "add", kSink, "type", "veth", "peer", "name", kSinkPeer},
             {"addr", "add", "10.98.0.1/30", "dev", kSink},
             {"link", "set", kSink, "up"},
             {"link", "set", kSinkPeer, "up"},
             // A next hop whose address no interface has: the peer drops every frame as
             // another host's, and nothing answers (not even an ICMP error).
             {"neigh", "add", "10.98.0.2", "lladdr", "02:00:5e:00:53:01", "dev", kSink, "nud",
              "permanent"},
             {"route", "add", "10.200.0.0/16", "via", "10.98.0.2", "dev", kSink},
         }) {
      cmd.insert(cmd.begin(), {"-n", ns_.Name()});
      if (auto out = fw::testing::Run("ip", cmd); !out.Result) {
        error_ = out.Stderr;
        return;
      }
    }
    WriteFile(dir_ / "relay.state",
              "{\n  \"relay_id\": \"relay-test\",\n  \"relay_secret\": \"s3cret\"\n}");
    WriteFile(dir_ / "ca.pem", ca_.CertPem());
    issue("relay-test");
    ok_ = true;
  }

  bool Ok() const { return ok_; }
  const std::string& Error() const { return error_; }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string QUICAddr() const { return fmt::format("{}:{}", kRelayIP, kRelayPort); }

  void issue(const std::string& cn) {
    TestCert c = ca_.Issue(cn);
    WriteFile(dir_ / (cn + ".pem"), c.certPem);
    WriteFile(dir_ / (cn + ".key"), c.keyPem);
  }

  // StartRelay starts the relay inside the namespace and waits until it serves.
  std::unique_ptr<Process> StartRelay() {
    auto in = ns_.Enter();
    if (!in.Ok()) {
      ADD_FAILURE() << "cannot enter " << ns_.Name();
      return nullptr;
    }
    // Two workers as on the CI machines, whatever this host has.
    auto relay = std::make_unique<Process>(
        BinaryPath("kestal-relay"),
        std::vector<std::string>{"-insecure-http", "-listen", "127.0.0.1:0", "-quic-listen",
                                 QUICAddr(), "-quic-workers", "2", "-mesh-ca-cert", Path("ca.pem"),
                                 "-mesh-cert", Path("relay-test.pem"), "-mesh-key",
                                 Path("relay-test.key")},
        std::map<std::string, std::optional<std::string>>{
            {"KESTAL_RELAY_RELAY_STATE", Path("relay.state")}, {"NOTIFY_SOCKET", notify_.Path()}});
    if (!notify_.WaitListening(*relay, 30s)) {
      return nullptr;
    }
    return relay;
  }

  // StartAgent starts a real agent inside the namespace that connects, identifies as `cn` and
  // leaves.
  std::unique_ptr<Process> StartAgent(const std::string& cn) {
    issue(cn);
    auto in = ns_.Enter();
    return std::make_unique<Process>(
        BinaryPath("kestal-agent"),
        std::vector<std::string>{"listen", "-identify", "-duration", "1ms", "-timeout", "10s",
                                 "-relay", QUICAddr(), "-ca", Path("ca.pem"), "-cert",
                                 Path(cn + ".pem"), "-key", Path(cn + ".key")});
  }

  // Both made inside the namespace.
  std::unique_ptr<RawSender> NewSender() {
    auto in = ns_.Enter();
    return std::make_unique<RawSender>();
  }
  std::unique_ptr<ReplySniffer> NewSniffer() {
    auto in = ns_.Enter();
    return std::make_unique<ReplySniffer>(kSink);
  }

  std::shared_ptr<const quic::TLSConfig> ClientTLS(const std::string& cn) {
    issue(cn);
    auto tls =
        quic::NewClientTLSConfigFromFiles(Path("ca.pem"), Path(cn + ".pem"), Path(cn + ".key"));
    EXPECT_TRUE(tls) << (tls ? "" : tls.error().Message());
    return tls ? *tls : nullptr;
  }

private:
  fw::testing::NetNS ns_;
  TempDir dir_;
  TestCA ca_;
  NotifySocket notify_;
  bool ok_ = false;
  std::string error_;
};

// Replay sends every flight from its own forged address and port (source number `first` on)
// at `perSecond`, in bursts of ten, draining the sniffer as it goes; `midway` runs once half of
// them are out.
void Replay(RawSender& tx, ReplySniffer& rx, std::span<const std::vector<uint8_t>> flights,
            size_t perSecond, const std::function<void()>& midway = {}, size_t first = 0) {
  uint32_t relay = 0;
  ::inet_pton(AF_INET, kRelayIP, &relay);
  relay = ntohl(relay);
  const auto start = Clock::now();
  size_t failed = 0;
  for (size_t i = 0; i < flights.size(); ++i) {
    const size_t k = first + i;
    const auto src =
        kSpoofNet + static_cast<uint32_t>((k / 250 + 1) << 8) + static_cast<uint32_t>(k % 250 + 1);
    failed += tx.Send(src, static_cast<uint16_t>(20000 + k % 40000), relay, kRelayPort, flights[i])
                  ? 0
                  : 1;
    if (i % 10 == 9) {
      std::this_thread::sleep_until(start + (i + 1) * 1'000'000us / perSecond);
      rx.Drain();
    }
    if (midway && i == flights.size() / 2) {
      midway();
    }
  }
  EXPECT_EQ(failed, 0u) << "raw sends refused";
}

std::string Skip() {
  if (auto why = fw::testing::MissingPrivilegeOrTools({"ip"}); !why.empty()) {
    return why;
  }
  return "";
}

// AgentRun is one real agent's visit: it connects, identifies as `cn` and leaves.
struct AgentRun {
  std::string cn;
  std::optional<int> status;
  std::chrono::milliseconds took{};
  std::string describe;
};

// RunAgent may run on a thread of its own, so that the agent is timed while the replay goes on.
AgentRun RunAgent(SpoofBed& bed, const std::string& cn) {
  const auto start = Clock::now();
  auto agent = bed.StartAgent(cn);
  AgentRun run{cn, agent->Wait(15s), {}, {}};
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  run.describe = agent->Describe();
  return run;
}

// The agent exited 0 and the relay logged its identification.
void ExpectAgentGotIn(Process& relay, const AgentRun& run) {
  EXPECT_EQ(run.status, 0) << run.describe;
  const bool identified = WaitUntil(
      [&] {
        for (const auto& line : relay.StdoutLines()) {
          if (line.find("\"relay_agent_identified\"") != std::string::npos &&
              line.find("\"" + run.cn + "\"") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      5s);
  EXPECT_TRUE(identified) << relay.Describe();
  std::printf("agent %s connected and identified in %lld ms\n", run.cn.c_str(),
              static_cast<long long>(run.took.count()));
}

// 2,000 replayed first flights (distinct connection IDs, sources and ports), paced at 1,000/s,
// while the relay is otherwise idle; a real agent connects during the replay and after it.
TEST(SpoofedInitialsTest, RealAgentGetsInWhileForgedInitialsArePending) {
  if (auto why = Skip(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const size_t n = envCount("KESTAL_SPOOF_INITIALS", 2000);
  SpoofBed bed;
  ASSERT_TRUE(bed.Ok()) << bed.Error();
  const auto t0 = Clock::now();
  auto flights = CaptureFirstFlights(n, bed.ClientTLS("spoofer"));
  ASSERT_EQ(flights.size(), n);
  const auto captured = Clock::now();
  auto relay = bed.StartRelay();
  ASSERT_TRUE(relay);
  auto tx = bed.NewSender();
  auto rx = bed.NewSniffer();
  ASSERT_TRUE(tx->Ok() && rx->Ok()) << "raw or packet socket: " << std::strerror(errno);

  // A first agent warms the relay up (TLS state, hub, log buffers) before the baseline.
  ExpectAgentGotIn(*relay, RunAgent(bed, "probe-warm"));
  rx->Drain();
  ASSERT_EQ(rx->Answered(), 0u) << "nothing but forged sources is routed into the sink";
  const uint64_t before = vmRSSKiB(relay->Pid());

  std::future<AgentRun> during;
  const auto replayStart = Clock::now();
  Replay(*tx, *rx, flights, 1000, [&] {
    during = std::async(std::launch::async, [&] { return RunAgent(bed, "probe-during"); });
  });
  const auto replayed = Clock::now();
  ExpectAgentGotIn(*relay, during.get());

  // The half-open connections live for the handshake time-out (10 s); read the memory once
  // the relay has taken up the backlog.
  std::this_thread::sleep_for(500ms);
  rx->Drain();
  const uint64_t after = vmRSSKiB(relay->Pid());

  ExpectAgentGotIn(*relay, RunAgent(bed, "probe-after"));
  rx->Drain();

  const uint64_t pinned = after > before ? after - before : 0;
  std::printf("spoofed_initials n=%zu flight_bytes=%zu answered=%zu retry_first=%zu "
              "handshake_flights=%zu reply_packets=%llu reply_bytes=%llu\n",
              n, flights.front().size(), rx->Answered(), rx->RetryFirst(), rx->GotHandshakeFlight(),
              static_cast<unsigned long long>(rx->Packets()),
              static_cast<unsigned long long>(rx->Bytes()));
  std::printf("spoofed_initials rss_before=%.1fMiB rss_after=%.1fMiB pinned=%.1fMiB "
              "per_half_open=%.1fKiB\n",
              mib(before), mib(after), mib(pinned),
              rx->GotHandshakeFlight() > 0
                  ? static_cast<double>(pinned) / static_cast<double>(rx->GotHandshakeFlight())
                  : 0.0);
  std::printf("spoofed_initials capture=%lldms replay=%lldms\n",
              static_cast<long long>((captured - t0) / 1ms),
              static_cast<long long>((replayed - replayStart) / 1ms));
  // The replay must have reached the relay: most forged sources got some answer. Generous: the
  // handshake thread may fall behind on a loaded machine and drop part of its backlog.
  EXPECT_GE(rx->Answered(), n / 4);
  // Past the relay's threshold of half-open connections (64) every new source is asked to
  // prove its address first: nothing is made for it, so the forged ones pin nothing. The
  // per-second rate threshold may cut in earlier, never later.
  EXPECT_LE(rx->GotHandshakeFlight(), 64 + 8);
  EXPECT_GE(rx->RetryFirst(), rx->Answered() - (64 + 8));
  EXPECT_TRUE(relay->Running());
}

// Measurement only (KESTAL_SPOOF_MEASURE=N): memory pinned by N forged Initials; then, once
// their handshakes have timed out, what N more add, for KESTAL_SPOOF_ROUNDS rounds (2) (nothing
// when the first round's memory was freed and reused, only kept by the allocator).
TEST(SpoofedInitialsTest, MeasurePinnedMemory) {
  const size_t n = envCount("KESTAL_SPOOF_MEASURE", 0);
  if (n == 0) {
    GTEST_SKIP() << "set KESTAL_SPOOF_MEASURE=N to measure";
  }
  if (auto why = Skip(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const size_t rate = envCount("KESTAL_SPOOF_RATE", 1000);
  const size_t rounds = envCount("KESTAL_SPOOF_ROUNDS", 2);
  ASSERT_LE(rounds * n, kMaxSources);
  SpoofBed bed;
  ASSERT_TRUE(bed.Ok()) << bed.Error();
  auto flights = CaptureFirstFlights(rounds * n, bed.ClientTLS("spoofer"));
  ASSERT_EQ(flights.size(), rounds * n);
  auto relay = bed.StartRelay();
  ASSERT_TRUE(relay);
  auto tx = bed.NewSender();
  ASSERT_TRUE(tx->Ok());
  ExpectAgentGotIn(*relay, RunAgent(bed, "probe-warm"));
  const uint64_t before = vmRSSKiB(relay->Pid());
  std::printf("spoofed_initials n=%zu rate=%zu/s rss_before=%.1fMiB\n", n, rate, mib(before));
  uint64_t last = before;
  for (size_t round = 0; round < rounds; ++round) {
    auto rx = bed.NewSniffer();
    ASSERT_TRUE(rx->Ok());
    if (round > 0) {
      std::this_thread::sleep_for(10s); // past the first round's handshake time-out
      last = vmRSSKiB(relay->Pid());
    }
    Replay(*tx, *rx, std::span(flights).subspan(round * n, n), rate, {}, round * n);
    uint64_t peak = 0;
    for (int i = 0; i < 20; ++i) { // 2 s
      std::this_thread::sleep_for(100ms);
      peak = std::max(peak, vmRSSKiB(relay->Pid()));
    }
    rx->Drain();
    std::printf("spoofed_initials round=%zu answered=%zu retry_first=%zu handshake_flights=%zu "
                "rss_start=%.1fMiB peak=%.1fMiB growth=%.1fMiB\n",
                round + 1, rx->Answered(), rx->RetryFirst(), rx->GotHandshakeFlight(), mib(last),
                mib(peak), mib(peak > last ? peak - last : 0));
  }
  EXPECT_TRUE(relay->Running());
}

} // namespace
} // namespace kestal::testing
