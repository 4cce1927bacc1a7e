/*
 * Runs requests through the /metrics access wrapper and checks who gets the body, who gets 401 and
 * who gets 403. A configured API token or relay secret makes the bearer header decide and the
 * client address irrelevant; with neither, the address is matched against the allow-list, or
 * against loopback when the list has no valid entry. A decision table covers these modes, further
 * tests change the secret between requests and call the list check directly, and a last table pins
 * down which remote strings count as loopback.
 */
#include "mgmt/metrics_access.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <mutex>

namespace kestal::mgmt {
namespace {

using testing::MakeRequest;
using testing::ResponseRecorder;

// Writes a fixed word, so a body of "metrics" proves that the wrapped handler ran and an empty
// body proves that it did not.
Handler metricsBody() {
  return [](ResponseWriter& w, Request&) { w.Write("metrics"); };
}

// The /metrics decision for every mode of the relay's configuration.
TEST(MetricsAccessTest, DecisionTable) {
  const std::vector<std::string> allow = {"10.0.0.0/8", " 192.0.2.7 ",   "not-an-address",
                                          "",           "2001:db8::/32", "::ffff:198.51.100.9"};
  // Each entry must fail to parse: 33 exceeds the 32 bits of an IPv4 address, and 08 has a leading
  // zero. If one were accepted, the list would no longer count as empty and the loopback cases
  // that use it would turn into 403.
  const std::vector<std::string> invalidOnly = {"word", " ", "10.0.0.0/33", "10.0.0.0/08",
                                                "1.2.3.4/x"};
  struct Case {
    std::string name;
    std::string apiToken;
    std::string secret; // "" = no relay identity
    bool isPublic;
    std::vector<std::string> allowed;
    std::string authorization; // "" = header absent
    std::string remote;
    int want;
  };
  const std::vector<Case> cases = {
      // dual-token: API token and relay secret
      {"dual api token", "api", "sec", false, {}, "Bearer api", "192.0.2.7:1", 200},
      {"dual relay secret", "api", "sec", false, {}, "Bearer sec", "192.0.2.7:1", 200},
      {"dual public", "api", "sec", true, {}, "Bearer wrong", "192.0.2.7:1", 200},
      {"dual missing", "api", "sec", false, {}, "", "192.0.2.7:1", 401},
      {"dual allow-list ignored", "api", "sec", false, allow, "", "10.1.2.3:1", 401},
      {"dual loopback not enough", "api", "sec", false, {}, "", "127.0.0.1:1", 401},
      // one check with the API token
      {"public", "api", "", true, {}, "", "192.0.2.7:1", 200},
      {"token", "api", "", false, {}, "Bearer api", "192.0.2.7:1", 200},
      {"lower-case scheme", "api", "", false, {}, "bearer api", "127.0.0.1:1", 401},
      {"two spaces", "api", "", false, {}, "Bearer  api", "127.0.0.1:1", 401},
      {"trailing space", "api", "", false, {}, "Bearer api ", "127.0.0.1:1", 401},
      {"prefix of token", "api", "", false, {}, "Bearer ap", "127.0.0.1:1", 401},
      {"empty bearer", "api", "", false, {}, "Bearer ", "127.0.0.1:1", 401},
      {"token ignores allow-list", "api", "", false, allow, "", "10.1.2.3:1", 401},
      // one check with the relay secret as token
      {"secret as token", "", "sec", false, {}, "Bearer sec", "192.0.2.7:1", 200},
      {"secret missing", "", "sec", false, {}, "", "127.0.0.1:1", 401},
      // allow-list
      {"in block", "", "", false, allow, "", "10.1.2.3:80", 200},
      {"listed address", "", "", false, allow, "", "192.0.2.7:80", 200},
      {"next address", "", "", false, allow, "", "192.0.2.8:80", 403},
      {"mapped client in block", "", "", false, allow, "", "[::ffff:10.1.2.3]:80", 200},
      {"plain client, mapped entry", "", "", false, allow, "", "198.51.100.9:80", 200},
      {"v6 block", "", "", false, allow, "", "[2001:db8::5]:443", 200},
      {"v6 outside block", "", "", false, allow, "", "[2001:db9::5]:443", 403},
      {"loopback not listed", "", "", false, allow, "", "127.0.0.1:80", 403},
      {"unparsable client", "", "", false, allow, "", "garbage", 403},
      {"zoned client", "", "", false, allow, "", "[fe80::1%eth0]:80", 403},
      {"no port", "", "", false, allow, "", "10.9.9.9", 200},
      {"forwarding header ignored", "", "", false, allow, "", "192.0.2.8:80", 403},
      {"token header ignored", "", "", false, allow, "Bearer x", "192.0.2.8:80", 403},
      // loopback default (also when no entry is valid)
      {"loopback v4", "", "", false, {}, "", "127.0.0.1:1", 200},
      {"loopback v6", "", "", false, {}, "", "[::1]:1", 200},
      {"localhost", "", "", false, {}, "", "localhost:1", 200},
      {"empty remote", "", "", false, {}, "", "", 200},
      {"documentation address", "", "", false, {}, "", "192.0.2.7:1", 403},
      {"invalid entries only, loopback", "", "", false, invalidOnly, "", "127.0.0.1:1", 200},
      {"invalid entries only, other", "", "", false, invalidOnly, "", "192.0.2.7:1", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetricsAccessConfig cfg;
    cfg.apiToken = c.apiToken;
    cfg.metricsPublic = c.isPublic;
    cfg.allowedIPs = c.allowed;
    // Without a secret the provider stays an empty function, which is how the configuration says
    // that there is no relay identity. A provider that returns an empty string is a different
    // state, tested further down.
    if (!c.secret.empty()) {
      cfg.relaySecret = [s = c.secret] { return s; };
    }
    Handler h = NewMetricsAccess(metricsBody(), cfg);
    ResponseRecorder w;
    Request r = MakeRequest("GET", "/metrics", c.remote);
    if (!c.authorization.empty()) {
      r.header.Set("Authorization", c.authorization);
    }
    if (c.name == "forwarding header ignored") {
      r.header.Set("X-Forwarded-For", "10.1.2.3");
      r.header.Set("X-Real-Ip", "10.1.2.3");
    }
    h(w, r);
    EXPECT_EQ(w.code, c.want);
    EXPECT_EQ(w.body, c.want == 200 ? "metrics" : "");
  }
}

TEST(MetricsAccessTest, SecretIsReadAtEachRequest) {
  std::mutex mu;
  std::string secret = "old";
  // Returns a copy made under the lock and captures both locals by reference, so the handlers
  // built from it must not be called after this test's scope ends.
  SecretProvider provider = [&] {
    std::lock_guard lock(mu);
    return secret;
  };
  auto status = [](const Handler& h, const std::string& auth) {
    ResponseRecorder w;
    Request r = MakeRequest("GET", "/metrics", "192.0.2.7:1");
    r.header.Set("Authorization", auth);
    h(w, r);
    return w.code;
  };
  Handler dual = NewMetricsAccess(metricsBody(), {"api", false, {}, provider});
  Handler single = NewMetricsAccess(metricsBody(), {"", false, {}, provider});
  EXPECT_EQ(status(dual, "Bearer old"), 200);
  EXPECT_EQ(status(single, "Bearer old"), 200);
  {
    // The inner scope releases the lock before the next request. The provider takes the same
    // non-recursive mutex, so holding it across a call to status would lock it twice on one
    // thread.
    std::lock_guard lock(mu);
    secret = "new";
  }
  for (const Handler* h : {&dual, &single}) {
    EXPECT_EQ(status(*h, "Bearer old"), 401);
    EXPECT_EQ(status(*h, "Bearer new"), 200);
  }
  // Changing the relay secret leaves the fixed API token valid.
  EXPECT_EQ(status(dual, "Bearer api"), 200);
  {
    std::lock_guard lock(mu);
    secret.clear();
  }
  // A secret that went away matches nothing, not even an empty bearer.
  EXPECT_EQ(status(single, "Bearer "), 401);
  EXPECT_EQ(status(dual, "Bearer "), 401);
}

TEST(MetricsAccessTest, ProtectWithoutTokenUsesTheList) {
  Handler h = ProtectMetricsWithIPAllowlist(metricsBody(), "", false, {"10.0.0.0/8"});
  ResponseRecorder ok;
  Request in = MakeRequest("GET", "/metrics", "10.0.0.1:9");
  h(ok, in);
  EXPECT_EQ(ok.code, 200);
  ResponseRecorder denied;
  Request out = MakeRequest("GET", "/metrics", "11.0.0.1:9");
  h(denied, out);
  EXPECT_EQ(denied.code, 403);
}

TEST(IsLoopbackRemoteTest, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1:80", true},
      {"127.255.0.1:1", true},
      {"[::1]:80", true},
      {"::1", true},
      {"[::1]", true},
      {"LocalHost:8082", true},
      {" localhost ", true},
      {"", true},
      {"[::ffff:127.0.0.1]:1", true},
      {"127.0.0.1", true},
      {"10.0.0.1:1", false},
      {"[fe80::1%lo]:1", false},
      {"example.com:80", false},
      {"128.0.0.1:1", false},
      {"[::2]:1", false},
      {"0.0.0.0:1", false},
  };
  for (const auto& [addr, want] : cases) {
    EXPECT_EQ(IsLoopbackRemote(addr), want) << addr;
  }
}

} // namespace
} // namespace kestal::mgmt
