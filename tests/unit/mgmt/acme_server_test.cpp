#include "fixtures/acme_pebble.h"
#include "mgmt/acme_server.h"
#include "test_support.h"

#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kestal::mgmt {
namespace {

using namespace std::chrono_literals;
using kestal::testing::PortOf;
using testing::FakeLogger;
using testing::Pebble;

// Relay runs RunACME on a thread with both servers on loopback port 0.
class Relay {
public:
  Relay(std::vector<std::string> hosts, std::string cacheDir, ACMEOptions acme,
        std::string caCertFile = "") {
    std::promise<std::string> https;
    std::promise<std::string> chal;
    auto httpsF = https.get_future();
    auto chalF = chal.get_future();
    ServerOptions so;
    so.shutdownTimeout = 5s;
    so.onListening = [p = std::make_shared<std::promise<std::string>>(std::move(https))](
                         const std::string& a) { p->set_value(a); };
    acme.onChallengeListening = [p = std::make_shared<std::promise<std::string>>(std::move(chal))](
                                    const std::string& a) { p->set_value(a); };
    thread_ = std::jthread([this, hosts, cacheDir, acme, so, caCertFile] {
      result_ = RunACME(
          stop_.get_token(), "relay", "127.0.0.1:0", "127.0.0.1:0", hosts, cacheDir,
          " ops@example.test ",
          [](ResponseWriter& w, Request& r) {
            w.Write(r.tls ? "secure " + r.path : "plain " + r.path);
          },
          &log, caCertFile, so, acme);
      done_ = true;
    });
    if (httpsF.wait_for(10s) == std::future_status::ready &&
        chalF.wait_for(10s) == std::future_status::ready) {
      httpsAddr = httpsF.get();
      challengeAddr = chalF.get();
    }
  }
  ~Relay() { Stop(); }

  Status Stop() {
    stop_.request_stop();
    if (thread_.joinable()) {
      thread_.join();
    }
    return result_;
  }
  bool Listening() const { return !httpsAddr.empty() && !challengeAddr.empty(); }

  FakeLogger log;
  std::string httpsAddr;
  std::string challengeAddr;

private:
  std::stop_source stop_;
  std::jthread thread_;
  Status result_;
  std::atomic<bool> done_{false};
};

TEST(RunACME, StartupErrorsStartNothing) {
  kestal::testing::TempDir tmp;
  kestal::testing::WriteFile(tmp / "garbage.pem", "not a certificate\n");
  struct Case {
    const char* name;
    std::vector<std::string> hosts;
    std::string caFile;
    std::string want;
  };
  const Case cases[] = {
      {"no names", {}, "", "acme hostnames are empty"},
      {"only blanks", {"", "  ", "\t\n"}, "", "acme hostnames are empty"},
      {"missing client CA", {"relay.test"}, (tmp / "missing.pem").string(), "read ca cert: "},
      {"client CA without certificates",
       {"relay.test"},
       (tmp / "garbage.pem").string(),
       "invalid ca cert"},
  };
  for (const Case& c : cases) {
    FakeLogger log;
    Status st = RunACME(
        std::stop_token(), "relay", "127.0.0.1:0", "127.0.0.1:0", c.hosts, tmp.Path().string(), "",
        [](ResponseWriter&, Request&) {}, &log, c.caFile);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Message().starts_with(c.want)) << c.name << ": " << st.error().Message();
    EXPECT_TRUE(log.Events().empty()) << c.name;
  }
}

TEST(RunACME, ChallengeServerAnswers) {
  kestal::testing::TempDir tmp;
  ACMEOptions acme;
  acme.directoryURL = "https://127.0.0.1:1/dir"; // never reached
  Relay relay({" relay.test "}, tmp.Path().string(), acme);
  ASSERT_TRUE(relay.Listening());
  struct Case {
    const char* method;
    const char* target;
    const char* host;
    long status;
    std::string body;
    std::string location;
  };
  const Case cases[] = {
      {"GET", "/.well-known/acme-challenge/tok", "evil.test", 403, "", ""},
      {"GET", "/.well-known/acme-challenge/unknown", "relay.test:80", 404, "", ""},
      {"GET", "/some/path?x=1&y=2", "relay.test:8080", 302, "",
       "https://relay.test/some/path?x=1&y=2"},
      {"HEAD", "/", "relay.test", 302, "", "https://relay.test/"},
      {"POST", "/submit", "relay.test", 400, "Use HTTPS\n", ""},
      {"PUT", "/", "relay.test", 400, "Use HTTPS\n", ""},
  };
  for (const Case& c : cases) {
    auto r = testing::PlainHTTP(c.method, relay.challengeAddr, c.target, c.host);
    ASSERT_TRUE(r.ok) << c.method << " " << c.target << ": " << r.error;
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(r.location, c.location) << c.method << " " << c.target;
    if (c.status == 403) {
      EXPECT_NE(r.body.find("evil.test"), std::string::npos) << r.body;
    }
  }
  EXPECT_TRUE(relay.Stop());
  // Start-up and shutdown events, challenge server first.
  std::vector<std::string> order;
  for (const auto& e : relay.log.Events()) {
    order.push_back(e.msg);
  }
  auto pos = [&](const std::string& m) {
    return std::find(order.begin(), order.end(), m) - order.begin();
  };
  ASSERT_LT(pos("acme_https_listening"), static_cast<long>(order.size()));
  ASSERT_LT(pos("acme_http_listening"), static_cast<long>(order.size()));
  ASSERT_LT(pos("acme_graceful_shutdown_complete"), static_cast<long>(order.size()));
  auto listening = relay.log.Named("acme_https_listening").at(0);
  EXPECT_EQ(listening.Text("addr"), "127.0.0.1:0");
  EXPECT_EQ(listening.Text("service"), "relay");
  EXPECT_EQ(listening.Text("cache_dir"), tmp.Path().string());
  const auto* names = std::get_if<std::vector<std::string>>(&listening.Find("hostnames")->Get());
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(*names, std::vector<std::string>{"relay.test"});
  EXPECT_TRUE(relay.log.Named("acme_http_shutdown_failed").empty());
}

// obtainThrough runs the relay against a fresh pebble with one challenge type, fetches a page
// over HTTPS for `host` and checks the certificate chains to pebble's root.
void obtainThrough(const std::string& type, int nonceReject) {
  ASSERT_TRUE(Pebble::Available());
  kestal::testing::TempDir tmp;
  kestal::testing::TestCA clientCA("Client CA");
  kestal::testing::WriteFile(tmp / "client-ca.pem", clientCA.CertPem());
  Pebble pebble;
  ACMEOptions acme;
  acme.directoryURL = pebble.DirectoryURL();
  acme.caFile = pebble.CAFile();
  acme.challengeTypes = {type};
  const std::string cacheDir = (tmp / "cache").string();
  std::string rootFile;
  {
    // A client CA file makes client certificates optional, so curl without one gets in.
    Relay relay({"relay.test", "other.test"}, cacheDir, acme, (tmp / "client-ca.pem").string());
    ASSERT_TRUE(relay.Listening());
    ASSERT_TRUE(pebble.Start(PortOf(relay.challengeAddr), PortOf(relay.httpsAddr), nonceReject))
        << pebble.Output();
    rootFile = pebble.RootFile();
    auto r = testing::HTTPSGet("relay.test", PortOf(relay.httpsAddr), "/healthz", rootFile);
    ASSERT_TRUE(r.ok) << r.error << "\n" << pebble.Output();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "secure /healthz");
    EXPECT_EQ(relay.log.Named("acme_certificate_obtained").size(), 1u);

    // A name outside the policy gets no certificate: the handshake fails.
    auto refused = testing::HTTPSGet("evil.test", PortOf(relay.httpsAddr), "/", rootFile, 10s);
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(relay.Stop());
  }
  // A restart serves the cached certificate: no new order (pebble is not even asked).
  ACMEOptions offline = acme;
  offline.directoryURL = "https://127.0.0.1:1/dir";
  Relay restarted({"relay.test"}, cacheDir, offline);
  ASSERT_TRUE(restarted.Listening());
  auto r = testing::HTTPSGet("relay.test", PortOf(restarted.httpsAddr), "/info", rootFile);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, "secure /info");
  EXPECT_TRUE(restarted.Stop());
  EXPECT_TRUE(restarted.log.Named("acme_certificate_obtained").empty());
  EXPECT_TRUE(restarted.log.Named("acme_certificate_failed").empty());
}

TEST(RunACME, ObtainsThroughHTTP01AndReusesTheCacheAfterRestart) {
  obtainThrough(kChallengeHTTP01, 0);
}

// This one runs with pebble's default share of rejected nonces.
TEST(RunACME, ObtainsThroughTLSALPN01AndReusesTheCacheAfterRestart) {
  obtainThrough(kChallengeTLSALPN01, -1);
}

// SilentServer accepts TCP connections and never answers: an ACME server that hangs.
class SilentServer {
public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() {
    for (int c : conns_) {
      ::close(c);
    }
    ::close(fd_);
  }
  // Accepted reports whether some client has connected by now.
  bool Accepted() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c >= 0) {
      conns_.push_back(c);
    }
    return !conns_.empty();
  }
  int Port() const { return port_; }

private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> conns_;
};

TEST(RunACME, FailedOrderFailsTheHandshakeOnlyAndAWaitingHandshakeEndsWithShutdown) {
  kestal::testing::TempDir tmp;
  kestal::testing::TestCA ca;
  kestal::testing::WriteFile(tmp / "ca.pem", ca.CertPem());

  // An unreachable ACME server: the order fails, the handshake with it, and the server stays.
  {
    ACMEOptions acme;
    acme.directoryURL = "https://127.0.0.1:1/dir";
    acme.failureBackoff = 1h;
    Relay relay({"relay.test"}, (tmp / "a").string(), acme);
    ASSERT_TRUE(relay.Listening());
    auto first =
        testing::HTTPSGet("relay.test", PortOf(relay.httpsAddr), "/", (tmp / "ca.pem").string());
    EXPECT_FALSE(first.ok);
    auto failed = relay.log.Named("acme_certificate_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].Text("host"), "relay.test");
    // Within the back-off the next handshake fails without another order.
    auto second =
        testing::HTTPSGet("relay.test", PortOf(relay.httpsAddr), "/", (tmp / "ca.pem").string());
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(relay.log.Named("acme_certificate_failed").size(), 1u);
    auto plain = testing::PlainHTTP("GET", relay.challengeAddr, "/x", "relay.test");
    EXPECT_EQ(plain.status, 302);
    EXPECT_TRUE(relay.Stop());
  }

  // A hanging ACME server: the handshake waits for the order; a stop ends both.
  SilentServer silent;
  ACMEOptions acme;
  acme.directoryURL = "https://127.0.0.1:" + std::to_string(silent.Port()) + "/dir";
  Relay relay({"relay.test"}, (tmp / "b").string(), acme);
  ASSERT_TRUE(relay.Listening());
  auto pending = std::async(std::launch::async, [&] {
    return testing::HTTPSGet("relay.test", PortOf(relay.httpsAddr), "/", (tmp / "ca.pem").string(),
                             60s);
  });
  ASSERT_TRUE(kestal::testing::WaitUntil([&] { return silent.Accepted(); }, 10s));
  EXPECT_TRUE(relay.Stop());
  EXPECT_FALSE(pending.get().ok);
  EXPECT_EQ(relay.log.Named("acme_graceful_shutdown_complete").size(), 1u);
}

// clientHello returns the first flight of an OpenSSL client offering `sni` and `alpnWire`.
std::vector<unsigned char> clientHello(const std::string& sni, const std::string& alpnWire) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, rbio, wbio);
  if (!sni.empty()) {
    SSL_set_tlsext_host_name(ssl, sni.c_str());
  }
  if (!alpnWire.empty()) {
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpnWire.data()),
                        static_cast<unsigned>(alpnWire.size()));
  }
  SSL_connect(ssl);
  char* data = nullptr;
  long n = BIO_get_mem_data(wbio, &data);
  std::vector<unsigned char> out(data, data + n);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}

TEST(ClientHello, NameAndProtocolsFromRealAndDamagedHellos) {
  const auto full = clientHello("relay.test", std::string("\x0a"
                                                          "acme-tls/1"
                                                          "\x08"
                                                          "http/1.1",
                                                          20));
  ClientHelloInfo info;
  ASSERT_EQ(ParseClientHello(full, info), ClientHelloParse::Complete);
  EXPECT_EQ(info.serverName, "relay.test");
  EXPECT_EQ(info.alpn, (std::vector<std::string>{"acme-tls/1", "http/1.1"}));

  ClientHelloInfo bare;
  ASSERT_EQ(ParseClientHello(clientHello("", ""), bare), ClientHelloParse::Complete);
  EXPECT_EQ(bare.serverName, "");
  EXPECT_TRUE(bare.alpn.empty());

  // Offset of the extensions' length: record and handshake headers, version, random, then
  // the session id, cipher suites and compression methods with their lengths.
  auto extsAt = [](const std::vector<unsigned char>& b) {
    std::size_t at = 5 + 4 + 2 + 32;
    at += 1 + b[at];
    at += 2 + ((std::size_t(b[at]) << 8) | b[at + 1]);
    at += 1 + b[at];
    return at;
  };
  auto damaged = [&](auto change) {
    auto b = full;
    change(b);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    ClientHelloParse want;
  };
  const Case cases[] = {
      {"empty", {}, ClientHelloParse::Incomplete},
      {"record header only", {full.begin(), full.begin() + 5}, ClientHelloParse::Incomplete},
      {"one byte short", {full.begin(), full.end() - 1}, ClientHelloParse::Incomplete},
      {"not a handshake record", damaged([](auto& b) { b[0] = 0x17; }), ClientHelloParse::Invalid},
      {"plain HTTP", {'G', 'E', 'T', ' ', '/', ' ', 'H'}, ClientHelloParse::Invalid},
      {"not a ClientHello", damaged([](auto& b) { b[5] = 0x02; }), ClientHelloParse::Invalid},
      {"handshake longer than record", damaged([](auto& b) { b[6] = 0x7f; }),
       ClientHelloParse::Invalid},
      {"extensions overrun", damaged([&](auto& b) { b[extsAt(b)] = 0xff; }),
       ClientHelloParse::Invalid},
      {"first extension overruns the list", damaged([&](auto& b) { b[extsAt(b) + 4] = 0xff; }),
       ClientHelloParse::Invalid},
  };
  for (const Case& c : cases) {
    ClientHelloInfo out;
    EXPECT_EQ(ParseClientHello(c.bytes, out), c.want) << c.name;
  }
}

} // namespace
} // namespace kestal::mgmt
