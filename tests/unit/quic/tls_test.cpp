// Server TLS settings that follow their files: rebuilt only when a file changes, published
// whole for new handshakes, and refreshed by the watch as soon as a file is written or replaced.

#include "quic_harness.h"

#include <filesystem>

namespace kestal::quic::qtest {
namespace {

using namespace std::chrono_literals;

TEST(ServerTLSFiles, RebuildsOnlyWhenAFileChanged) {
  PKI pki;
  auto files = ServerTLSFiles::Open("KESTAL", pki.CA(), pki.Cert("server"), pki.Key("server"));
  ASSERT_TRUE(files) << files.error().Message();
  auto first = (*files)->Current();
  ASSERT_TRUE(first);
  const uint64_t gen = (*files)->Generation();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE((*files)->Refresh());
  }
  EXPECT_EQ((*files)->Current(), first);
  EXPECT_EQ((*files)->Generation(), gen);

  // A missing authority file refuses new handshakes until it is back.
  const std::string moved = pki.CA() + ".away";
  std::filesystem::rename(pki.CA(), moved);
  EXPECT_FALSE((*files)->Refresh());
  EXPECT_EQ((*files)->Current(), nullptr);
  std::filesystem::rename(moved, pki.CA());
  ASSERT_TRUE((*files)->Refresh());
  ASSERT_TRUE((*files)->Current());
  EXPECT_NE((*files)->Current(), first);
}

TEST(ServerTLSFiles, WatchPublishesRenewedFilesBeforeTheNextHandshake) {
  PKI pki;
  asio::io_context io;
  auto files = ServerTLSFiles::Open("KESTAL", pki.CA(), pki.Cert("server"), pki.Key("server"));
  ASSERT_TRUE(files) << files.error().Message();
  TLSFilesWatch watch(io.get_executor(), *files);
  RunReady(io); // the watch is in place
  auto first = (*files)->Current();
  ASSERT_TRUE(first);

  struct Case {
    const char* how;
    std::function<void()> renew;
  };
  const Case cases[] = {
      {"written in place", [&] { pki.Put("server", pki.Authority().Issue("relay-2")); }},
      {"renamed over the old file",
       [&] {
         auto next = pki.Authority().Issue("relay-3");
         WriteFile(pki.Path("fresh.pem"), next.certPem);
         WriteFile(pki.Path("fresh.key"), next.keyPem);
         std::filesystem::rename(pki.Path("fresh.key"), pki.Key("server"));
         std::filesystem::rename(pki.Path("fresh.pem"), pki.Cert("server"));
       }},
  };
  for (const auto& c : cases) {
    auto before = (*files)->Current();
    c.renew();
    // Nobody calls Refresh: the watch notices the files.
    EXPECT_TRUE(PumpUntil(io, [&] {
      auto now = (*files)->Current();
      return now && now != before;
    })) << c.how;
  }
  EXPECT_NE((*files)->Current()->creds, first->creds);
}

TEST(ServerTLSFiles, ListenerPresentsRenewedCertificateWithoutRestart) {
  PKI pki;
  asio::io_context io;
  Server srv(io, pki);
  auto first = RunCo(io, Dial(io.get_executor(), srv.Addr(), pki.ClientTLS(), FastConfig()));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((**first)->PeerCertCN(), "relay-1");
  pki.Put("server", pki.Authority().Issue("relay-1-renewed"));
  auto second = RunCo(io, Dial(io.get_executor(), srv.Addr(), pki.ClientTLS(), FastConfig()));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((**second)->PeerCertCN(), "relay-1-renewed");
  EXPECT_FALSE((**first)->IsClosed());
}

} // namespace
} // namespace kestal::quic::qtest
