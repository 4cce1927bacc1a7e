// nft against a real kernel, inside a network namespace owned by each test.

#include "firewall/nftables_executor.h"
#include "firewall_test_support.h"

#include <arpa/inet.h>
#include <boost/json.hpp>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestal::firewall {
namespace {

using namespace std::chrono_literals;
using testing::CaptureLogger;
using testing::NetNS;

constexpr uint16_t kQUICPort = 4243;

// UdpSocket is one datagram socket, created in the network namespace of the calling thread.
class UdpSocket {
public:
  UdpSocket(int family, const std::string& ip, uint16_t port)
      : family_(family), fd_(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage sa = Addr(family, ip, port);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~UdpSocket() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  bool Ok() const { return ok_; }

  bool SendTo(const std::string& ip, uint16_t port, const std::string& payload) const {
    sockaddr_storage sa = Addr(family_, ip, port);
    return ::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&sa),
                    sizeof sa) == static_cast<ssize_t>(payload.size());
  }

  // Receive waits up to `wait` for one datagram and returns its payload and source address.
  std::optional<std::pair<std::string, std::string>> Receive(std::chrono::milliseconds wait) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) {
      return std::nullopt;
    }
    char buf[512];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      return std::nullopt;
    }
    char text[INET6_ADDRSTRLEN] = {0};
    const void* raw =
        from.ss_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&from)->sin_addr)
            : &reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr;
    ::inet_ntop(from.ss_family, raw, text, sizeof text);
    return std::pair{std::string(buf, static_cast<size_t>(n)), std::string(text)};
  }

  static sockaddr_storage Addr(int family, const std::string& ip, uint16_t port) {
    sockaddr_storage sa{};
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&sa);
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      ::inet_pton(AF_INET, ip.c_str(), &in->sin_addr);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      ::inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr);
    }
    return sa;
  }

private:
  int family_;
  int fd_;
  bool ok_ = false;
};

class NftablesNetnsTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (auto why = testing::MissingPrivilegeOrTools({"nft", "ip"}); !why.empty()) {
      GTEST_SKIP() << why;
    }
    ns_.emplace();
    ASSERT_TRUE(ns_->Ok()) << ns_->Error();
  }

  // apply runs the executor inside the namespace, as the relay would on its host.
  Status apply(const NftablesConfig& config) {
    auto entered = ns_->Enter();
    if (!entered.Ok()) {
      return Fail("cannot enter the test namespace");
    }
    NftablesExecutor exec(&log_, 10s, std::make_unique<RealCommandRunner>());
    return exec.ApplyRuleset({}, config);
  }

  NftablesConfig baseTable() {
    NftablesExecutor exec(nullptr, 10s, std::make_unique<RealCommandRunner>());
    return exec.BuildBaseTable("kestal", "inet", kQUICPort);
  }

  boost::json::array listTable() {
    CommandOutput out = ns_->Exec({"nft", "-j", "list", "table", "inet", "kestal"});
    EXPECT_TRUE(out.Result) << out.Stderr;
    if (!out.Result) {
      return {};
    }
    return boost::json::parse(out.Stdout).at("nftables").as_array();
  }

  std::vector<std::string> setElements(const std::string& set) {
    std::vector<std::string> out;
    for (const auto& item : listTable()) {
      const auto& obj = item.as_object();
      if (!obj.contains("set") || obj.at("set").at("name").as_string() != set) {
        continue;
      }
      const auto& s = obj.at("set").as_object();
      if (!s.contains("elem")) {
        continue;
      }
      for (const auto& e : s.at("elem").as_array()) {
        // Elements with a timeout are objects {"elem": {"val": ..., "timeout": ...}}.
        if (e.is_string()) {
          out.emplace_back(e.as_string());
        } else {
          out.emplace_back(e.at("elem").at("val").as_string());
        }
      }
    }
    return out;
  }

  CaptureLogger log_;
  std::optional<NetNS> ns_;
};

TEST_F(NftablesNetnsTest, BaseTableInstallsBothSetsAndThreeChains) {
  ASSERT_TRUE(apply(baseTable())) << "apply";
  EXPECT_TRUE(log_.Find("nftables_ruleset_applied"));

  std::map<std::string, boost::json::object> sets, chains;
  size_t checkRules = 0;
  for (const auto& item : listTable()) {
    const auto& obj = item.as_object();
    if (obj.contains("set")) {
      sets[std::string(obj.at("set").at("name").as_string())] = obj.at("set").as_object();
    } else if (obj.contains("chain")) {
      chains[std::string(obj.at("chain").at("name").as_string())] = obj.at("chain").as_object();
    } else if (obj.contains("rule") && obj.at("rule").at("chain").as_string() == "f2b_check") {
      ++checkRules;
    }
  }
  ASSERT_EQ(sets.size(), 2u);
  for (const auto& [name, type] :
       {std::pair{"f2b_bans", "ipv4_addr"}, {"f2b_bans6", "ipv6_addr"}}) {
    ASSERT_TRUE(sets.contains(name)) << name;
    const auto& s = sets[name];
    EXPECT_EQ(s.at("type").as_string(), type);
    EXPECT_EQ(boost::json::serialize(s.at("flags")), R"(["timeout"])");
    EXPECT_EQ(s.at("timeout").to_number<int64_t>(), 86400);
    EXPECT_EQ(s.at("size").to_number<int64_t>(), 1000000);
  }
  ASSERT_EQ(chains.size(), 3u);
  struct Want {
    const char* name;
    const char* hook;
    int prio;
  };
  for (const Want& w : {Want{"f2b_check", "input", -50}, Want{"policy_input", "input", 0},
                        Want{"policy_output", "output", 0}}) {
    ASSERT_TRUE(chains.contains(w.name)) << w.name;
    const auto& c = chains[w.name];
    EXPECT_EQ(c.at("type").as_string(), "filter");
    EXPECT_EQ(c.at("hook").as_string(), w.hook);
    EXPECT_EQ(c.at("prio").to_number<int>(), w.prio);
    EXPECT_EQ(c.at("policy").as_string(), "accept");
  }
  EXPECT_EQ(checkRules, 6u);
}

// On the namespace's loopback: a banned source's datagrams to the QUIC port are dropped while
// the same source still reaches another UDP port and another source reaches the QUIC port.
TEST_F(NftablesNetnsTest, BannedSourcesCannotReachTheQUICPort) {
  ASSERT_TRUE(apply(baseTable()));
  struct Case {
    int family;
    const char* set;
    const char* banned;
    const char* allowed;
    const char* local;
  };
  const Case cases[] = {
      {AF_INET, "f2b_bans", "192.0.2.7", "192.0.2.8", "127.0.0.1"},
      {AF_INET6, "f2b_bans6", "2001:db8::7", "2001:db8::8", "::1"},
  };
  constexpr uint16_t kOtherPort = kQUICPort + 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.banned);
    for (const char* a : {c.banned, c.allowed}) {
      std::vector<std::string> add = {"ip", "addr", "add", a, "dev", "lo"};
      if (c.family == AF_INET6) {
        add.emplace_back("nodad"); // usable at once, not tentative
      }
      CommandOutput out = ns_->Exec(add);
      ASSERT_TRUE(out.Result) << out.Stderr;
    }
    CommandOutput ban =
        ns_->Exec({"nft", fmt::format("add element inet kestal {} {{ {} }}", c.set, c.banned)});
    ASSERT_TRUE(ban.Result) << ban.Stderr;

    auto entered = ns_->Enter();
    ASSERT_TRUE(entered.Ok());
    UdpSocket quic(c.family, c.local, kQUICPort), other(c.family, c.local, kOtherPort);
    UdpSocket banned(c.family, c.banned, 0), allowed(c.family, c.allowed, 0);
    ASSERT_TRUE(quic.Ok() && other.Ok() && banned.Ok() && allowed.Ok()) << std::strerror(errno);

    // Loopback hands each datagram to the receiving side in order, from the sending thread:
    // once the later two have arrived, the first would have too.
    ASSERT_TRUE(banned.SendTo(c.local, kQUICPort, "from banned"));
    ASSERT_TRUE(banned.SendTo(c.local, kOtherPort, "from banned"));
    ASSERT_TRUE(allowed.SendTo(c.local, kQUICPort, "from allowed"));

    auto control = other.Receive(5s);
    ASSERT_TRUE(control) << "the banned source cannot send at all";
    EXPECT_EQ(control->second, c.banned);
    auto got = quic.Receive(5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (std::pair<std::string, std::string>{"from allowed", c.allowed}));
    EXPECT_FALSE(quic.Receive(0ms)) << "a banned datagram reached the QUIC port";
  }
}

TEST_F(NftablesNetnsTest, ReapplyingReplacesTheTableAndEmptiesTheSets) {
  ASSERT_TRUE(apply(baseTable()));
  ASSERT_TRUE(
      ns_->Exec({"nft", "add element inet kestal f2b_bans { 192.0.2.7 timeout 600s }"}).Result);
  ASSERT_TRUE(ns_->Exec({"nft", "add element inet kestal f2b_bans6 { 2001:db8::7 }"}).Result);
  ASSERT_EQ(setElements("f2b_bans"), std::vector<std::string>{"192.0.2.7"});
  ASSERT_EQ(setElements("f2b_bans6"), std::vector<std::string>{"2001:db8::7"});

  ASSERT_TRUE(apply(baseTable()));
  EXPECT_TRUE(setElements("f2b_bans").empty());
  EXPECT_TRUE(setElements("f2b_bans6").empty());
}

TEST_F(NftablesNetnsTest, BrokenRulesetFailsTheDryRunAndLeavesTheTable) {
  ASSERT_TRUE(apply(baseTable()));
  ASSERT_TRUE(ns_->Exec({"nft", "add element inet kestal f2b_bans { 192.0.2.8 }"}).Result);

  NftablesConfig broken = baseTable();
  broken.Chains[1].Rules.push_back("tcp dport 22 definitely-not-a-verdict");
  auto st = apply(broken);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("dry-run validation failed: "))
      << st.error().Message();
  EXPECT_NE(st.error().Message().find("exit status 1"), std::string::npos);
  EXPECT_FALSE(IsNftablesUnavailableError(st.error())) << st.error().Message();
  EXPECT_TRUE(log_.Find("nftables_dry_run_failed"));

  EXPECT_EQ(setElements("f2b_bans"), std::vector<std::string>{"192.0.2.8"});
}

} // namespace
} // namespace kestal::firewall
