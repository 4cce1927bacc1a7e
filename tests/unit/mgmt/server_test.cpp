/*
 * Starts the management server on loopback and talks to it over plain HTTP, TLS and raw bytes.
 * Most tests build a handler, hand it to a runner that serves in the background, send requests,
 * stop the runner and then read its result and the collected log lines. They cover the full
 * middleware chain, certificate loading and reloading, start failures, graceful and forced
 * shutdown, time limits and broken input. Handlers and options refer to locals of the test, so
 * those locals are declared before the runner and outlive it.
 */
#include "fixtures/process.h"
#include "fixtures/test_certs.h"
#include "metrics/metrics.h"
#include "mgmt/metrics_access.h"
#include "mgmt/metrics_http.h"
#include "mgmt/middleware.h"
#include "mgmt/router.h"
#include "mgmt/server.h"
#include "pki/file_util.h"
#include "test_client.h"
#include "test_support.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <latch>

namespace kestal::mgmt {
namespace {

using namespace std::chrono_literals;
using kestal::testing::CertOptions;
using kestal::testing::TempDir;
using kestal::testing::TestCA;
using kestal::testing::WriteFile;
using testing::ClientRequest;
using testing::ClientTLS;
using testing::FakeLogger;
using testing::ServerRunner;

// Short limits so that time-limit paths finish quickly; none is short enough to fire on a
// normal request.
ServerOptions fastOptions() {
  // Tests that need a limit to fire, or not to fire, copy these options and change just that
  // limit, so the others stay well out of the way.
  ServerOptions o;
  o.readHeaderTimeout = 2s;
  o.readTimeout = 5s;
  o.writeTimeout = 5s;
  o.idleTimeout = 2s;
  o.shutdownTimeout = 5s;
  return o;
}

// The length is tested as well because find_first_not_of finds nothing in an empty string either.
bool isLowerHex32(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The relay's chain: recovery, security headers, logging, request metrics, router + /metrics.
struct RelayChain {
  // The handler keeps plain pointers to log and to the metrics object, so a RelayChain must
  // outlive the server that uses it. Recovery is outermost and therefore also catches what the
  // inner wrappers let through. Security headers sit outside logging and metrics, which is why
  // even the 500 for a crash carries them. The two extra routes exist for the tests: one throws,
  // the other reads its whole body and sends it back.
  explicit RelayChain(MetricsAccessConfig access = {}) {
    m = metrics::NewWithRegistry("relay", nullptr);
    ServeMux mux = NewMux("relay");
    mux.Handle("/metrics", NewMetricsAccess(MetricsHandler(m.get()), std::move(access)));
    mux.Handle("/boom", [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
    mux.Handle("/echo", [](ResponseWriter& w, Request& r) { w.Write(ReadAll(r)); });
    handler = WrapHandlerWithRecovery(&log, WrapHandlerWithSecurityHeaders(WrapHandlerWithLogging(
                                                &log, WrapHandler(m.get(), mux))));
  }
  // Reads one counter by its exact label set. The path label is the matched route, or "other" for
  // an unrouted request, not the path the client sent.
  uint64_t Count(const std::string& method, const std::string& path, const std::string& status) {
    return m->HTTPRequestsTotal.Get({{"method", method}, {"path", path}, {"status", status}});
  }

  FakeLogger log;
  std::unique_ptr<metrics::Metrics> m;
  Handler handler;
};

// Issues a server certificate from a private test CA and writes it, its key and the CA certificate
// into a temporary directory. The object must live as long as the server may read the files, which
// includes reloads. dir and ca are declared first because the constructor body uses both.
struct CertFiles {
  TempDir dir;
  TestCA ca{"Mgmt Test CA"};
  std::string cert;
  std::string key;
  std::string caFile;
  CertFiles() {
    CertOptions opts;
    opts.ipAddresses = {"127.0.0.1"};
    opts.dnsNames = {"localhost"};
    auto leaf = ca.Issue("localhost", opts);
    cert = (dir / "server.pem").string();
    key = (dir / "server.key").string();
    caFile = (dir / "ca.pem").string();
    WriteFile(cert, leaf.certPem);
    WriteFile(key, leaf.keyPem);
    WriteFile(caFile, ca.CertPem());
  }
};

TEST(ServerTest, EndpointsAnswerEveryMethod) {
  RelayChain chain;
  ServerRunner srv(chain.handler, &chain.log, fastOptions());
  ASSERT_NE(srv.Addr(), "");
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string contentType;
  };
  const std::vector<Case> cases = {
      {"/healthz", 200, "ok", "text/plain; charset=utf-8"},
      {"/readyz", 200, "ready", "text/plain; charset=utf-8"},
      {"/info", 200, EncodeInfo(BuildInfo("relay")), "application/json"},
  };
  for (const Case& c : cases) {
    for (const char* method : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS"}) {
      SCOPED_TRACE(c.path + " " + method);
      auto res = testing::Do(srv.Addr(), {method, c.path, {}, ""});
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(res->status, c.status);
      EXPECT_EQ(res->header.Get("Content-Type"), c.contentType);
      // HEAD must announce the length that the same GET would have, for example 2 for "ok",
      // although its body is empty.
      EXPECT_EQ(res->header.Get("Content-Length"), std::to_string(c.body.size()));
      EXPECT_EQ(res->body, std::string(method) == "HEAD" ? "" : c.body);
    }
  }
  // Two results are nested here: the outer one says whether the server returned at all, the inner
  // one whether it returned without an error. The outer one is asserted first because the next
  // line dereferences it.
  auto st = srv.Stop();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(*st);
}

TEST(ServerTest, RelayChainOverPlainHTTP) {
  RelayChain chain;
  ServerRunner srv(chain.handler, &chain.log, fastOptions());
  ASSERT_NE(srv.Addr(), "");

  // An unrouted path: 404, logged with its own path, counted under "other".
  auto nf = testing::Do(srv.Addr(), {"GET", "/nope/123?q=1", {}, ""});
  ASSERT_TRUE(nf) << nf.error().Message();
  EXPECT_EQ(nf->status, 404);
  EXPECT_EQ(nf->body, "404 page not found\n");
  // Kept for comparison with the log line below: the identifier the client sees and the logged one
  // must be the same.
  std::string generated = nf->header.Get("X-Request-Id");
  EXPECT_TRUE(isLowerHex32(generated)) << generated;
  EXPECT_EQ(nf->header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(nf->header.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(nf->header.Get("Referrer-Policy"), "no-referrer");
  EXPECT_FALSE(nf->header.Has("Strict-Transport-Security"));

  // A client identifier is kept; a body the handler never reads counts as 0 bytes in.
  auto hz = testing::Do(srv.Addr(),
                        {"POST", "/healthz", {{"X-Request-Id", "client-id-7"}}, "0123456789"});
  ASSERT_TRUE(hz);
  EXPECT_EQ(hz->header.Get("X-Request-Id"), "client-id-7");
  auto echo = testing::Do(srv.Addr(), {"POST", "/echo", {}, "0123456789"});
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body, "0123456789");

  // A crashing handler: 500 with no body, and the server keeps serving.
  auto boom = testing::Do(srv.Addr(), {"GET", "/boom", {}, ""});
  ASSERT_TRUE(boom);
  EXPECT_EQ(boom->status, 500);
  EXPECT_EQ(boom->body, "");
  EXPECT_EQ(boom->header.Get("X-Frame-Options"), "DENY");

  auto lines = chain.log.Named("http_request");
  // Four requests were sent but three lines are expected, because the exception from /boom skips
  // the logging wrapper's line. The entries follow the order of the requests, which were sent one
  // after another.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].Text("path"), "/nope/123");
  EXPECT_EQ(lines[0].Int("status"), 404);
  EXPECT_EQ(lines[0].Text("request_id"), generated);
  // The text "404 page not found" has 18 characters, and the newline makes 19.
  EXPECT_EQ(lines[0].Int("bytes_out"), 19);
  EXPECT_EQ(lines[1].Text("request_id"), "client-id-7");
  EXPECT_EQ(lines[1].Int("bytes_in"), 0);
  EXPECT_EQ(lines[2].Text("path"), "/echo");
  EXPECT_EQ(lines[2].Int("bytes_in"), 10);
  ASSERT_EQ(chain.log.Named("panic_recovered").size(), 1u);

  EXPECT_EQ(chain.Count("GET", "other", "404"), 1u);
  // Using raw paths as labels would let clients create a new counter with every made-up path, so
  // this one must not exist.
  EXPECT_EQ(chain.Count("GET", "/nope/123", "404"), 0u);
  EXPECT_EQ(chain.Count("POST", "/healthz", "200"), 1u);
  EXPECT_EQ(chain.Count("GET", "/boom", "500"), 0u) << "a crash is counted by nobody";

  // /metrics from loopback with the default access check, and its own request is in it.
  auto met = testing::Do(srv.Addr(), {"GET", "/metrics", {}, ""});
  ASSERT_TRUE(met);
  EXPECT_EQ(met->status, 200);
  EXPECT_EQ(met->header.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(met->body.find("kestal_http_requests_total{method=\"GET\",path=\"other\",status="
                           "\"404\"} 1"),
            std::string::npos);
  // The exported text must not contain the raw path under any metric.
  EXPECT_EQ(met->body.find("/nope/123"), std::string::npos);
  EXPECT_TRUE(*srv.Stop());
}

TEST(ServerTest, DeniedMetricsAreLoggedAndCounted) {
  // Setting a token switches the loopback default off: the test client connects from loopback and
  // is still refused without the header.
  RelayChain chain(MetricsAccessConfig{"api-token", false, {}, nullptr});
  ServerRunner srv(chain.handler, &chain.log, fastOptions());
  auto denied = testing::Do(srv.Addr(), {"GET", "/metrics", {}, ""});
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 401);
  EXPECT_EQ(denied->body, "");
  auto ok =
      testing::Do(srv.Addr(), {"GET", "/metrics", {{"Authorization", "Bearer api-token"}}, ""});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // The refusal comes from inside the logging and metrics wrappers, so it is counted under its
  // route and logged like any other answer.
  EXPECT_EQ(chain.Count("GET", "/metrics", "401"), 1u);
  auto lines = chain.log.Named("http_request");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Int("status"), 401);
}

TEST(ServerTest, TLSAnswersCarryHSTSAndNegotiateHTTP11) {
  CertFiles files;
  RelayChain chain;
  ServerRunner srv(chain.handler, &chain.log, fastOptions(),
                   ServerRunner::TLSFiles{files.cert, files.key, ""});
  ASSERT_NE(srv.Addr(), "");
  // The client trusts only the test CA, so a successful exchange also proves that the configured
  // certificate was served.
  auto res = testing::Exchange(srv.Addr(), {{"GET", "/healthz", {}, ""}},
                               ClientTLS{files.ca.CertPem(), "", ""});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->alpn, "http/1.1");
  const auto& r = res->responses.at(0);
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(r.header.Get("Strict-Transport-Security"), "max-age=63072000; includeSubDomains");
  EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");

  // Clients the settings refuse: an older protocol version, or no common application protocol.
  ClientTLS old{files.ca.CertPem(), "", ""};
  // Restricts this client to TLS 1.2, which the server must turn down during the handshake, so
  // there is no HTTP answer at all.
  old.tls12Only = true;
  EXPECT_FALSE(testing::Do(srv.Addr(), {"GET", "/healthz", {}, ""}, old));
  ClientTLS h2only{files.ca.CertPem(), "", ""};
  // Each protocol name is preceded by its length in one byte: 2, then "h2". The explicit size 3
  // covers the length byte and the two letters.
  h2only.alpnWire = std::string("\x02h2", 3);
  EXPECT_FALSE(testing::Do(srv.Addr(), {"GET", "/healthz", {}, ""}, h2only));
  ClientTLS noALPN{files.ca.CertPem(), "", ""};
  // A client that offers no protocol list at all is accepted and served, unlike one whose list has
  // nothing in common with the server.
  noALPN.alpnWire.clear();
  auto plain = testing::Do(srv.Addr(), {"GET", "/healthz", {}, ""}, noALPN);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->body, "ok");
  EXPECT_TRUE(*srv.Stop());
  auto listening = chain.log.Named("https_listening");
  ASSERT_EQ(listening.size(), 1u);
  // The line shows the configured address with port 0, not the port that was actually bound, so
  // clients have to take theirs from the runner.
  EXPECT_EQ(listening[0].Text("addr"), "127.0.0.1:0");
  EXPECT_FALSE(listening[0].Bool("mtls"));
}

// A reload re-reads the certificate files for new connections; a pair that does not load
// leaves the one in use; the reload function is withdrawn before the server returns.
TEST(ServerTest, TLSReloadTakesNewFilesAndKeepsTheOldPairOnFailure) {
  CertFiles files;
  RelayChain chain;
  // Guards reload and registrations, which the callback changes while the server runs and the test
  // reads from its own thread.
  std::mutex mu;
  std::function<void()> reload;
  int registrations = 0;
  ServerOptions opts = fastOptions();
  // Expected twice in the server's life: first with a working function, then with an empty one
  // when the server withdraws it. That makes the count of 2 at the end.
  opts.onReloadable = [&](std::function<void()> fn) {
    std::lock_guard lock(mu);
    reload = std::move(fn);
    ++registrations;
  };
  ServerRunner srv(chain.handler, &chain.log, opts,
                   ServerRunner::TLSFiles{files.cert, files.key, ""});
  ASSERT_NE(srv.Addr(), "");
  // Triggers one reload and waits until the log holds the given total of outcomes, successes and
  // failures together. The total is cumulative, so the first call passes 1 and the second 2.
  // Waiting on the log avoids assuming that the work is finished when reload returns. An ASSERT
  // that fails in here leaves only the lambda, not the test.
  auto reloadNow = [&](size_t outcomes) {
    {
      // The lock is held during the call, so the server cannot withdraw the function in the middle
      // of it. It is released before the wait, which needs only the log.
      std::lock_guard lock(mu);
      ASSERT_TRUE(reload);
      reload();
    }
    ASSERT_TRUE(kestal::testing::WaitUntil(
        [&] {
          return chain.log.Named("tls_certificate_reloaded").size() +
                     chain.log.Named("tls_certificate_reload_failed").size() ==
                 outcomes;
        },
        std::chrono::seconds(10)));
  };

  // The new pair comes from a different CA, so the trust of the client reveals which certificate
  // is being served.
  TestCA next("Next Mgmt CA");
  CertOptions names;
  names.ipAddresses = {"127.0.0.1"};
  auto leaf = next.Issue("localhost", names);
  WriteFile(files.cert, leaf.certPem);
  WriteFile(files.key, leaf.keyPem);
  const ClientTLS trustsNew{next.CertPem(), "", ""};
  const ClientTLS trustsOld{files.ca.CertPem(), "", ""};
  // The files on disk are already new, but no reload has been asked for, so the old certificate
  // must still be in use.
  EXPECT_FALSE(testing::Do(srv.Addr(), {"GET", "/healthz", {}, ""}, trustsNew));
  reloadNow(1);
  EXPECT_TRUE(testing::Do(srv.Addr(), {"GET", "/healthz", {}, ""}, trustsNew));
  EXPECT_FALSE(testing::Do(srv.Addr(), {"GET", "/healthz", {}, ""}, trustsOld));

  WriteFile(files.key, files.ca.Issue("someone-else").keyPem); // no longer the cert's key
  reloadNow(2);
  // Two outcomes in total with one failure means that the first reload succeeded and the second
  // failed.
  ASSERT_EQ(chain.log.Named("tls_certificate_reload_failed").size(), 1u);
  // The file on disk now holds a mismatched key, yet new connections still get the last pair that
  // loaded.
  EXPECT_TRUE(testing::Do(srv.Addr(), {"GET", "/healthz", {}, ""}, trustsNew));

  EXPECT_TRUE(*srv.Stop());
  std::lock_guard lock(mu);
  // An empty function after the stop shows that nobody can call into a server that has returned.
  EXPECT_FALSE(reload);
  EXPECT_EQ(registrations, 2);
}

TEST(ServerTest, ClientCAVerifiesCertificatesOnlyWhenPresented) {
  CertFiles files;
  TestCA foreign("Foreign CA");
  CertOptions serverOnly;
  // Produces a certificate from the right CA that lacks the client purpose, to show that the
  // issuer alone is not enough.
  serverOnly.clientAuth = false;
  struct Case {
    std::string name;
    kestal::testing::TestCert cert; // empty: no client certificate
    bool served;
  };
  // A configured client CA makes the certificate optional but not ignorable: sending none is fine,
  // while sending one that does not verify ends the connection.
  const std::vector<Case> cases = {
      {"no certificate", {}, true},
      {"certificate of the CA", files.ca.Issue("agent-1"), true},
      {"foreign certificate", foreign.Issue("agent-1"), false},
      {"certificate not for client use", files.ca.Issue("agent-2", serverOnly), false},
  };
  FakeLogger log;
  ServerRunner srv(NewMux("relay"), &log, fastOptions(),
                   ServerRunner::TLSFiles{files.cert, files.key, files.caFile});
  ASSERT_NE(srv.Addr(), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = testing::Do(srv.Addr(), {"GET", "/healthz", {}, ""},
                           ClientTLS{files.ca.CertPem(), c.cert.certPem, c.cert.keyPem});
    if (c.served) {
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(res->body, "ok");
    } else {
      // The streamed text is evaluated only when the expectation fails, which is exactly when res
      // holds a value, so the dereference is valid.
      EXPECT_FALSE(res) << "status " << res->status;
    }
  }
  EXPECT_TRUE(*srv.Stop());
  auto listening = log.Named("https_listening");
  ASSERT_EQ(listening.size(), 1u);
  // The flag reports that a client CA is configured, even though clients without a certificate are
  // served too.
  EXPECT_TRUE(listening[0].Bool("mtls"));
}

TEST(ServerTest, TLSStartErrors) {
  CertFiles files;
  TestCA other("Other CA");
  // Holds a private key and no certificate, so the file can be read but yields no CA to trust.
  WriteFile(files.dir / "key-only.pem", files.ca.KeyPem());
  WriteFile(files.dir / "other.key", other.KeyPem());
  WriteFile(files.dir / "garbage.pem",
            "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n");
  struct Case {
    std::string name;
    std::string cert, key, ca;
    std::string wantPrefix;
  };
  // The expected prefixes tell the stages apart: a CA file that cannot be opened, a CA file
  // without a usable certificate, a server certificate that cannot be opened, and a key that does
  // not belong to the certificate.
  const std::vector<Case> cases = {
      {"missing ca", files.cert, files.key, (files.dir / "none.pem").string(),
       "read ca cert: open "},
      {"ca without certificates", files.cert, files.key, (files.dir / "key-only.pem").string(),
       "invalid ca cert"},
      {"ca with a broken certificate", files.cert, files.key, (files.dir / "garbage.pem").string(),
       "invalid ca cert"},
      {"missing certificate", (files.dir / "none.pem").string(), files.key, "", "open "},
      {"key of another certificate", files.cert, (files.dir / "other.key").string(), "", "tls: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLogger log;
    ServerRunner srv(NewMux("relay"), &log, fastOptions(),
                     ServerRunner::TLSFiles{c.cert, c.key, c.ca});
    // Nobody asks for a stop here; the result has to arrive because the start itself failed.
    auto st = srv.Result(10s);
    ASSERT_TRUE(st.has_value()) << "the run operation must return on its own";
    ASSERT_FALSE(*st);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // The rest of the message, such as the file path, is left open.
    EXPECT_EQ(st->error().Message().rfind(c.wantPrefix, 0), 0u) << st->error().Message();
    EXPECT_TRUE(log.Named("graceful_shutdown_complete").empty());
    // Client CA problems stop the start before anything is announced.
    bool caProblem = c.wantPrefix.find("ca cert") != std::string::npos;
    // With a bad client CA the announcement must be missing. With a bad server certificate or key
    // it must be there, because that pair is loaded after the line is written.
    EXPECT_EQ(log.Named("https_listening").empty(), caProblem);
  }
}

TEST(ServerTest, ListenFailureIsReturned) {
  FakeLogger log;
  ServerRunner first(NewMux("relay"), &log, fastOptions());
  ASSERT_NE(first.Addr(), "");
  FakeLogger log2;
  // Takes the address the first server really bound, so the second is certain to collide with it
  // for as long as the first one runs.
  ServerRunner second(NewMux("relay"), &log2, fastOptions(), std::nullopt, first.Addr());
  auto st = second.Result(10s);
  ASSERT_TRUE(st.has_value());
  ASSERT_FALSE(*st);
  EXPECT_NE(st->error().Message().find("address already in use"), std::string::npos)
      << st->error().Message();
  // The line is written before the port is bound, so its presence does not prove that the server
  // was reachable. Neither shutdown line may follow, because serving never began.
  EXPECT_EQ(log2.Named("http_listening").size(), 1u);
  EXPECT_TRUE(log2.Named("graceful_shutdown_complete").empty());
  EXPECT_TRUE(log2.Named("graceful_shutdown_failed").empty());
  // A malformed address fails the same way.
  ServerRunner third(NewMux("relay"), nullptr, fastOptions(), std::nullopt, "no-port");
  auto st3 = third.Result(10s);
  ASSERT_TRUE(st3.has_value());
  EXPECT_FALSE(*st3);
  // The failed attempts must not have disturbed the first server, which still stops without an
  // error.
  EXPECT_TRUE(*first.Stop());
}

TEST(ServerTest, GracefulShutdownLetsASlowRequestFinish) {
  // The latch tells the test that the request is inside the handler, and release tells the handler
  // that it may finish. Together they fix the order: request running, shutdown begun, request
  // done.
  std::latch entered(1);
  std::atomic<bool> release{false};
  ServeMux mux = NewMux("relay");
  mux.Handle("/slow", [&](ResponseWriter& w, Request&) {
    entered.count_down();
    // Bounded at 1000 waits of 5 ms, about 5 s, so a failing test cannot leave the handler blocked
    // for good.
    for (int i = 0; i < 1000 && !release.load(); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    w.Write("slow done");
  });
  ServerOptions opts = fastOptions();
  opts.idleTimeout = 60s; // only the shutdown may close the idle connection below
  FakeLogger log;
  ServerRunner srv(mux, &log, opts);
  std::string addr = srv.Addr();
  ASSERT_NE(addr, "");
  // A kept-alive connection that sits idle must not hold the shutdown up.
  testing::HeldConnection idle(addr);
  ASSERT_TRUE(idle.Request("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));

  // Needs its own thread because Do returns only when the answer is there, and the answer waits
  // for release further down.
  auto slow = std::async(std::launch::async, [&] {
    return testing::Do(addr, {"GET", "/slow", {}, ""});
  });
  // Without this wait the stop could win the race and close the listener before the slow request
  // had been accepted.
  entered.wait();
  srv.RequestStop();
  // Once the listener is closed the shutdown has begun; only then may the request end.
  for (int i = 0; i < 500 && testing::CanConnect(addr); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(testing::CanConnect(addr));
  // Checked before release is set, so the idle connection cannot have been closed merely as part
  // of the end of the slow request. With an idle limit of 60 s that limit is ruled out as the
  // cause too.
  EXPECT_TRUE(idle.WaitClosed()) << "the idle connection is closed at once";
  release = true;
  auto res = slow.get();
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "slow done");
  // Tells the client not to reuse a connection that the stopping server is about to close.
  EXPECT_EQ(res->header.Get("Connection"), "close");
  auto st = srv.Result();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(*st);
  auto done = log.Named("graceful_shutdown_complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Text("addr"), "127.0.0.1:0");
  EXPECT_EQ(log.Named("http_listening").size(), 1u);
}

TEST(ServerTest, ShutdownTimeLimitEndsAStuckRequest) {
  std::latch entered(1);
  std::atomic<bool> sawStop{false};
  ServeMux mux = NewMux("relay");
  mux.Handle("/stuck", [&](ResponseWriter& w, Request& r) {
    entered.count_down();
    // The bound is 2000 waits of 5 ms, about 10 s, while the shutdown limit is 200 ms. Leaving the
    // loop early therefore means that the server requested the stop.
    for (int i = 0; i < 2000 && !r.stop.stop_requested(); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    sawStop = r.stop.stop_requested();
    w.Write("late");
  });
  ServerOptions opts = fastOptions();
  opts.shutdownTimeout = 200ms;
  FakeLogger log;
  ServerRunner srv(mux, &log, opts);
  auto stuck = std::async(std::launch::async, [&] {
    return testing::Do(srv.Addr(), {"GET", "/stuck", {}, ""});
  });
  // Makes sure that a request is in progress, since a shutdown with nothing to wait for would
  // succeed and never reach the limit.
  entered.wait();
  auto st = srv.Stop();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(*st) << "serving still ended with the closed result";
  EXPECT_TRUE(sawStop.load());
  // The handler does write an answer after the stop, but by then the connection is gone and the
  // client gets an error.
  EXPECT_FALSE(stuck.get()) << "the stuck request's connection is closed";
  auto failed = log.Named("graceful_shutdown_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, "error");
  EXPECT_EQ(failed[0].Text("addr"), "127.0.0.1:0");
  EXPECT_NE(failed[0].Text("error"), "<absent>");
  // A shutdown logs one of the two outcomes: after the failed line the complete line must not
  // appear.
  EXPECT_TRUE(log.Named("graceful_shutdown_complete").empty());
}

TEST(ServerTest, ConnectionTimeLimitsAndKeepAlive) {
  ServerOptions opts = fastOptions();
  // The two limits are well below the 5 s that the raw client waits, so a connection seen as
  // closed was closed by the server.
  opts.readHeaderTimeout = 200ms;
  opts.idleTimeout = 300ms;
  ServerRunner srv(NewMux("relay"), nullptr, opts);
  std::string addr = srv.Addr();

  // Several requests on one connection.
  auto kept = testing::Exchange(
      addr, {{"GET", "/healthz", {}, ""}, {"HEAD", "/readyz", {}, ""}, {"GET", "/readyz", {}, ""}});
  ASSERT_TRUE(kept) << kept.error().Message();
  // The HEAD request in the middle matters: if the server sent a body for it, those bytes would be
  // taken for the start of the third answer.
  ASSERT_EQ(kept->responses.size(), 3u);
  EXPECT_EQ(kept->responses[2].body, "ready");

  // Silent client, unfinished header, and a kept-alive connection left idle: each is closed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"silent", ""},
      {"unfinished header", "GET /healthz HTTP/1.1\r\nHost: x\r\n"},
      {"idle after a request", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto raw = testing::Raw(addr, bytes, 5s);
    EXPECT_TRUE(raw.closed);
    // Only this client completed a request, so it alone gets an answer before the close. The other
    // two are dropped without a byte, not even an error status.
    if (name == "idle after a request") {
      EXPECT_EQ(raw.received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw.received;
    } else {
      EXPECT_EQ(raw.received, "");
    }
  }
  EXPECT_TRUE(*srv.Stop());
}

TEST(ServerTest, MalformedRequestsAreRefused) {
  ServerOptions opts = fastOptions();
  // One byte less than the 17 announced by the last case, so that case just exceeds the limit.
  opts.maxBodyBytes = 16;
  ServerRunner srv(NewMux("relay"), nullptr, opts);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not http\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET relative HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'b'),
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
  };
  for (const auto& [request, wantStart] : cases) {
    // Cut to 40 characters because one of the requests carries a header of 70000 bytes.
    SCOPED_TRACE(request.substr(0, 40));
    auto raw = testing::Raw(srv.Addr(), request, 5s);
    // After a refusal the rest of the input cannot be relied on to start a new request, so the
    // connection must be closed as well.
    EXPECT_TRUE(raw.closed);
    EXPECT_EQ(raw.received.rfind(wantStart, 0), 0u) << raw.received.substr(0, 80);
  }
  // The server is unharmed.
  auto ok = testing::Do(srv.Addr(), {"GET", "/healthz", {}, ""});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "ok");
  EXPECT_TRUE(*srv.Stop());
}

// A chunked body read as it arrives, in pieces that end at every awkward point of its last
// chunk: the body is whole, and a body cut short gets no answer and harms nothing.
TEST(ServerTest, ChunkedBodyInPieces) {
  RelayChain chain;
  ServerRunner srv(chain.handler, &chain.log, fastOptions());
  // Asks for a close after the answer, so the end of the connection marks the end of the response
  // and everything behind the header can be compared with the body.
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::optional<std::string> echoed; // the body echoed back; without one, no answer
  };
  // Each string is a separate write. In the third case the server first has a chunk size of 3 with
  // its data "abc", then the line end, then the zero chunk, then the final carriage return and
  // line feed singly. It must neither answer before the last byte nor let any of the framing leak
  // into the body. The trailer line must likewise be consumed and not echoed.
  const std::vector<Case> cases = {
      {"last chunk, then one byte at a time", {head + "0\r\n", "\r", "\n"}, ""},
      {"last chunk alone", {head, "0\r\n", "\r\n"}, ""},
      {"after data, line ends apart", {head + "3\r\nabc", "\r\n", "0\r\n", "\r", "\n"}, "abc"},
      {"after data, last chunk with its line end", {head + "3\r\nabc\r\n0\r\n", "\r\n"}, "abc"},
      {"trailer apart", {head + "1\r\nz\r\n0\r\n", "X-T: 1\r\n", "\r\n"}, "z"},
      {"cut short in the last chunk", {head + "0\r\n", "\r"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A body cut short ends with the client closing its side.
    auto raw = testing::RawPieces(srv.Addr(), c.pieces, 20ms, !c.echoed, 5s);
    EXPECT_TRUE(raw.closed);
    if (!c.echoed) {
      // The final line feed never came, so the body is not complete and the server may not answer
      // as if it were, even though the zero chunk had arrived.
      EXPECT_EQ(raw.received, "");
      continue;
    }
    EXPECT_EQ(raw.received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw.received.substr(0, 80);
    const size_t bodyAt = raw.received.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos);
    // Skips the 4 bytes of the blank line that ends the header; what remains must be the echoed
    // body exactly.
    EXPECT_EQ(raw.received.substr(bodyAt + 4), *c.echoed);
  }
  auto ok = testing::Do(srv.Addr(), {"GET", "/healthz", {}, ""});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "ok");
  EXPECT_TRUE(*srv.Stop());
}

TEST(ServerTest, AbortedHandlerClosesWithoutAnswer) {
  ServeMux mux = NewMux("relay");
  mux.Handle("/abort", [](ResponseWriter& w, Request&) {
    // Written before the throw, yet the client must receive nothing, not even a status line.
    w.Write("partial");
    throw AbortHandler{};
  });
  FakeLogger log;
  // Recovery is included to show that it lets the abort through to the server, which then closes
  // the connection instead of answering 500.
  ServerRunner srv(WrapHandlerWithRecovery(&log, mux), &log, fastOptions());
  auto raw = testing::Raw(srv.Addr(), "GET /abort HTTP/1.1\r\nHost: x\r\n\r\n", 5s);
  EXPECT_TRUE(raw.closed);
  EXPECT_EQ(raw.received, "");
  EXPECT_TRUE(log.Named("panic_recovered").empty());
  EXPECT_TRUE(*srv.Stop());
}

} // namespace
} // namespace kestal::mgmt
