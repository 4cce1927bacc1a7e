// The relay binary and real agents on either side of a veth link between two network namespaces
// owned by the test: links of every common MTU (IPv4 and IPv6), a forged ICMP "packet too big"
// from the agents' side, and a restarted relay that must reset its old agents while junk
// floods it from another network.

#include "firewall/command_runner.h"
#include "fixtures/process.h"
#include "fixtures/test_certs.h"
#include "unit/firewall/firewall_test_support.h"

#include <arpa/inet.h>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <iostream>
#include <netinet/in.h>
#include <random>
#include <signal.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kestal::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace fw = kestal::firewall;
using Clock = std::chrono::steady_clock;

constexpr int kQuicPort = 4243; // the namespaces are the test's own: any port is free

double msSince(Clock::time_point t0, Clock::time_point t1 = Clock::now()) {
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

std::optional<boost::json::object> jsonObject(const std::string& line) {
  boost::system::error_code ec;
  auto v = boost::json::parse(line, ec);
  if (ec || !v.is_object()) {
    return std::nullopt;
  }
  return v.as_object();
}

// Addresses of one family on the link: the agents' network and, for the flood, a second one
// (another /24 and /64) on the same veth pair.
struct Family {
  bool v6;
  std::string relay, agent, floodRelay, floodAgent;
  int prefix;

  static Family Of(bool v6) {
    if (v6) {
      return {true, "fd21:1::1", "fd21:1::2", "fd21:2::1", "fd21:2::2", 64};
    }
    return {false, "10.21.1.1", "10.21.1.2", "10.21.2.1", "10.21.2.2", 24};
  }
  std::string HostPort(const std::string& ip, int port) const {
    return v6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
  }
};

// sockAddr builds a socket address of `ip` (either family) and `port`.
socklen_t sockAddr(const std::string& ip, int port, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof(out));
  if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    return sizeof(*a);
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&out);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
  return sizeof(*a);
}

uint16_t inetChecksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) {
    sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  }
  if (n % 2 != 0) {
    sum += static_cast<uint32_t>(p[n - 1] << 8);
  }
  while (sum >> 16 != 0) {
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<uint16_t>(~sum);
}

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// ForgePacketTooBig sends, from the calling thread's namespace, one ICMP "fragmentation needed"
// (ICMPv6 "packet too big") with next-hop MTU `mtu` to `relayIP`, quoting the headers of a
// 1433-byte UDP payload from relayIP:relayPort to agentIP:agentPort, as any host on the path
// could. Returns an error text, or empty.
std::string forgePacketTooBig(const Family& f, const std::string& relayIP, int relayPort,
                              const std::string& agentIP, int agentPort, int mtu) {
  constexpr int kQuotedPayload = 1433;
  std::vector<uint8_t> pkt;
  int fd = -1;
  if (!f.v6) {
    fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    pkt.assign(8 + 20 + 8, 0);
    pkt[0] = 3; // destination unreachable
    pkt[1] = 4; // fragmentation needed and DF set
    put16(&pkt[6], static_cast<uint32_t>(mtu));
    uint8_t* ip = &pkt[8];
    ip[0] = 0x45;
    put16(&ip[2], 20 + 8 + kQuotedPayload);
    put16(&ip[4], 0x1234);
    put16(&ip[6], 0x4000); // DF
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    ::inet_pton(AF_INET, relayIP.c_str(), &ip[12]);
    ::inet_pton(AF_INET, agentIP.c_str(), &ip[16]);
    put16(&ip[10], inetChecksum(ip, 20));
    uint8_t* udp = &pkt[28];
    put16(&udp[0], static_cast<uint32_t>(relayPort));
    put16(&udp[2], static_cast<uint32_t>(agentPort));
    put16(&udp[4], 8 + kQuotedPayload);
    put16(&pkt[2], inetChecksum(pkt.data(), pkt.size()));
  } else {
    // The kernel fills in the ICMPv6 checksum (it covers the pseudo-header).
    fd = ::socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    pkt.assign(8 + 40 + 8, 0);
    pkt[0] = 2; // packet too big
    pkt[4] = static_cast<uint8_t>(mtu >> 24);
    pkt[5] = static_cast<uint8_t>(mtu >> 16);
    pkt[6] = static_cast<uint8_t>(mtu >> 8);
    pkt[7] = static_cast<uint8_t>(mtu);
    uint8_t* ip = &pkt[8];
    ip[0] = 0x60;
    put16(&ip[4], 8 + kQuotedPayload);
    ip[6] = IPPROTO_UDP;
    ip[7] = 64;
    ::inet_pton(AF_INET6, relayIP.c_str(), &ip[8]);
    ::inet_pton(AF_INET6, agentIP.c_str(), &ip[24]);
    uint8_t* udp = &pkt[48];
    put16(&udp[0], static_cast<uint32_t>(relayPort));
    put16(&udp[2], static_cast<uint32_t>(agentPort));
    put16(&udp[4], 8 + kQuotedPayload);
  }
  if (fd < 0) {
    return "raw socket: "s + std::strerror(errno);
  }
  sockaddr_storage to{};
  socklen_t toLen = sockAddr(relayIP, 0, to);
  ssize_t n = ::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), toLen);
  std::string err = n == static_cast<ssize_t>(pkt.size()) ? "" : "sendto: "s + std::strerror(errno);
  ::close(fd);
  return err;
}

// JunkFlood sends short-header packets with random connection IDs from `from` to the relay at
// about `perSecond`, on a thread in the given namespace, until stopped (at most `limit`).
class JunkFlood {
public:
  JunkFlood(const std::string& ns, const std::string& from, const std::string& to, int port,
            int perSecond, std::chrono::milliseconds limit) {
    thread_ = std::thread([=, this] {
      fw::testing::NetNS::Entered in(ns);
      if (!in.Ok()) {
        error_ = "cannot enter " + ns;
        started_ = true;
        return;
      }
      sockaddr_storage src{}, dst{};
      socklen_t srcLen = sockAddr(from, 0, src);
      socklen_t dstLen = sockAddr(to, port, dst);
      // Several source ports, so that the junk reaches every worker of the relay (the kernel
      // spreads unknown senders by address and port).
      std::vector<int> fds;
      for (int i = 0; i < 8; ++i) {
        int fd = ::socket(src.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&src), srcLen) != 0) {
          error_ = "flood socket: "s + std::strerror(errno);
          if (fd >= 0) {
            ::close(fd);
          }
          break;
        }
        fds.push_back(fd);
      }
      started_ = true;
      std::mt19937 rng(7);
      std::array<uint8_t, 200> pkt{};
      // Evenly spread, so that a reset the relay can afford again goes to junk at once.
      const auto gap = std::chrono::nanoseconds(1'000'000'000 / std::max(1, perSecond));
      const auto start = Clock::now();
      auto next = start;
      for (uint64_t n = 0; error_.empty() && !stop_ && Clock::now() - start < limit; ++n) {
        for (auto& b : pkt) {
          b = static_cast<uint8_t>(rng());
        }
        pkt[0] = static_cast<uint8_t>(0x40 | (pkt[0] & 0x3f)); // short header, fixed bit
        const int fd = fds[n % fds.size()];
        if (::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&dst), dstLen) ==
            static_cast<ssize_t>(pkt.size())) {
          ++sent_;
        }
        // The relay's answers to the junk: stateless resets.
        while (::recv(fd, pkt.data(), pkt.size(), MSG_DONTWAIT) > 0) {
          ++answers_;
        }
        next += gap;
        std::this_thread::sleep_until(next);
      }
      elapsed_ = Clock::now() - start;
      for (int fd : fds) {
        ::close(fd);
      }
    });
    while (!started_) {
      std::this_thread::sleep_for(1ms);
    }
  }
  ~JunkFlood() { Stop(); }
  JunkFlood(const JunkFlood&) = delete;
  JunkFlood& operator=(const JunkFlood&) = delete;

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  const std::string& Error() const { return error_; }
  uint64_t Sent() const { return sent_; }
  uint64_t Answers() const { return answers_; } // packets the relay sent back

  // Packets per second over the flood's run (after Stop).
  double Rate() const {
    const double s = std::chrono::duration<double>(elapsed_).count();
    return s > 0 ? static_cast<double>(sent_) / s : 0;
  }

private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> started_{false};
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> answers_{0};
  std::string error_;
  Clock::duration elapsed_{};
};

// LinkBed is the relay's namespace and the agents' namespace joined by a veth pair of one MTU,
// the relay binary (certificate through two intermediate authorities, so that its handshake
// flight spans several packets; stored identity, no coordinator) and real agents.
class LinkBed {
public:
  LinkBed(bool v6, int mtu)
      : f_(Family::Of(v6)), relayNs_("kestal-mtu-r"), agentNs_("kestal-mtu-a") {
    if (!relayNs_.Ok() || !agentNs_.Ok()) {
      error_ = relayNs_.Ok() ? agentNs_.Error() : relayNs_.Error();
      return;
    }
    const std::string m = std::to_string(mtu);
    std::vector<std::vector<std::string>> steps = {
        {"-n", relayNs_.Name(), "link", "add", "vr", "mtu", m, "type", "veth", "peer", "name", "va",
         "mtu", m, "netns", agentNs_.Name()},
        {"-n", relayNs_.Name(), "link", "set", "vr", "up"},
        {"-n", agentNs_.Name(), "link", "set", "va", "up"},
    };
    for (auto [ns, dev, a, b] : {std::tuple{&relayNs_, "vr", f_.relay, f_.floodRelay},
                                 std::tuple{&agentNs_, "va", f_.agent, f_.floodAgent}}) {
      for (const std::string& ip : {a, b}) {
        std::vector<std::string> add = {
            "-n", ns->Name(), "addr", "add", ip + "/" + std::to_string(f_.prefix), "dev", dev};
        if (f_.v6) {
          add.push_back("nodad");
        }
        steps.push_back(add);
      }
    }
    for (const auto& s : steps) {
      fw::CommandOutput out = fw::testing::Run("ip", s);
      if (!out.Result) {
        error_ = "ip " + fmt::format("{}", fmt::join(s, " ")) + ": " + out.Stderr;
        return;
      }
    }

    WriteFile(dir_ / "ca.pem", ca_.CertPem());
    auto mid = ca_.Intermediate("Kestal Test Intermediate 1");
    auto low = mid->Intermediate("Kestal Test Intermediate 2");
    TestCert relay = low->Issue("relay-mtu");
    WriteFile(dir_ / "relay.pem", relay.certPem + low->CertPem() + mid->CertPem());
    WriteFile(dir_ / "relay.key", relay.keyPem);
    for (const char* who : {"agent-a", "agent-b", "agent-c", "agent-v"}) {
      TestCert c = ca_.Issue(who);
      WriteFile(dir_ / (std::string(who) + ".pem"), c.certPem);
      WriteFile(dir_ / (std::string(who) + ".key"), c.keyPem);
    }
    WriteFile(dir_ / "relay.state",
              "{\n  \"relay_id\": \"relay-mtu\",\n  \"relay_secret\": \"mtu-secret\"\n}\n");
    ok_ = true;
  }

  bool Ok() const { return ok_; }
  const std::string& Error() const { return error_; }
  const Family& Fam() const { return f_; }
  const fw::testing::NetNS& RelayNs() const { return relayNs_; }
  const fw::testing::NetNS& AgentNs() const { return agentNs_; }
  std::string RelayAddr() const { return f_.HostPort(f_.relay, kQuicPort); }
  const TempDir& Dir() const { return dir_; }

  // StartRelay starts the relay in its namespace and waits until it listens.
  std::unique_ptr<Process> StartRelay() {
    std::vector<std::string> args = {"netns",
                                     "exec",
                                     relayNs_.Name(),
                                     BinaryPath("kestal-relay").string(),
                                     "-insecure-http",
                                     "-listen",
                                     "127.0.0.1:0",
                                     "-quic-listen",
                                     RelayAddr(),
                                     "-quic-workers",
                                     "2",
                                     "-mesh-ca-cert",
                                     (dir_ / "ca.pem").string(),
                                     "-mesh-cert",
                                     (dir_ / "relay.pem").string(),
                                     "-mesh-key",
                                     (dir_ / "relay.key").string(),
                                     "-relay-state",
                                     (dir_ / "relay.state").string()};
    auto relay = std::make_unique<Process>(
        *fw::LookPath("ip"), args,
        std::map<std::string, std::optional<std::string>>{{"NOTIFY_SOCKET", notify_.Path()}});
    auto listening = notify_.WaitListening(*relay, 20s);
    EXPECT_TRUE(listening.has_value());
    if (listening) {
      EXPECT_EQ((*listening)["quic"], RelayAddr());
    }
    return relay;
  }

  // Agent runs kestal-agent as `who` in the agents' namespace; with `input`, its standard
  // input is that file.
  std::unique_ptr<Process> Agent(const std::string& who, const std::vector<std::string>& args,
                                 const std::string& input = "") {
    std::vector<std::string> all = {"netns", "exec", agentNs_.Name()};
    if (!input.empty()) {
      all.insert(all.end(), {"sh", "-c", "exec \"$0\" \"$@\" < \"$KESTAL_AGENT_INPUT\""});
    }
    all.push_back(BinaryPath("kestal-agent").string());
    all.push_back(args.front());
    all.insert(all.end(), {"-relay", RelayAddr(), "-ca", (dir_ / "ca.pem").string(), "-cert",
                           (dir_ / (who + ".pem")).string(), "-key",
                           (dir_ / (who + ".key")).string(), "-timeout", "5s"});
    all.insert(all.end(), args.begin() + 1, args.end());
    std::map<std::string, std::optional<std::string>> env;
    if (!input.empty()) {
      env["KESTAL_AGENT_INPUT"] = input;
    }
    return std::make_unique<Process>(*fw::LookPath("ip"), all, env);
  }

  // IdentifiedPeer waits until the relay logged `who`'s IDENTIFY (the n-th one, counting from
  // 1) and returns the agent's address as the relay saw it ("" on time-out).
  static std::string IdentifiedPeer(Process& relay, const std::string& who, int nth = 1,
                                    std::chrono::milliseconds limit = 10s) {
    std::string peer;
    WaitUntil(
        [&] {
          int seen = 0;
          for (const auto& line : relay.StdoutLines()) {
            auto o = jsonObject(line);
            if (o && o->if_contains("msg") && o->at("msg") == "relay_agent_identified" &&
                o->if_contains("agent_id") && o->at("agent_id").as_string() == who &&
                ++seen == nth) {
              peer = std::string(o->at("peer_addr").as_string());
              return true;
            }
          }
          return false;
        },
        limit);
    return peer;
  }

  // RouteMTU is the path MTU the relay's namespace has cached for `ip` (0: none).
  int RouteMTU(const std::string& ip) const {
    std::vector<std::string> args = {"-n", relayNs_.Name()};
    if (f_.v6) {
      args.push_back("-6");
    }
    args.insert(args.end(), {"route", "get", ip});
    fw::CommandOutput out = fw::testing::Run("ip", args);
    auto at = out.Stdout.find(" mtu ");
    return at == std::string::npos ? 0 : std::atoi(out.Stdout.c_str() + at + 5);
  }

private:
  Family f_;
  fw::testing::NetNS relayNs_;
  fw::testing::NetNS agentNs_;
  TempDir dir_;
  TestCA ca_;
  NotifySocket notify_;
  bool ok_ = false;
  std::string error_;
};

std::string whyNoBed() {
  return fw::testing::MissingPrivilegeOrTools({"ip", "sh"});
}

// What one round of traffic over the link achieved.
struct Traffic {
  double handshakeMs = -1;
  size_t streamBack = 0; // bytes of the 1 MiB that came back from the echoing agent
  bool streamExact = false;
  double streamMs = 0;
  size_t maxDatagram = 0; // payload bytes of the largest datagram the sender could send
  int bigSent = 0, bigGot = 0, smallSent = 0, smallGot = 0;
};

std::ostream& operator<<(std::ostream& o, const Traffic& t) {
  return o << fmt::format("handshake {:.1f} ms; stream {} of {} bytes back{} in {:.0f} ms; "
                          "datagrams of {} bytes {}/{}, of 1100 bytes {}/{}",
                          t.handshakeMs, t.streamBack, 1 << 20, t.streamExact ? " (exact)" : "",
                          t.streamMs, t.maxDatagram, t.bigGot, t.bigSent, t.smallGot, t.smallSent);
}

// RunTraffic checks the handshake (with the relay's chain), a 1 MiB FORWARD through an echoing
// agent, and bursts of 200 datagrams at the sender's largest size and of 1100 bytes. Each part
// has its own bound, so that a broken path costs at most about 35 s.
Traffic runTraffic(LinkBed& bed, Process& relay) {
  Traffic t;
  const auto nsTag = bed.Fam().v6 ? "IPv6" : "IPv4";
  SCOPED_TRACE(nsTag);

  auto ping = bed.Agent("agent-a", {"ping"});
  EXPECT_EQ(ping->Wait(10s), 0) << ping->Stderr();
  for (const auto& line : ping->StdoutLines()) {
    if (auto o = jsonObject(line); o && o->if_contains("handshake_ms")) {
      t.handshakeMs = o->at("handshake_ms").to_number<double>();
      EXPECT_EQ(o->at("relay_issuer"), "Kestal Test Intermediate 2");
    }
  }
  EXPECT_GE(t.handshakeMs, 0) << ping->Stdout();

  // The FORWARD: agent-b echoes whatever reaches it, so the bytes cross the link four times.
  auto echo = bed.Agent("agent-b", {"listen", "-echo", "-duration", "40s"});
  EXPECT_FALSE(LinkBed::IdentifiedPeer(relay, "agent-b").empty()) << relay.Describe();
  std::string data(1 << 20, '\0');
  std::mt19937 rng(21);
  for (char& ch : data) {
    ch = static_cast<char>(rng());
  }
  const auto input = bed.Dir() / "forward.in";
  WriteFile(input, data);
  const auto fwdStart = Clock::now();
  auto fwd = bed.Agent("agent-a", {"forward", "-to", "agent-b"}, input.string());
  auto fwdStatus = fwd->Wait(15s);
  t.streamMs = msSince(fwdStart);
  const std::string back = fwd->Stdout();
  t.streamBack = back.size();
  t.streamExact = back == data;
  EXPECT_EQ(fwdStatus, 0) << "forward: " << fwd->Stderr() << "\n" << relay.Describe();
  EXPECT_TRUE(t.streamExact) << t.streamBack << " bytes came back";
  EXPECT_TRUE(WaitUntil(
      [&] { return echo->Stdout().find("{\"echoed\":1048576}") != std::string::npos; }, 2s))
      << echo->Stdout();
  echo->Signal(SIGTERM);
  (void)echo->Wait(5s);

  // The datagram bursts, paced at 1000 per second: nothing on the link drops them, so every
  // one must arrive.
  auto sink = bed.Agent("agent-c", {"listen", "-count", "400", "-duration", "20s"});
  EXPECT_FALSE(LinkBed::IdentifiedPeer(relay, "agent-c").empty()) << relay.Describe();
  // A relay that learns the path's size itself has done so towards the sink once the sizes the
  // path refuses have timed out (three probe time-outs each, a few of them on the smallest
  // links); the sender's largest datagram is then no larger than what the relay can pass on.
  std::this_thread::sleep_for(1500ms);
  for (auto [size, sent] : {std::pair{"max"s, &t.bigSent}, std::pair{"1100"s, &t.smallSent}}) {
    auto send = bed.Agent(
        "agent-a", {"send", "-to", "agent-c", "-count", "200", "-size", size, "-rate", "1000"});
    EXPECT_EQ(send->Wait(10s), 0) << send->Stderr();
    for (const auto& line : send->StdoutLines()) {
      if (auto o = jsonObject(line); o && o->if_contains("sent")) {
        *sent = static_cast<int>(o->at("sent").to_number<int64_t>());
        if (size == "max") {
          t.maxDatagram = static_cast<size_t>(o->at("bytes").to_number<int64_t>()) -
                          (6 + std::string("agent-c").size());
        }
      }
    }
  }
  auto tally = [&] {
    t.bigGot = t.smallGot = 0;
    for (const auto& line : sink->StdoutLines()) {
      auto o = jsonObject(line);
      if (!o || !o->if_contains("datagram")) {
        continue;
      }
      const size_t b64 = o->at("datagram").as_string().size();
      if (b64 == (1100 + 2) / 3 * 4) {
        ++t.smallGot;
      } else if (b64 == (t.maxDatagram + 2) / 3 * 4) {
        ++t.bigGot;
      }
    }
    return t.bigGot + t.smallGot == 400;
  };
  EXPECT_TRUE(WaitUntil(tally, 3s));
  EXPECT_EQ(t.bigSent, 200);
  EXPECT_EQ(t.smallSent, 200);
  EXPECT_EQ(t.bigGot, 200);
  EXPECT_EQ(t.smallGot, 200);
  (void)sink->Wait(1s);
  sink->Signal(SIGTERM);
  (void)sink->Wait(5s);
  return t;
}

struct LinkCase {
  int mtu;
  bool v6;
};

void PrintTo(const LinkCase& c, std::ostream* os) {
  *os << "MTU " << c.mtu << (c.v6 ? " IPv6" : " IPv4");
}

std::string caseName(const ::testing::TestParamInfo<LinkCase>& i) {
  return fmt::format("Mtu{}{}", i.param.mtu, i.param.v6 ? "IPv6" : "IPv4");
}

class PathMtuTest : public ::testing::TestWithParam<LinkCase> {};

// Whatever the link's MTU, a handshake with a chain, a 1 MiB stream both ways and datagram
// bursts get through: the relay's packets are sized for the common 1500-byte links.
TEST_P(PathMtuTest, HandshakeStreamAndDatagramsComplete) {
  if (auto why = whyNoBed(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  LinkBed bed(GetParam().v6, GetParam().mtu);
  if (!bed.Ok()) {
    GTEST_SKIP() << "cannot build the namespaces: " << bed.Error();
  }
  auto relay = bed.StartRelay();
  ASSERT_TRUE(relay->Running());
  const auto start = Clock::now();
  Traffic t = runTraffic(bed, *relay);
  std::cout << fmt::format("[ mtu {} {} ] ", GetParam().mtu, GetParam().v6 ? "IPv6" : "IPv4") << t
            << fmt::format(" ({:.1f} s)", msSince(start) / 1000) << std::endl;
  EXPECT_TRUE(relay->Running());
}

INSTANTIATE_TEST_SUITE_P(Links, PathMtuTest,
                         ::testing::Values(LinkCase{1500, false}, LinkCase{1460, false},
                                           LinkCase{1420, false}, LinkCase{1280, false},
                                           LinkCase{1500, true}, LinkCase{1460, true},
                                           LinkCase{1420, true}, LinkCase{1280, true}),
                         caseName);

class ForgedIcmpTest : public ::testing::TestWithParam<bool> {};

// One ICMP "fragmentation needed, MTU 1280" (ICMPv6 "packet too big") that any host could send,
// quoting a relay-to-agent packet, must not silence the agents behind that address on a link
// that carries 1500 bytes.
TEST_P(ForgedIcmpTest, AgentsStillGetEverything) {
  if (auto why = whyNoBed(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  LinkBed bed(GetParam(), 1500);
  if (!bed.Ok()) {
    GTEST_SKIP() << "cannot build the namespaces: " << bed.Error();
  }
  const Family& f = bed.Fam();
  auto relay = bed.StartRelay();
  ASSERT_TRUE(relay->Running());
  // An agent connection gives the forged packet a real relay-to-agent flow to quote.
  // It has an identity of its own: the traffic below must not race the relay's notice that it
  // went away (a FORWARD to a name still bound to the stopped agent would go nowhere).
  auto victim = bed.Agent("agent-v", {"listen", "-duration", "30s"});
  const std::string peer = LinkBed::IdentifiedPeer(*relay, "agent-v");
  ASSERT_FALSE(peer.empty()) << relay->Describe();
  const int agentPort = PortOf(peer);
  ASSERT_GT(agentPort, 0) << peer;
  ASSERT_EQ(bed.RouteMTU(f.agent), 0) << "a path MTU is cached before the forgery";
  {
    auto in = bed.AgentNs().Enter();
    ASSERT_TRUE(in.Ok());
    ASSERT_EQ(forgePacketTooBig(f, f.relay, kQuicPort, f.agent, agentPort, 1280), "");
  }
  // The kernel took it: the relay's namespace now believes the path carries 1280 bytes.
  ASSERT_TRUE(WaitUntil([&] { return bed.RouteMTU(f.agent) == 1280; }, 2s))
      << "the forged packet was not accepted; route MTU " << bed.RouteMTU(f.agent);
  victim->Signal(SIGTERM);
  (void)victim->Wait(5s);

  const auto start = Clock::now();
  Traffic t = runTraffic(bed, *relay);
  std::cout << fmt::format("[ forged ICMP {} ] ", f.v6 ? "IPv6" : "IPv4") << t
            << fmt::format(" ({:.1f} s)", msSince(start) / 1000) << std::endl;
  EXPECT_TRUE(relay->Running());
}

INSTANTIATE_TEST_SUITE_P(Families, ForgedIcmpTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "IPv6" : "IPv4";
                         });

class ResetFloodTest : public ::testing::TestWithParam<bool> {};

// ResetLatency restarts the relay under a connected agent and returns how long the agent took
// to learn (by stateless reset) that its connection is gone, counted from its first chance: the
// agent is stopped while the relay restarts and resumes `settle` after the new relay listens,
// so that its next packets find the new relay in whatever state the traffic around it has put
// it in. Nothing when the agent had not learned it within `limit`.
std::optional<double> resetLatency(LinkBed& bed, std::unique_ptr<Process>& relay,
                                   const std::string& who, std::chrono::milliseconds settle,
                                   std::chrono::milliseconds limit, std::string& detail) {
  // A datagram to itself every 200 ms (bounded: 30 s at most), next to the transport's own
  // probes: few packets, each a chance to be answered.
  auto agent = bed.Agent(who, {"send", "-to", who, "-count", "150", "-rate", "5", "-failure-time"});
  if (LinkBed::IdentifiedPeer(*relay, who).empty()) {
    detail = "agent did not identify: " + relay->Describe();
    return std::nullopt;
  }
  std::this_thread::sleep_for(200ms);
  agent->Signal(SIGSTOP);
  relay->Signal(SIGKILL);
  (void)relay->Wait(5s);
  relay = bed.StartRelay();
  std::this_thread::sleep_for(settle);
  const auto resumed = Clock::now();
  agent->Signal(SIGCONT);
  std::optional<int> status = agent->Wait(limit);
  const auto ended = Clock::now();
  detail = status ? agent->Stderr() : "agent still connected"s;
  while (!detail.empty() && detail.back() == '\n') {
    detail.pop_back();
  }
  if (!status) {
    agent->Signal(SIGTERM);
    (void)agent->Wait(5s);
    return std::nullopt;
  }
  EXPECT_EQ(*status, 1);
  EXPECT_NE(agent->Stderr().find("connection reset by peer (stateless reset)"), std::string::npos)
      << agent->Stderr();
  // The agent's own reading of the clock when it saw the reset (steady_clock is the system's
  // monotonic clock in both processes); its exit comes later.
  detail += fmt::format("; its process ended {:.0f} ms after it resumed", msSince(resumed, ended));
  for (const auto& line : agent->StdoutLines()) {
    if (auto o = jsonObject(line); o && o->if_contains("monotonic_ms")) {
      return o->at("monotonic_ms").to_number<double>() -
             std::chrono::duration<double, std::milli>(resumed.time_since_epoch()).count();
    }
  }
  ADD_FAILURE() << "the agent printed no failure time: " << agent->Stdout();
  return msSince(resumed, ended);
}

// A relay that lost its connections (restart) tells each agent at its next packet by
// stateless reset, even while junk from another network asks for thousands of resets a
// second. A fresh relay's reset budget is full, so the agent comes back only once the junk has
// had time to spend it. The quiet restart first shows that the bed itself works (the reset
// tokens survive the restart); the bound is loose, as timing belongs to the benchmarks.
TEST_P(ResetFloodTest, RestartedRelayResetsItsAgentDespiteJunk) {
  if (auto why = whyNoBed(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  LinkBed bed(GetParam(), 1500);
  if (!bed.Ok()) {
    GTEST_SKIP() << "cannot build the namespaces: " << bed.Error();
  }
  const Family& f = bed.Fam();
  auto relay = bed.StartRelay();
  ASSERT_TRUE(relay->Running());

  std::string detail;
  auto quiet = resetLatency(bed, relay, "agent-a", 300ms, 3s, detail);
  ASSERT_TRUE(quiet.has_value()) << "no reset without a flood: " << detail;
  std::cout << fmt::format("[ reset {} quiet ] {:.1f} ms after the agent resumed ({})",
                           f.v6 ? "IPv6" : "IPv4", *quiet, detail)
            << std::endl;

  // 5,000 junk packets a second from another /24 (/64) on the agents' side.
  JunkFlood flood(bed.AgentNs().Name(), f.floodAgent, f.relay, kQuicPort, 5000, 20s);
  ASSERT_EQ(flood.Error(), "");
  std::this_thread::sleep_for(500ms);
  auto flooded = resetLatency(bed, relay, "agent-b", 300ms, 3s, detail);
  flood.Stop();
  std::cout << fmt::format("[ reset {} flood ] {} ({}; {} junk packets at {:.0f}/s, {} answered)",
                           f.v6 ? "IPv6" : "IPv4",
                           flooded ? fmt::format("{:.1f} ms after the agent resumed", *flooded)
                                   : "no reset within 3 s"s,
                           detail, flood.Sent(), flood.Rate(), flood.Answers())
            << std::endl;
  // The latency itself is a figure for the bench; here only that the reset came at all while
  // junk poured in.
  ASSERT_TRUE(flooded.has_value()) << "no reset within 3 s under the flood: " << detail;
  EXPECT_GT(flood.Sent(), 0u);
  EXPECT_TRUE(relay->Running());
}

INSTANTIATE_TEST_SUITE_P(Families, ResetFloodTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "IPv6" : "IPv4";
                         });

} // namespace
} // namespace kestal::testing
