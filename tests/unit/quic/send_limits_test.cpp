#include "quic/send_limits.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>

namespace kestal::quic {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

sockaddr_storage Addr(const std::string& ip, uint16_t port = 4433) {
  sockaddr_storage ss{};
  if (ip.find(':') == std::string::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &in->sin_addr);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr);
  }
  return ss;
}

const sockaddr* SA(const sockaddr_storage& ss) {
  return reinterpret_cast<const sockaddr*>(&ss);
}

TEST(SourcePrefix, GroupsByNetwork) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.254", true},
      {"192.0.2.1", "192.0.3.1", false},
      {"192.0.2.1", "::ffff:192.0.2.77", true}, // mapped into a dual-stack socket
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"0.0.0.0", "::", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    const auto a = Addr(c.a);
    const auto b = Addr(c.b);
    EXPECT_EQ(SourcePrefix::Of(SA(a)) == SourcePrefix::Of(SA(b)), c.same);
  }
}

TEST(ResetRation, OnePrefixCannotTakeEveryonesResets) {
  ResetRation r(12345);
  const auto t0 = Clock::now();
  const auto flood = Addr("203.0.113.9");
  int allowed = 0;
  for (int i = 0; i < 1000; ++i) {
    allowed += r.Allow(SA(flood), t0) ? 1 : 0;
  }
  EXPECT_EQ(allowed, static_cast<int>(ResetRation::kPrefixPerSecond));
  // Others, each in a prefix of its own, share what is left of the relay-wide bucket.
  int others = 0;
  for (int i = 0; i < 200; ++i) {
    const auto peer = Addr("198.51." + std::to_string(i) + ".1");
    others += r.Allow(SA(peer), t0) ? 1 : 0;
  }
  EXPECT_GE(others,
            static_cast<int>(ResetRation::kGlobalPerSecond - 2 * ResetRation::kPrefixPerSecond));
  EXPECT_LE(others,
            static_cast<int>(ResetRation::kGlobalPerSecond - ResetRation::kPrefixPerSecond));
  // Buckets refill with time: a second later the flooding prefix gets its ration again.
  allowed = 0;
  for (int i = 0; i < 1000; ++i) {
    allowed += r.Allow(SA(flood), t0 + 1s) ? 1 : 0;
  }
  EXPECT_EQ(allowed, static_cast<int>(ResetRation::kPrefixPerSecond));
}

TEST(GSORefusals, RemembersTheRefusedSizePerDestination) {
  GSORefusals g;
  const auto t0 = Clock::now();
  const auto a = Addr("192.0.2.1", 1000);
  const auto aOtherPort = Addr("192.0.2.1", 2000);
  const auto b = Addr("192.0.2.2", 1000);
  EXPECT_TRUE(g.Empty());
  EXPECT_TRUE(g.MayBatch(SA(a), 1433, t0));

  g.Refused(SA(a), 1433, t0);
  struct Case {
    const sockaddr_storage* to;
    size_t segment;
    Clock::time_point at;
    bool batch;
  };
  const Case cases[] = {
      {&a, 1433, t0, false},                         // the refused size
      {&a, 1500, t0, false},                         // larger
      {&a, 1232, t0, true},                          // smaller segments still fit the route
      {&aOtherPort, 1433, t0, false},                // the MTU is the address's, whatever the port
      {&b, 1433, t0, true},                          // other destinations keep batching
      {&a, 1433, t0 + GSORefusals::kTTL + 1s, true}, // forgotten like a learned path MTU
  };
  for (const Case& c : cases) {
    EXPECT_EQ(g.MayBatch(SA(*c.to), c.segment, c.at), c.batch) << c.segment;
  }
  // A route that cannot segment at all (EINVAL, EIO) stops batching to that address.
  g.Refused(SA(b), 0, t0);
  EXPECT_FALSE(g.MayBatch(SA(b), 100, t0));
  // The table is bounded: many refusing destinations replace old entries.
  for (int i = 0; i < 1000; ++i) {
    g.Refused(SA(Addr("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250))), 0,
              t0 + 1s);
  }
  EXPECT_FALSE(g.MayBatch(SA(Addr("10.0.3.249")), 100, t0 + 1s));
}

} // namespace
} // namespace kestal::quic
