// The development coordinator on its own (one-time token, secrets, scripted answers, queued
// commands) and a relay that registers through it, obtains its mesh certificate from it and
// sends it the first heartbeat over mutual TLS.

#include "fixtures/process.h"
#include "fixtures/test_certs.h"

#include <algorithm>
#include <boost/json.hpp>
#include <curl/curl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>

namespace kestal::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t appendBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct Reply {
  long status = 0;
  std::string body;
};

// post sends one HTTPS POST trusting only `caFile`; status 0 when nothing answered.
Reply post(const std::string& url, const std::string& body, const std::string& caFile,
           const std::vector<std::string>& headers = {}) {
  Reply r;
  CURL* h = curl_easy_init();
  curl_slist* hs = curl_slist_append(nullptr, "Content-Type: application/json");
  for (const auto& line : headers) {
    hs = curl_slist_append(hs, line.c_str());
  }
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hs);
  curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (curl_easy_perform(h) == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  }
  curl_slist_free_all(hs);
  curl_easy_cleanup(h);
  return r;
}

// Devcoord runs kestal-devcoord in a fresh directory until the test ends.
struct Devcoord {
  TempDir dir;
  std::unique_ptr<Process> proc;
  std::string url;
  bool meshServer = false;

  explicit Devcoord(std::vector<std::string> extra = {}) {
    meshServer = std::ranges::find(extra, "-mesh-server-cert") != extra.end();
    std::vector<std::string> args = {"-dir", dir.Path().string(), "-token", "one-time-token"};
    args.insert(args.end(), extra.begin(), extra.end());
    proc = std::make_unique<Process>(BinaryPath("kestal-devcoord"), args);
    if (proc->WaitForOutput("devcoord_listening", 20s)) {
      url = readFile(dir / "url");
    }
  }
  // The CA that issued the coordinator's server certificate.
  std::string CA() const { return (dir / (meshServer ? "mesh-ca.pem" : "tls-ca.pem")).string(); }
  Reply Post(const std::string& path, const std::string& body,
             const std::vector<std::string>& headers = {}) const {
    return post(url + path, body, CA(), headers);
  }
};

std::string subjectCN(const std::string& pem, bool issuer = false) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (x == nullptr) {
    return "";
  }
  char buf[256] = {};
  X509_NAME_get_text_by_NID(issuer ? X509_get_issuer_name(x) : X509_get_subject_name(x),
                            NID_commonName, buf, sizeof(buf));
  X509_free(x);
  return buf;
}

TEST(DevcoordTest, TokenSecretsScriptsAndCommands) {
  Devcoord coord;
  ASSERT_FALSE(coord.url.empty()) << coord.proc->Stderr();

  // The registration token works once.
  EXPECT_EQ(coord.Post("/v1/relay/register", R"({"token":"wrong"})").status, 403);
  Reply reg = coord.Post("/v1/relay/register", R"({"token":"one-time-token"})");
  ASSERT_EQ(reg.status, 201) << reg.body;
  auto ident = json::parse(reg.body).as_object();
  std::string id(ident["relay_id"].as_string()), secret(ident["relay_secret"].as_string());
  EXPECT_EQ(coord.Post("/v1/relay/register", R"({"token":"one-time-token"})").status, 403);

  // Heartbeats need the relay's secret; a beat with nothing queued is answered 204.
  const std::string beat = R"({"relay_id":")" + id + R"(","connections":3})";
  EXPECT_EQ(coord.Post("/v1/relay/heartbeat", beat, {"X-Kestal-Relay-Secret: nope"}).status, 401);
  EXPECT_EQ(coord.Post("/v1/relay/heartbeat", beat).status, 401);
  EXPECT_EQ(coord.Post("/v1/relay/heartbeat", beat, {"X-Kestal-Relay-Secret: " + secret}).status,
            204);

  // Scripted answers come first, in order, then normal service resumes.
  ASSERT_EQ(coord
                .Post("/admin/script",
                      R"({"path":"/v1/relay/heartbeat","status":503,"body":"busy","times":2})")
                .status,
            200);
  for (int i = 0; i < 2; ++i) {
    Reply r = coord.Post("/v1/relay/heartbeat", beat, {"X-Kestal-Relay-Secret: " + secret});
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "busy");
  }
  // Queued commands are delivered once, in order.
  for (const char* agent : {"agent-1", "agent-2"}) {
    auto cmd = json::serialize(json::object{
        {"relay_id", id}, {"type", "redirect"}, {"agent_id", agent}, {"target", "r2:443"}});
    ASSERT_EQ(coord.Post("/admin/command", cmd).status, 200);
  }
  EXPECT_EQ(coord.Post("/admin/command", R"({"relay_id":"unknown"})").status, 404);
  Reply withCommands =
      coord.Post("/v1/relay/heartbeat", beat, {"X-Kestal-Relay-Secret: " + secret});
  ASSERT_EQ(withCommands.status, 200);
  auto commands = json::parse(withCommands.body).as_object()["commands"].as_array();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].as_object()["agent_id"], "agent-1");
  EXPECT_EQ(commands[1].as_object()["agent_id"], "agent-2");
  EXPECT_EQ(coord.Post("/v1/relay/heartbeat", beat, {"X-Kestal-Relay-Secret: " + secret}).status,
            204);

  // Re-registration under the known identifier replaces the secret.
  Reply rereg = coord.Post("/v1/relay/register", R"({"relay_id":")" + id + R"("})");
  ASSERT_EQ(rereg.status, 200);
  std::string newSecret(json::parse(rereg.body).as_object()["relay_secret"].as_string());
  EXPECT_NE(newSecret, secret);
  EXPECT_EQ(coord.Post("/v1/relay/heartbeat", beat, {"X-Kestal-Relay-Secret: " + secret}).status,
            401);

  // The recorded beats are the accepted ones, with their bodies.
  auto beats = json::parse(coord.Post("/admin/heartbeats", "").body).as_array();
  ASSERT_EQ(beats.size(), 3u);
  EXPECT_EQ(beats[0].as_object()["body"].as_object()["connections"], 3);
}

TEST(DevcoordTest, BadFlagsAreUsageErrors) {
  TempDir dir;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-dir", dir.Path().string(), "-listen", "127.0.0.1:notaport"},
        std::vector<std::string>{"-dir", dir.Path().string(), "-listen", "127.0.0.1:70000"},
        std::vector<std::string>{"-dir", dir.Path().string(), "-cert-hours", "x"},
        std::vector<std::string>{"-token", "t"}, std::vector<std::string>{"-bogus"}}) {
    Process p(BinaryPath("kestal-devcoord"), args);
    EXPECT_EQ(p.Wait(10s), 2) << args.back();
    EXPECT_NE(p.Stderr().find("usage:"), std::string::npos);
  }
}

// The relay's first start: it registers with the one-time token, stores its identity, obtains
// a mesh certificate for that identity, and 30 s later sends its first heartbeat over mutual
// TLS. This runs the real heartbeat schedule, so it takes about half a minute.
TEST(DevcoordTest, RelayRegistersObtainsItsCertificateAndSendsTheFirstHeartbeat) {
  // A coordinator that speaks mutual TLS serves a certificate of the mesh CA.
  Devcoord coord({"-request-client-cert", "-mesh-server-cert"});
  ASSERT_FALSE(coord.url.empty()) << coord.proc->Stderr();
  TempDir dir;
  NotifySocket notify;
  const auto state = dir / "relay.state", cert = dir / "relay.pem", key = dir / "relay.key";
  // Nobody connects to the relay here: its listeners take any free port, and the address it
  // advertises is a public one of its own.
  Process relay(BinaryPath("kestal-relay"),
                {"-insecure-http", "-listen", "127.0.0.1:0", "-quic-listen", "127.0.0.1:0",
                 "-quic-public-addr", "relay.test:4243", "-coordinator-url", coord.url + "/",
                 "-relay-reg-token", "one-time-token", "-relay-state", state.string(),
                 "-mesh-ca-cert", (dir / "mesh-ca.pem").string(), "-mesh-cert", cert.string(),
                 "-mesh-key", key.string()},
                {{"SSL_CERT_FILE", coord.CA()},
                 {"SSL_CERT_DIR", std::nullopt},
                 {"NOTIFY_SOCKET", notify.Path()}});
  // Ready means registered, certified and serving.
  ASSERT_TRUE(notify.WaitReady(relay, 30s));

  auto ident = json::parse(readFile(state)).as_object();
  std::string id(ident["relay_id"].as_string());
  EXPECT_TRUE(id.starts_with("relay-")) << id;
  EXPECT_EQ(std::filesystem::status(state).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(subjectCN(readFile(cert)), id);
  EXPECT_EQ(subjectCN(readFile(cert), true), "Kestal Dev Mesh CA");
  EXPECT_EQ(readFile(dir / "mesh-ca.pem"), readFile(coord.dir / "mesh-ca.pem"));
  // The secret never reaches the log.
  EXPECT_EQ(relay.Stdout().find(std::string(ident["relay_secret"].as_string())), std::string::npos);

  json::array beats;
  ASSERT_TRUE(WaitUntil(
      [&] {
        beats = json::parse(coord.Post("/admin/heartbeats", "").body).as_array();
        return !beats.empty();
      },
      45s))
      << relay.Stdout();
  auto first = beats[0].as_object();
  EXPECT_EQ(first["relay_id"], json::value(id));
  EXPECT_EQ(first["client_cert_verified"], true);
  auto body = first["body"].as_object();
  EXPECT_EQ(body["public_addr"], json::value("relay.test:4243"));
  // The public host with the management port as configured.
  EXPECT_EQ(body["http_addr"], json::value("relay.test:0"));

  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(40s), 0) << relay.Stdout();
}

} // namespace
} // namespace kestal::testing
