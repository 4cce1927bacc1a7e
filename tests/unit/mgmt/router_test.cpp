/*
 * Drives the management router directly, without a server, and checks what its built-in endpoints
 * answer. The health and readiness paths share one optional check, whose failure or overrun turns
 * both into 503, while the info path returns build data as a single JSON line. The remaining test
 * adds a route and shows that lookup is by exact path and records the matched route on the
 * request.
 */
#include "buildinfo.h"
#include "mgmt/router.h"
#include "test_support.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace kestal::mgmt {
namespace {

using testing::MakeRequest;
using testing::ResponseRecorder;

// The request is a local, so whatever the router stores on it is lost on return. Tests that look
// at the route build their own request instead.
ResponseRecorder serve(const ServeMux& mux, std::string method, std::string path) {
  ResponseRecorder w;
  Request r = MakeRequest(std::move(method), std::move(path));
  mux(w, r);
  return w;
}

TEST(RouterTest, HealthEndpointsAnswerEveryMethodWithoutACheck) {
  ServeMux mux = NewMux("relay");
  // BREW is not a standard method; it shows that the method plays no part in the decision.
  for (const char* method : {"GET", "HEAD", "POST", "DELETE", "BREW"}) {
    SCOPED_TRACE(method);
    ResponseRecorder h = serve(mux, method, "/healthz");
    EXPECT_EQ(h.code, 200);
    EXPECT_EQ(h.body, "ok");
    EXPECT_FALSE(h.Sent().Has("Content-Type"));
    ResponseRecorder r = serve(mux, method, "/readyz");
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, "ready");
    EXPECT_FALSE(r.Sent().Has("Content-Type"));
  }
}

TEST(RouterTest, FailingCheckAnswers503WithItsText) {
  ServeMux mux =
      NewMuxWithReady("relay", [](std::stop_token) -> Status { return Fail("hub not ready"); });
  ResponseRecorder h = serve(mux, "GET", "/healthz");
  EXPECT_EQ(h.code, 503);
  // The health path reveals the reason given by the check, whereas the readiness path further down
  // answers with a fixed text and keeps the reason to itself.
  EXPECT_EQ(h.body, "not ready: hub not ready\n");
  EXPECT_EQ(h.Sent().Get("Content-Type"), "text/plain; charset=utf-8");
  ResponseRecorder r = serve(mux, "POST", "/readyz");
  EXPECT_EQ(r.code, 503);
  EXPECT_EQ(r.body, "not ready\n");
}

TEST(RouterTest, CheckThatOutlivesItsLimitIsNotReady) {
  std::atomic<bool> sawStop{false};
  ServeMux mux = NewMuxWithReady(
      "relay",
      [&](std::stop_token st) -> Status {
        // Ignores nothing: waits for the limit's stop, bounded in case it never comes.
        for (int i = 0; i < 500 && !st.stop_requested(); ++i) {
          // Up to 500 waits of 10 ms make about 5 s, far above the 50 ms limit, so a loop that
          // ends early was ended by the stop request.
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        sawStop = st.stop_requested();
        // Reports success although the limit has passed. The 503 below therefore comes from the
        // expired limit and not from the check's own result.
        return {};
      },
      std::chrono::milliseconds(50));
  ResponseRecorder h = serve(mux, "GET", "/healthz");
  EXPECT_TRUE(sawStop.load());
  EXPECT_EQ(h.code, 503);
  EXPECT_EQ(h.body, "not ready: context deadline exceeded\n");
  EXPECT_EQ(serve(mux, "GET", "/readyz").code, 503);
}

TEST(RouterTest, PassingCheckAnswers200) {
  int calls = 0;
  ServeMux mux = NewMuxWithReady("relay", [&](std::stop_token) -> Status {
    ++calls;
    return {};
  });
  EXPECT_EQ(serve(mux, "GET", "/healthz").body, "ok");
  EXPECT_EQ(serve(mux, "GET", "/readyz").body, "ready");
  // One run for each of the two requests: the result is not cached between them.
  EXPECT_EQ(calls, 2);
}

TEST(RouterTest, InfoIsOneJSONObjectInKeyOrder) {
  ServeMux mux = NewMux("relay");
  ResponseRecorder w = serve(mux, "PUT", "/info");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.Sent().Get("Content-Type"), "application/json");
  std::string want = std::string("{\"service\":\"relay\",\"version\":\"") + buildinfo::kVersion +
                     "\",\"commit\":\"" + buildinfo::kCommit + "\",\"date\":\"" + buildinfo::kDate +
                     "\"}\n";
  EXPECT_EQ(w.body, want);
}

TEST(RouterTest, InfoEscapesMarkupCharacters) {
  EXPECT_EQ(EncodeInfo(Info{"<a&b>", "1.0", "x\"y", ""}),
            "{\"service\":\"\\u003ca\\u0026b\\u003e\",\"version\":\"1.0\","
            "\"commit\":\"x\\\"y\",\"date\":\"\"}\n");
}

TEST(RouterTest, OnlyExactPathsAreRouted) {
  ServeMux mux = NewMux("relay");
  mux.Handle("/metrics", [](ResponseWriter& w, Request&) { w.Write("m"); });
  // Trailing slashes, other letter case, subpaths, the empty path and the asterisk form must all
  // miss, since there is no cleaning, redirecting or prefix matching.
  for (const char* path : {"/healthz/", "/HEALTHZ", "/healthz/x", "/", "", "/metrics/", "*"}) {
    SCOPED_TRACE(path);
    ResponseRecorder w;
    Request r = MakeRequest("GET", path);
    mux(w, r);
    EXPECT_EQ(w.code, 404);
    EXPECT_EQ(w.body, "404 page not found\n");
    // A miss leaves the route empty, which lets a caller tell an unrouted request from a routed
    // one whatever path was sent.
    EXPECT_EQ(r.route, "");
  }
  ResponseRecorder w;
  Request r = MakeRequest("GET", "/metrics");
  mux(w, r);
  EXPECT_EQ(w.body, "m");
  EXPECT_EQ(r.route, "/metrics");
  EXPECT_TRUE(mux.Routes("/info"));
  EXPECT_FALSE(mux.Routes("/nope"));
}

} // namespace
} // namespace kestal::mgmt
