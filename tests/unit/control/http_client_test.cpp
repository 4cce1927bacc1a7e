#include "control/http_client.h"
#include "unit/control/control_fixture.h"

#include <gtest/gtest.h>

namespace kestal::control {
namespace {

using namespace std::chrono_literals;

// A coordinator answer longer than the cap fails the call instead of growing without bound;
// one of exactly the cap is kept whole, and the client stays usable after a refusal.
TEST(HttpClientTest, ResponseBodyIsCappedAtOneMebibyte) {
  kestal::testing::TestCA ca("Coordinator CA");
  testing::CoordinatorTrust trust(ca.CertPem());
  testing::ScriptedCoordinator coord(testing::LoopbackServerCert(ca));
  const std::string url = coord.URL() + "/v1/relay/heartbeat";
  const HttpClient client = HttpClient::Plain(20s);
  struct Case {
    const char* name;
    size_t size;
    bool ok;
  } cases[] = {
      {"exactly the cap", kMaxResponseBody, true},
      {"one byte over", kMaxResponseBody + 1, false},
      {"eight times over", 8 * kMaxResponseBody, false},
      {"small after a refusal", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body(c.size, 'x');
    coord.Script("/v1/relay/heartbeat", 200, body);
    auto resp = client.Post({}, HttpRequest{url, {}, "{}"});
    if (c.ok) {
      ASSERT_TRUE(resp.has_value()) << resp.error().Message();
      EXPECT_EQ(resp->status, 200);
      EXPECT_TRUE(resp->body == body) << resp->body.size();
      continue;
    }
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().Message(),
              "Post \"" + url + "\": response body larger than 1048576 bytes");
    EXPECT_TRUE(resp.error().Is(ErrResponseTooLarge));
    EXPECT_FALSE(isTLSVerifyError(&resp.error()));
  }
  EXPECT_EQ(coord.Requests().size(), std::size(cases));
}

} // namespace
} // namespace kestal::control
