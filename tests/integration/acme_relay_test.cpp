// The relay binary with ACME: pointed at a private pebble through KESTAL_ACME_DIRECTORY_URL, it
// obtains a certificate for its configured name and serves /healthz over HTTPS with it.

#include "fixtures/acme_pebble.h"
#include "fixtures/process.h"
#include "fixtures/test_certs.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace kestal::testing {
namespace {

using namespace std::chrono_literals;
using mgmt::testing::HTTPSGet;
using mgmt::testing::Pebble;

TEST(ACMERelayTest, ServesHealthzWithACertificateFromTheConfiguredDirectory) {
  if (!Pebble::Available()) {
    GTEST_SKIP() << "pebble is not installed";
  }
  TempDir dir;
  WriteFile(dir / "relay.state",
            "{\n  \"relay_id\": \"relay-acme\",\n  \"relay_secret\": \"s3cret\"\n}");
  // Pebble's directory address is fixed before it starts; it learns the relay's ports (bound
  // by the relay, read from its readiness notification) when it starts.
  Pebble pebble;
  NotifySocket notify;
  Process relay(BinaryPath("kestal-relay"),
                {"-listen", "127.0.0.1:0", "-acme-http-addr", "127.0.0.1:0", "-acme-domains",
                 "relay.test", "-acme-email", "ops@example.test", "-acme-cache",
                 (dir / "acme").string(), "-quic-listen=", "-relay-state",
                 (dir / "relay.state").string()},
                {{"KESTAL_ACME_DIRECTORY_URL", pebble.DirectoryURL()},
                 {"SSL_CERT_FILE", pebble.CAFile()},
                 {"SSL_CERT_DIR", std::nullopt},
                 {"NOTIFY_SOCKET", notify.Path()}});
  auto listening = notify.WaitListening(relay, 30s);
  ASSERT_TRUE(listening);
  const int httpsPort = PortOf((*listening)["http"]);
  ASSERT_TRUE(pebble.Start(PortOf((*listening)["acme-http"]), httpsPort)) << pebble.Output();

  auto r = HTTPSGet("relay.test", httpsPort, "/healthz", pebble.RootFile());
  ASSERT_TRUE(r.ok) << r.error << "\n" << relay.Stdout() << "\n" << pebble.Output();
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(relay.WaitForOutput("acme_certificate_obtained", 5s)) << relay.Describe();
  // The cache holds the account key and the certificate, readable by the relay only.
  EXPECT_TRUE(std::filesystem::exists(dir / "acme"));
  EXPECT_EQ(std::filesystem::status(dir / "acme").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(40s), 0) << relay.Stdout();
}

} // namespace
} // namespace kestal::testing
