#include "firewall/seclog.h"
#include "firewall_test_support.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace kestal::firewall {
namespace {

using testing::CaptureLogger;

TEST(SecurityEventTest, LineShapes) {
  struct Case {
    const char* event;
    const char* ip;
    const char* component;
    Fields fields;
    const char* want;
  };
  const Case cases[] = {
      {"connection_flood",
       "198.51.100.1:4433",
       "relay",
       {},
       "security_event event=connection_flood ip=198.51.100.1:4433 component=relay"},
      {"connection_flood",
       "[2001:db8::1]:4433",
       "relay",
       {{"connections", 51}, {"window_sec", int64_t{10}}},
       "security_event event=connection_flood ip=[2001:db8::1]:4433 connections=51 window_sec=10 "
       "component=relay"},
      {"waf_block",
       "192.0.2.3",
       "waf",
       {{"host_ban", true}, {"rule", "sqli"}, {"score", 2.5}, {"count", 7u}},
       "security_event event=waf_block ip=192.0.2.3 host_ban=true rule=sqli score=2.5 count=7 "
       "component=waf"},
  };
  for (const auto& c : cases) {
    CaptureLogger log;
    LogSecurityEvent(log, c.event, c.ip, c.component, c.fields);
    auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, "warn");
    EXPECT_EQ(entries[0].msg, c.want);
    EXPECT_TRUE(entries[0].fields.empty());
  }
}

TEST(SecurityEventTest, RelayLoggerWritesAWarnLineWithTheEventAsMessage) {
  std::string line;
  Logger logger("relay", [&line](std::string_view l) { line = l; });
  LogSecurityEvent(logger, "connection_flood", "203.0.113.5:999", "relay",
                   {{"connections", 60}, {"window_sec", 10}});
  ASSERT_FALSE(line.empty());
  auto obj = boost::json::parse(line).as_object();
  EXPECT_EQ(obj.at("level").as_string(), "warn");
  EXPECT_EQ(obj.at("msg").as_string(),
            "security_event event=connection_flood ip=203.0.113.5:999 connections=60 "
            "window_sec=10 component=relay");
  // Only the logger's own keys: no call fields.
  std::vector<std::string> keys;
  for (const auto& kv : obj) {
    keys.emplace_back(kv.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"error", "level", "msg", "node_id", "peer_id",
                                            "request_id", "service", "ts"}));
}

} // namespace
} // namespace kestal::firewall
