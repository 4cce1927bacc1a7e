#include "control/state.h"
#include "control/wire.h"
#include "fixtures/test_certs.h"
#include "pki/file_util.h"

#include <atomic>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace kestal::control {
namespace {

TEST(StateFile, ExactFormatModeAndAtomicReplacement) {
  kestal::testing::TempDir dir;
  auto path = (dir / "relay.state").string();
  kestal::testing::WriteFile(path, "previous content that is much longer than the new one", 0644);
  ASSERT_TRUE(SaveState(path, State("id-1", "se\"c<r>et")).has_value());
  EXPECT_EQ(pki::ReadFile(path).value(),
            "{\n  \"relay_id\": \"id-1\",\n  \"relay_secret\": \"se\\\"c\\u003cr\\u003eet\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1); // no temporary file left behind
  auto loaded = LoadState(path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->RelaySecret(), "se\"c<r>et");
}

TEST(StateFile, LoadCases) {
  kestal::testing::TempDir dir;
  struct Case {
    const char* name;
    const char* content;
    bool ok;
    const char* id;
    const char* secret;
  } cases[] = {
      {"empty object", "{}", true, "", ""},
      {"unknown keys ignored", R"({"relay_id":"a","x":1,"relay_secret":"b"})", true, "a", "b"},
      {"compact one line", R"({"relay_id":"a","relay_secret":"b"})", true, "a", "b"},
      {"text after the value", R"({"relay_id":"a"} {})", false, "", ""},
      {"not JSON", "relay_id=a", false, "", ""},
      {"not an object", "[]", false, "", ""},
      {"wrong type", R"({"relay_id":5})", false, "", ""},
      {"empty file", "", false, "", ""},
  };
  for (const auto& tc : cases) {
    auto path = dir / "s";
    kestal::testing::WriteFile(path, tc.content);
    auto st = LoadState(path.string());
    EXPECT_EQ(st.has_value(), tc.ok) << tc.name;
    if (st) {
      EXPECT_EQ(st->RelayID(), tc.id) << tc.name;
      EXPECT_EQ(st->RelaySecret(), tc.secret) << tc.name;
    } else {
      EXPECT_FALSE(Is(st.error(), pki::ErrNotExist)) << tc.name;
    }
  }
  auto missing = LoadState((dir / "absent").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), pki::ErrNotExist));
}

TEST(StateSecret, ReadersSeeWholeSecrets) {
  State state("id", std::string(64, 'a'));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    for (int i = 0; i < 20000 && !done; ++i) {
      std::string s = state.RelaySecret();
      if (s != std::string(64, 'a') && s != std::string(64, 'b')) {
        ++torn;
      }
    }
  });
  for (int i = 0; i < 2000; ++i) {
    state.SetRelaySecret(std::string(64, i % 2 ? 'a' : 'b'));
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(Wire, BaseURLDropsEveryTrailingSlash) {
  EXPECT_EQ(BaseURL("https://c.example.com"), "https://c.example.com");
  EXPECT_EQ(BaseURL("https://c.example.com///"), "https://c.example.com");
  EXPECT_EQ(BaseURL("https://c.example.com/api/"), "https://c.example.com/api");
  EXPECT_EQ(BaseURL("https://c.example.com//") + std::string(kHeartbeatPath),
            "https://c.example.com/v1/relay/heartbeat");
}

TEST(Wire, HeartbeatRequestKeyOrderAndOmission) {
  RelayHeartbeatRequest empty;
  empty.RelayID = "r";
  empty.Version = "1.0";
  empty.PublicAddr = "h:1";
  EXPECT_EQ(Encode(empty).value(),
            R"({"relay_id":"r","version":"1.0","connections":0,"max_connections":0,)"
            R"("datagrams_per_second":0,"uptime_sec":0,"public_addr":"h:1"})");

  RelayHeartbeatRequest full = empty;
  full.Connections = 3;
  full.MaxConnections = 10;
  full.UptimeSec = 42;
  full.HTTPAddr = "h:8082";
  RelayPeerActivity a;
  a.PeerNodeID = "agent-1";
  a.FirstSeen = SystemTime(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(250);
  a.LastSeen = SystemTime(std::chrono::seconds(1700000060));
  a.TotalConnects = 2;
  a.BytesIn = 10;
  a.BytesOut = 20;
  a.LastLatencyMs = 5;
  full.PeerActivities = {a};
  full.BytesInTotal = 1;
  full.BytesOutTotal = 2;
  full.HandshakesTotal = 3;
  full.P95Ms = 1.5;
  full.P99Ms = 2.25;
  std::string want =
      R"({"relay_id":"r","version":"1.0","connections":3,"max_connections":10,)"
      R"("datagrams_per_second":0,"uptime_sec":42,"public_addr":"h:1",)"
      R"("http_addr":"h:8082","peer_activities":[{"relay_id":"","peer_node_id":"agent-1",)"
      R"("first_seen":")" +
      FormatRFC3339NanoLocal(a.FirstSeen) + R"(","last_seen":")" +
      FormatRFC3339NanoLocal(a.LastSeen) +
      R"(","total_connects":2,"bytes_in":10,"bytes_out":20,"last_latency_ms":5}],)"
      R"("bytes_in_total":1,"bytes_out_total":2,"handshakes_total":3,)"
      R"("p95_ms":1.5,"p99_ms":2.25})";
  EXPECT_EQ(Encode(full).value(), want);

  // The coordinator side reads back what the relay wrote.
  RelayHeartbeatRequest back;
  ASSERT_TRUE(Decode(want, back).has_value());
  ASSERT_EQ(back.PeerActivities.size(), 1u);
  EXPECT_EQ(back.PeerActivities[0].FirstSeen, a.FirstSeen);
  EXPECT_EQ(back.P99Ms, 2.25);

  full.P95Ms = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(Encode(full).has_value());
}

TEST(Wire, RegisterAndRenewRecords) {
  RelayRegisterRequest first;
  first.Token = "t";
  first.PublicAddr = "h:1";
  first.MaxConnections = 7;
  first.Version = "v";
  EXPECT_EQ(Encode(first).value(),
            R"({"token":"t","public_addr":"h:1","region":"","max_connections":7,"version":"v"})");
  RelayRegisterRequest again;
  again.RelayID = "id";
  again.PublicAddr = "h:1";
  again.Version = "v";
  EXPECT_EQ(
      Encode(again).value(),
      R"({"relay_id":"id","public_addr":"h:1","region":"","max_connections":0,"version":"v"})");
  EXPECT_EQ(Encode(CertRenewRequest{"id"}).value(), R"({"relay_id":"id"})");
}

TEST(Wire, TolerantDecoding) {
  RelayHeartbeatResponse r;
  ASSERT_TRUE(
      Decode(R"({"commands":[{"type":"redirect","agent_id":"A","target":"t:1","x":1},)"
             R"({"type":"drain_all"}],"mesh_ca_cert":"PEM","unknown":{"a":[1]}}{"second":1})",
             r)
          .has_value());
  ASSERT_EQ(r.Commands.size(), 2u);
  EXPECT_EQ(r.Commands[0].AgentID, "A");
  EXPECT_EQ(r.Commands[1].Type, "drain_all");
  EXPECT_EQ(r.MeshCACert, "PEM");

  RelayHeartbeatResponse empty;
  auto st = Decode("  \n", empty);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrEmptyBody));

  // A mistyped key is an error, but the other keys are still read.
  RelayHeartbeatResponse partial;
  auto bad =
      Decode(R"({"commands":[{"type":"redirect","agent_id":"A"}],"mesh_ca_cert":7})", partial);
  EXPECT_FALSE(bad.has_value());
  EXPECT_EQ(partial.Commands.size(), 1u);

  CertRenewResponse renew;
  ASSERT_TRUE(Decode(R"({"ca_cert":"a","cert":"c","key":"k"})", renew).has_value());
  EXPECT_EQ(renew.CACertPrev, "");
  EXPECT_EQ(renew.Key, "k");
  RelayRegisterResponse reg;
  EXPECT_FALSE(Decode("<html>", reg).has_value());
}

} // namespace
} // namespace kestal::control
