// The access-control program compiled by clang, loaded into the kernel and attached to a veth
// inside a network namespace owned by the test; packets go through the kernel's BPF test
// runner.

#include "firewall/xdp_acl.h"
#include "firewall/xdp_loader.h"
#include "firewall_test_support.h"
#include "fixtures/test_certs.h"

#include <arpa/inet.h>
#include <boost/json.hpp>
#include <bpf/bpf.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <linux/bpf.h>

namespace kestal::firewall {
namespace {

using testing::CaptureLogger;
using testing::NetNS;
using xdpacl::ACLMeta;
using xdpacl::ACLRule;
namespace fs = std::filesystem;

constexpr uint8_t kTCP = 6, kUDP = 17, kICMP = 1;
constexpr int kPass = XDP_PASS, kDrop = XDP_DROP;

// Frame builds Ethernet frames byte by byte.
struct Frame {
  std::vector<uint8_t> bytes;

  static Frame Ether(uint16_t type) {
    Frame f;
    f.bytes.assign(12, 0x02);
    f.put16(type);
    return f;
  }
  // IPv4 packet with a transport header of `l4` bytes (destination port at offset 2 for TCP
  // and UDP) after `ihl` words of IP header.
  static Frame IPv4(uint8_t proto, const char* src, const char* dst, uint16_t dport, size_t l4 = 20,
                    uint8_t ihl = 5) {
    Frame f = Ether(0x0800);
    size_t ip = f.bytes.size();
    f.bytes.resize(ip + std::max<size_t>(20, ihl * 4u) + l4, 0);
    f.bytes[ip] = static_cast<uint8_t>(0x40 | (ihl & 0x0f));
    f.bytes[ip + 8] = 64;
    f.bytes[ip + 9] = proto;
    inet_pton(AF_INET, src, &f.bytes[ip + 12]);
    inet_pton(AF_INET, dst, &f.bytes[ip + 16]);
    size_t l4off = ip + std::max<size_t>(20, ihl * 4u);
    if (l4 >= 4) {
      f.bytes[l4off + 2] = static_cast<uint8_t>(dport >> 8);
      f.bytes[l4off + 3] = static_cast<uint8_t>(dport);
    }
    return f;
  }
  Frame Truncate(size_t n) const {
    Frame f = *this;
    f.bytes.resize(n);
    return f;
  }
  void put16(uint16_t v) {
    bytes.push_back(static_cast<uint8_t>(v >> 8));
    bytes.push_back(static_cast<uint8_t>(v));
  }
};

uint32_t addr(const char* text) {
  uint32_t a = 0;
  inet_pton(AF_INET, text, &a);
  return a; // network byte order
}

class XDPTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (auto why = testing::MissingPrivilegeOrTools({"clang", "ip"}); !why.empty()) {
      GTEST_SKIP() << why;
    }
    ns_.emplace();
    ASSERT_TRUE(ns_->Ok()) << ns_->Error();
    auto out = ns_->Exec({"ip", "link", "add", "kv0", "type", "veth", "peer", "name", "kv1"});
    ASSERT_TRUE(out.Result) << out.Stderr;
    ns_->Exec({"ip", "link", "set", "kv0", "up"});
    ns_->Exec({"ip", "link", "set", "kv1", "up"});
  }

  // load attaches the program to kv0 inside the namespace.
  bool load() {
    auto entered = ns_->Enter();
    if (!entered.Ok()) {
      ADD_FAILURE() << "cannot enter the test namespace";
      return false;
    }
    auto c = xdpacl::New(xdpacl::Config{"kv0"}, &log_);
    if (!c) {
      ADD_FAILURE() << c.error().Message();
      return false;
    }
    ctl_ = std::move(*c);
    return true;
  }

  int run(const Frame& f) {
    std::vector<uint8_t> out(f.bytes.size() + 256);
    LIBBPF_OPTS(bpf_test_run_opts, opts, .data_in = f.bytes.data(), .data_out = out.data(),
                .data_size_in = static_cast<uint32_t>(f.bytes.size()),
                .data_size_out = static_cast<uint32_t>(out.size()), .repeat = 1);
    int rc = bpf_prog_test_run_opts(ctl_->ProgramFD(), &opts);
    EXPECT_EQ(rc, 0) << "test run failed: " << std::strerror(errno);
    return rc == 0 ? static_cast<int>(opts.retval) : -1;
  }

  void setRule(uint32_t index, const ACLRule& rule) {
    ASSERT_EQ(bpf_map_update_elem(ctl_->RulesMapFD(), &index, &rule, BPF_ANY), 0);
  }

  ACLMeta meta() {
    ACLMeta m;
    uint32_t key = 0;
    EXPECT_EQ(bpf_map_lookup_elem(ctl_->MetaMapFD(), &key, &m), 0);
    return m;
  }

  // attachedProgramID reads the XDP program id the kernel reports for kv0 (0: none).
  uint64_t attachedProgramID() {
    auto out = ns_->Exec({"ip", "-j", "link", "show", "kv0"});
    EXPECT_TRUE(out.Result) << out.Stderr;
    auto doc = boost::json::parse(out.Stdout);
    const auto& link = doc.as_array().at(0).as_object();
    if (!link.contains("xdp")) {
      return 0;
    }
    return link.at("xdp").at("prog").at("id").to_number<uint64_t>();
  }

  struct Expect {
    const char* what;
    Frame frame;
    int want;
  };
  void check(const std::vector<Expect>& cases) {
    for (const auto& c : cases) {
      EXPECT_EQ(run(c.frame), c.want) << c.what;
    }
  }

  CaptureLogger log_;
  std::optional<NetNS> ns_;
  std::unique_ptr<xdpacl::Controller> ctl_;
};

TEST_F(XDPTest, AttachesToTheInterfaceAndDetachesOnClose) {
  ASSERT_TRUE(load());
  bpf_prog_info info{};
  uint32_t len = sizeof(info);
  ASSERT_EQ(bpf_obj_get_info_by_fd(ctl_->ProgramFD(), &info, &len), 0);
  EXPECT_EQ(attachedProgramID(), info.id);

  ACLMeta m = meta();
  EXPECT_EQ(m.HasRules, 0u);
  EXPECT_EQ(m.DefaultAction, 1u);
  EXPECT_EQ(m.RuleCount, 0u);
  ASSERT_TRUE(ctl_->updateMeta(3));
  m = meta();
  EXPECT_EQ(m.HasRules, 1u);
  EXPECT_EQ(m.DefaultAction, 0u);
  EXPECT_EQ(m.RuleCount, 3u);

  EXPECT_TRUE(ctl_->Close());
  EXPECT_EQ(attachedProgramID(), 0u);
  EXPECT_TRUE(ctl_->Close()); // a second close does nothing
}

TEST_F(XDPTest, WithoutRulesEverythingPasses) {
  ASSERT_TRUE(load());
  check({
      {"UDP", Frame::IPv4(kUDP, "192.0.2.1", "192.0.2.2", 53), kPass},
      {"TCP", Frame::IPv4(kTCP, "192.0.2.1", "192.0.2.2", 22), kPass},
      {"ICMP", Frame::IPv4(kICMP, "192.0.2.1", "192.0.2.2", 0, 8), kPass},
  });
}

TEST_F(XDPTest, UDP443Example) {
  ASSERT_TRUE(load());
  ACLRule rule;
  rule.Protocol = kUDP;
  rule.Action = 1;
  rule.PortFrom = 443;
  rule.PortTo = 443;
  setRule(0, rule);
  ASSERT_TRUE(ctl_->updateMeta(1));

  Frame udp443 = Frame::IPv4(kUDP, "198.51.100.1", "192.0.2.2", 443, 8);
  // An IHL of 15 words on a 28-byte packet runs past its end.
  Frame longIHL = Frame::IPv4(kUDP, "198.51.100.1", "192.0.2.2", 53, 8);
  longIHL.bytes[14] = 0x4f;
  Frame ipv6 = Frame::Ether(0x86DD);
  ipv6.bytes.resize(14 + 48, 0x60);
  check({
      {"UDP 443", udp443, kPass},
      {"UDP 53", Frame::IPv4(kUDP, "198.51.100.1", "192.0.2.2", 53, 8), kDrop},
      {"TCP 443 (protocol differs)", Frame::IPv4(kTCP, "198.51.100.1", "192.0.2.2", 443), kDrop},
      {"ICMP", Frame::IPv4(kICMP, "198.51.100.1", "192.0.2.2", 0, 8), kDrop},
      // Never filtered, whatever the rules.
      {"IPv6", ipv6, kPass},
      {"ARP", Frame::Ether(0x0806).Truncate(14 + 28), kPass},
      {"truncated IPv4 header", udp443.Truncate(14 + 10), kPass},
      {"header length below 20 bytes", Frame::IPv4(kUDP, "198.51.100.1", "192.0.2.2", 53, 8, 4),
       kPass},
      {"header length past the end", longIHL.Truncate(14 + 28), kPass},
      {"UDP header cut short", Frame::IPv4(kUDP, "198.51.100.1", "192.0.2.2", 53, 4), kPass},
      {"Ethernet only", Frame::Ether(0x0800), kPass},
  });
}

TEST_F(XDPTest, ProtocolZeroAndPortsOnlyForTCPAndUDP) {
  ASSERT_TRUE(load());
  // Rule 0: from 10.1.0.0/16, any protocol, ports 1000-2000, pass.
  ACLRule ranged;
  ranged.SrcAddr = addr("10.1.0.0");
  ranged.SrcMask = addr("255.255.0.0");
  ranged.Action = 1;
  ranged.PortFrom = 1000;
  ranged.PortTo = 2000;
  setRule(0, ranged);
  // Rule 1: to 192.0.2.9, any protocol, any port, pass.
  ACLRule any;
  any.DstAddr = addr("192.0.2.9");
  any.DstMask = addr("255.255.255.255");
  any.Action = 1;
  setRule(1, any);
  // Rule 2: an address with bits outside its mask never matches.
  ACLRule unmasked;
  unmasked.SrcAddr = addr("10.2.0.1");
  unmasked.SrcMask = addr("255.255.0.0");
  unmasked.Action = 1;
  setRule(2, unmasked);
  ASSERT_TRUE(ctl_->updateMeta(3));

  check({
      {"ICMP in range of addresses, ports ignored",
       Frame::IPv4(kICMP, "10.1.2.3", "192.0.2.2", 0, 8), kPass},
      {"UDP port inside", Frame::IPv4(kUDP, "10.1.2.3", "192.0.2.2", 1500, 8), kPass},
      {"TCP port at the upper bound", Frame::IPv4(kTCP, "10.1.2.3", "192.0.2.2", 2000), kPass},
      {"UDP port outside", Frame::IPv4(kUDP, "10.1.2.3", "192.0.2.2", 53, 8), kDrop},
      {"other source", Frame::IPv4(kICMP, "10.9.0.1", "192.0.2.2", 0, 8), kDrop},
      {"protocol 0 matches ICMP", Frame::IPv4(kICMP, "203.0.113.1", "192.0.2.9", 0, 8), kPass},
      {"protocol 0 matches TCP", Frame::IPv4(kTCP, "203.0.113.1", "192.0.2.9", 80), kPass},
      {"protocol 0 matches UDP", Frame::IPv4(kUDP, "203.0.113.1", "192.0.2.9", 53, 8), kPass},
      {"unmasked rule address", Frame::IPv4(kICMP, "10.2.0.1", "192.0.2.2", 0, 8), kDrop},
  });
}

TEST_F(XDPTest, FirstMatchingRuleDecides) {
  ASSERT_TRUE(load());
  ACLRule dropTCP;
  dropTCP.Protocol = kTCP;
  dropTCP.Action = 0;
  setRule(0, dropTCP);
  ACLRule passAll;
  passAll.Action = 1;
  setRule(1, passAll);
  ASSERT_TRUE(ctl_->updateMeta(2));
  check({
      {"TCP dropped by rule 0", Frame::IPv4(kTCP, "192.0.2.1", "192.0.2.2", 80), kDrop},
      {"UDP passed by rule 1", Frame::IPv4(kUDP, "192.0.2.1", "192.0.2.2", 80, 8), kPass},
  });
}

TEST_F(XDPTest, RuleCountIsClampedToTheTableSize) {
  ASSERT_TRUE(load());
  ACLRule never;
  never.Protocol = 99;
  for (uint32_t i = 0; i + 1 < xdpacl::kMaxACLRules; ++i) {
    setRule(i, never);
  }
  ACLRule passAll;
  passAll.Action = 1;
  setRule(xdpacl::kMaxACLRules - 1, passAll);
  // A count far above the table still reaches its last rule.
  ASSERT_TRUE(ctl_->updateMeta(0xFFFFFFFFu));
  EXPECT_EQ(run(Frame::IPv4(kUDP, "192.0.2.1", "192.0.2.2", 53, 8)), kPass);
  // Rules past the count are not consulted: the default (drop) decides.
  ASSERT_TRUE(ctl_->updateMeta(xdpacl::kMaxACLRules - 1));
  EXPECT_EQ(run(Frame::IPv4(kUDP, "192.0.2.1", "192.0.2.2", 53, 8)), kDrop);
}

TEST_F(XDPTest, LoaderReportsAndKeepsTheController) {
  auto entered = ns_->Enter();
  ASSERT_TRUE(entered.Ok());
  XDPLoader loader(&log_);
  loader.SetSettings(XDPConfig{"", "kv0", XDPMode::XDPModeGeneric, 0});
  ASSERT_TRUE(loader.LoadProgram("/opt/acl.o"));
  EXPECT_TRUE(loader.Loaded());
  ASSERT_NE(loader.LoadedController(), nullptr);
  EXPECT_EQ(loader.Settings().ProgramPath, "/opt/acl.o");
  auto start = log_.Find("xdp_load_program");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->Text("interface"), "kv0");
  EXPECT_EQ(start->Text("mode"), "generic");
  EXPECT_EQ(start->Text("program"), "/opt/acl.o");
  auto done = log_.Find("xdp_loaded_successfully");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Text("mode"), "generic");
  EXPECT_NE(attachedProgramID(), 0u);
}

TEST_F(XDPTest, LoaderFailures) {
  auto entered = ns_->Enter();
  ASSERT_TRUE(entered.Ok());
  {
    // No interface configured: the defaults name eth0, which this namespace lacks.
    XDPLoader loader(&log_);
    auto st = loader.LoadProgram("");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("XDP load failed: xdp acl interface lookup: "))
        << st.error().Message();
    EXPECT_EQ(loader.Settings().Interface, "eth0");
    EXPECT_EQ(loader.Settings().ProgramPath, "/var/lib/kestal/xdp_acl.o");
    EXPECT_FALSE(loader.Loaded());
    auto failed = log_.Find("xdp_load_failed");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->level, "error");
    EXPECT_EQ(failed->Text("interface"), "eth0");
  }
  {
    // No clang on the search path.
    kestal::testing::TempDir empty;
    testing::ScopedEnv path("PATH", empty.Path().string());
    XDPLoader loader(nullptr);
    loader.SetSettings(XDPConfig{"", "kv0", XDPMode::XDPModeNative, 0});
    auto st = loader.LoadProgram("");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "XDP load failed: xdp acl unavailable: clang not found");
    EXPECT_TRUE(Is(st.error(), xdpacl::ErrXDPUnavailable));
  }
  auto empty = xdpacl::New(xdpacl::Config{""}, nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "xdp acl interface is empty");
  EXPECT_EQ(attachedProgramID(), 0u);
}

TEST(XDPCompileTest, CompilesToAnELFObjectAndLeavesNoTemporaryFiles) {
  if (!testing::HaveTool("clang")) {
    GTEST_SKIP() << "clang is not installed";
  }
  kestal::testing::TempDir tmp;
  testing::ScopedEnv env("TMPDIR", tmp.Path().string());
  auto obj = xdpacl::compileObject();
  ASSERT_TRUE(obj) << obj.error().Message();
  ASSERT_GT(obj->size(), 4u);
  EXPECT_EQ(obj->substr(0, 4), "\x7f"
                               "ELF");
  EXPECT_TRUE(fs::is_empty(tmp.Path()));
}

TEST(XDPCompileTest, ClangFailureCarriesItsOutput) {
  kestal::testing::TempDir tmp;
  kestal::testing::TempDir bin;
  kestal::testing::WriteFile(bin / "clang",
                             "#!/bin/sh\necho 'fatal error: no BPF target' >&2\nexit 1\n", 0755);
  testing::ScopedEnv env("TMPDIR", tmp.Path().string());
  testing::ScopedEnv path("PATH", bin.Path().string() + ":/usr/bin:/bin");
  auto obj = xdpacl::compileObject();
  ASSERT_FALSE(obj);
  EXPECT_EQ(obj.error().Message(), "xdp acl unavailable: clang failed: fatal error: no BPF target");
  EXPECT_TRUE(Is(obj.error(), xdpacl::ErrXDPUnavailable));
  EXPECT_TRUE(fs::is_empty(tmp.Path()));
}

} // namespace
} // namespace kestal::firewall
