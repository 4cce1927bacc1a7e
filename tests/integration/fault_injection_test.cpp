// Faults injected into the relay's surroundings with real processes: PostgreSQL stopped in the
// middle of a flush, a coordinator that hangs, stalls, fails or answers garbage, a full disk
// under the files the relay rewrites, a descriptor limit reached, and a wall clock stepped by
// hours. Each case checks that the fault is visible, that the relay keeps serving, and that it
// recovers once the fault is gone.
//
// Long cases (about 40 s each, fixed schedules of the relay binary): PostgresStoppedDuring-
// FlushAndStartedAgain (10 s flushes) and HungCoordinatorLeavesTheDataPlaneAlone (30 s
// heartbeats).

#include "common/rfc3339.h"
#include "config/config.h"
#include "control/cert_lifecycle.h"
#include "control/heartbeat.h"
#include "control/runtime.h"
#include "control/state.h"
#include "fixtures/event_recorder.h"
#include "fixtures/pg_cluster.h"
#include "fixtures/process.h"
#include "fixtures/test_certs.h"
#include "metrics/metrics.h"
#include "pki/file_util.h"
#include "pki/x509.h"
#include "quic/tls.h"

#include <arpa/inet.h>
#include <boost/json.hpp>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <set>
#include <signal.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestal::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t appendBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct Reply {
  long status = 0; // 0: nothing answered
  std::string body;
};

// request sends one HTTP(S) request (POST when `body` is given) trusting only `caFile`, with
// `bearer` as its authorization when given (the relay's /metrics takes its secret).
Reply request(const std::string& url, const std::optional<std::string>& body = std::nullopt,
              const std::string& caFile = "", long timeoutMs = 5000,
              const std::string& bearer = "") {
  Reply r;
  CURL* h = curl_easy_init();
  curl_slist* hs = curl_slist_append(nullptr, "Content-Type: application/json");
  if (!bearer.empty()) {
    hs = curl_slist_append(hs, ("Authorization: Bearer " + bearer).c_str());
  }
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hs);
  if (!caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (curl_easy_perform(h) == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  }
  curl_slist_free_all(hs);
  curl_easy_cleanup(h);
  return r;
}

// metricValue returns the value of the first exposition line that starts with `series` followed
// by a blank (a name, or a name with its labels as written), or nullopt.
std::optional<double> metricValue(const std::string& exposition, const std::string& series) {
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(series + " ")) {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return std::nullopt;
}

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// A stored relay identity lets the relay start without a coordinator.
std::string writeState(const TempDir& dir, const std::string& id = "relay-faults") {
  std::string path = (dir / "relay.state").string();
  WriteFile(path, "{\n  \"relay_id\": \"" + id + "\",\n  \"relay_secret\": \"s3cret\"\n}");
  return path;
}

// Devcoord runs kestal-devcoord in a fresh directory until the test ends.
struct Devcoord {
  TempDir dir;
  std::unique_ptr<Process> proc;
  std::string url;

  explicit Devcoord(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-dir", dir.Path().string(), "-token", "one-time-token"};
    args.insert(args.end(), extra.begin(), extra.end());
    proc = std::make_unique<Process>(BinaryPath("kestal-devcoord"), args);
    if (proc->WaitForOutput("devcoord_listening", 20s)) {
      url = readFile(dir / "url");
    }
  }
  std::string CA() const { return (dir / "tls-ca.pem").string(); }
  Reply Post(const std::string& path, const std::string& body) const {
    return request(url + path, body, CA());
  }
  // Script queues `times` answers for `path`.
  void Script(const std::string& path, int status, const std::string& body, int times,
              int delayMs = 0, int bodyRepeat = 1) const {
    auto r = Post("/admin/script", json::serialize(json::object{{"path", path},
                                                                {"status", status},
                                                                {"body", body},
                                                                {"times", times},
                                                                {"delay_ms", delayMs},
                                                                {"body_repeat", bodyRepeat}}));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  size_t Heartbeats() const {
    auto r = Post("/admin/heartbeats", "");
    return r.status == 200 ? json::parse(r.body).as_array().size() : 0;
  }
  // Register takes the one-time token and returns the identity.
  std::optional<control::State> Register() const {
    auto r = Post("/v1/relay/register", R"({"token":"one-time-token"})");
    if (r.status != 201) {
      ADD_FAILURE() << "register: " << r.status << " " << r.body;
      return std::nullopt;
    }
    auto o = json::parse(r.body).as_object();
    return control::State(std::string(o["relay_id"].as_string()),
                          std::string(o["relay_secret"].as_string()));
  }
};

// ---------------------------------------------------------------------------------------------
// PostgreSQL stopped while a flush waits inside its transaction, then started again.

TEST(FaultInjectionTest, PostgresStoppedDuringFlushAndStartedAgain) {
  auto bin = PostgresCluster::ServerBinDir();
  if (!bin) {
    GTEST_SKIP() << "PostgreSQL server programs are not installed";
  }
  auto cluster = PostgresCluster::Start();
  ASSERT_TRUE(cluster.has_value()) << cluster.error().Message();
  auto db = (*cluster)->CreateDatabase("faults");
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  TempDir dir;
  NotifySocket notify;
  Process relay(BinaryPath("kestal-relay"),
                {"-insecure-http", "-listen", "127.0.0.1:0", "-quic-listen=", "-db-url",
                 (*cluster)->URL(*db)},
                {{"KESTAL_RELAY_RELAY_STATE", writeState(dir)}, {"NOTIFY_SOCKET", notify.Path()}});
  auto listening = notify.WaitListening(relay, 30s);
  ASSERT_TRUE(listening);
  const std::string base = "http://" + (*listening)["http"];

  auto psql = [&](const std::string& sql) -> std::string {
    auto r = (*cluster)->Psql(sql, *db);
    return r ? *r : std::string("error: ") + r.error().Message();
  };
  auto flushes = [&] {
    auto n = (*cluster)->Psql("SELECT count(DISTINCT timestamp) FROM metrics", *db);
    return n && !n->empty() ? std::stol(*n) : -1L;
  };
  ASSERT_TRUE(WaitUntil([&] { return flushes() >= 1; }, 30s)) << relay.Describe();

  const long before = flushes(); // (reading the table waits while it is held)
  // Hold the table so that the next flush waits on its INSERT, then stop the server under it:
  // the flush's session is ended in the middle of its transaction.
  Process locker(*bin / "psql",
                 {"-X", "-q", "-d", (*cluster)->DSN(*db), "-c",
                  "BEGIN; LOCK TABLE metrics IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(60);"});
  ASSERT_TRUE(WaitUntil(
      [&] { return psql("SELECT count(*) FROM pg_locks WHERE NOT granted") != "0"; }, 20s))
      << relay.Describe();
  const auto down = std::chrono::steady_clock::now();
  ASSERT_TRUE((*cluster)->StopServer());
  locker.Wait(10s);

  // While the database is away the relay serves and says what it could not write.
  ASSERT_TRUE(relay.WaitForOutput("\"msg\":\"flush_error\"", 20s)) << relay.Describe();
  EXPECT_EQ(request(base + "/healthz").status, 200);
  ASSERT_TRUE(
      WaitUntil([&] { return countOf(relay.Stdout(), "\"msg\":\"flush_error\"") >= 2; }, 20s))
      << relay.Describe();
  ASSERT_TRUE((*cluster)->StartServer());
  const auto up = std::chrono::steady_clock::now();

  // Writing resumes on fresh sessions, and the broken ones are not piling up.
  ASSERT_TRUE(WaitUntil([&] { return flushes() > before; }, 30s)) << relay.Describe();
  EXPECT_LE(std::stol(psql("SELECT count(*) FROM pg_stat_activity WHERE datname = '" + *db +
                           "' AND pid <> pg_backend_pid()")),
            10L); // the pool's limit
  const std::string out = relay.Stdout();
  const size_t failedFlushes = countOf(out, "\"msg\":\"flush_error\"");
  const size_t failedInserts = countOf(out, "\"msg\":\"batch_insert_failed\"");
  EXPECT_GE(failedFlushes, 2u);
  // Three attempts each, then given up; a flush that began just before the server came back
  // may have failed an attempt or two and then succeeded.
  EXPECT_GE(failedInserts, 3 * failedFlushes) << out;
  EXPECT_LE(failedInserts, 3 * failedFlushes + 2) << out;

  // Counted: every failed attempt is in the relay's own metrics.
  auto exposition = request(base + "/metrics", std::nullopt, "", 5000, "s3cret").body;
  auto errors = metricValue(exposition, "observability_insert_errors_total");
  ASSERT_TRUE(errors) << exposition.substr(0, 2000);
  EXPECT_EQ(*errors, static_cast<double>(failedInserts));

  // No flush is stored twice: one row per series and snapshot time, and snapshot times are a
  // flush interval apart (a retried transaction that had committed would add one seconds later).
  EXPECT_EQ(psql("SELECT count(*) FROM (SELECT 1 FROM metrics GROUP BY timestamp, name, labels "
                 "HAVING count(*) > 1) d"),
            "0");
  EXPECT_EQ(psql("SELECT count(*) FROM (SELECT timestamp - lag(timestamp) OVER (ORDER BY "
                 "timestamp) AS gap FROM (SELECT DISTINCT timestamp FROM metrics) t) g "
                 "WHERE gap < interval '5 seconds'"),
            "0");
  // Bounded: what is missing is the flushes that fell into the outage, no more. The largest
  // gap between stored snapshots spans the outage plus at most two flush intervals and the
  // retry waits.
  const double outage = std::chrono::duration<double>(up - down).count();
  const double maxGap = std::stod(psql("SELECT COALESCE(extract(epoch FROM max(gap)), 0) FROM "
                                       "(SELECT timestamp - lag(timestamp) OVER (ORDER BY "
                                       "timestamp) AS gap FROM (SELECT DISTINCT timestamp FROM "
                                       "metrics) t) g"));
  EXPECT_LE(maxGap, outage + 2 * 10 + 3 + 2) << "outage " << outage << " s";
  EXPECT_LE(static_cast<double>(failedFlushes), outage / 10 + 2);

  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(40s), 0) << relay.Describe();
}

// ---------------------------------------------------------------------------------------------
// The coordinator failing in every way a remote server can. The heartbeat loop runs in this
// process with short intervals (the relay binary's 30 s heartbeat and 5 s limit are fixed)
// against the real development coordinator over HTTPS; the coordinator is stopped with SIGSTOP
// (accepts nothing, answers nothing), delayed past the limit, or scripted to fail.

struct HeartbeatRun {
  config::Config cfg;
  control::State state;
  std::unique_ptr<metrics::Metrics> m = metrics::NewWithRegistry("relay", nullptr);
  EventRecorder log;
  control::Runtime rt;
  std::jthread loop;

  uint64_t Failures() { return m->RelayHeartbeatFailuresTotal.Get(); }
  uint64_t Latencies(std::string_view status) {
    return m->HeartbeatLatency.WithLabelValues({"relay", status}).GetSnapshot().Count;
  }
};

TEST(FaultInjectionTest, CoordinatorFaultsShowAndHeartbeatsRecover) {
  Devcoord coord;
  ASSERT_FALSE(coord.url.empty()) << coord.proc->Stderr();
  ::setenv("SSL_CERT_FILE", coord.CA().c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  TempDir dir;
  HeartbeatRun run;
  auto ident = coord.Register();
  ASSERT_TRUE(ident);
  run.state = *ident;
  run.cfg.CoordinatorURL = coord.url;
  run.cfg.RelayStatePath = (dir / "relay.state").string();
  ASSERT_TRUE(control::SaveState(run.cfg.RelayStatePath, run.state));
  run.rt.timing.heartbeatInterval = 200ms;
  run.rt.timing.heartbeatTimeout = 1500ms;
  run.loop = std::jthread([&](std::stop_token st) {
    control::relayHeartbeatLoop(st, run.cfg, nullptr, &run.state, run.m.get(), &run.log, run.rt);
  });
  ASSERT_TRUE(WaitUntil([&] { return coord.Heartbeats() >= 1; }, 10s));

  const std::string hb = "/v1/relay/heartbeat";
  struct Case {
    const char* name;
    std::function<void()> inject; // starts the fault
    std::function<void()> clear;  // ends it (nothing for scripted faults, which run out)
    const char* event;            // the log line each failed beat writes
    bool transportFailure;        // counted in the heartbeat failure counter
    const char* errorHas = "";    // in the error of the last failed beat
  } cases[] = {
      {"unreachable: stopped for 5 s (25 intervals)", [&] { coord.proc->Signal(SIGSTOP); },
       [&] { coord.proc->Signal(SIGCONT); }, "heartbeat_failed", true},
      {"slower than the time limit",
       [&] { coord.Script(hb, 204, "", 3, 4000); },
       {},
       "heartbeat_failed",
       true},
      {"server errors",
       [&] { coord.Script(hb, 503, "overloaded", 5); },
       {},
       "heartbeat_invalid_status",
       false},
      {"garbage body",
       [&] { coord.Script(hb, 200, "\x01{{not json at all", 5); },
       {},
       "heartbeat_decode_error",
       false},
      {"huge body (8 MiB)",
       [&] { coord.Script(hb, 200, std::string(8192, 'x'), 3, 0, 1024); },
       {},
       "heartbeat_failed",
       true,
       "larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t events = run.log.Count(c.event);
    const uint64_t failures = run.Failures();
    c.inject();
    if (c.clear) {
      std::this_thread::sleep_for(5s);
      EXPECT_GE(run.log.Count(c.event), events + 2) << "every failed beat is logged";
      c.clear();
    } else {
      EXPECT_TRUE(WaitUntil([&] { return run.log.Count(c.event) >= events + 3; }, 20s));
    }
    if (*c.errorHas != '\0') {
      auto failed = run.log.Named(c.event);
      ASSERT_FALSE(failed.empty());
      EXPECT_NE(failed.back().Text("error").find(c.errorHas), std::string::npos)
          << failed.back().Text("error");
    }
    if (c.transportFailure) {
      EXPECT_GE(run.Failures(), failures + 2);
    } else {
      EXPECT_EQ(run.Failures(), failures);
    }
    // Recovered: the coordinator records new accepted beats, and they count as successes.
    const size_t accepted = coord.Heartbeats();
    const uint64_t successes = run.Latencies("success");
    EXPECT_TRUE(WaitUntil(
        [&] {
          return coord.Heartbeats() >= accepted + 2 && run.Latencies("success") >= successes + 2;
        },
        20s));
  }
  // The failures were visible in the metrics too, under the error status.
  EXPECT_GT(run.Latencies("error"), 0u);
  for (const auto& e : run.log.Named("heartbeat_failed")) {
    EXPECT_FALSE(e.Text("error").empty());
  }
  run.loop.request_stop();
  run.loop.join();
  // A beat abandoned while the coordinator was stopped must not have been sent twice: every
  // accepted beat is a distinct tick.
  EXPECT_LE(coord.Heartbeats(), run.Latencies("success"));
}

// The relay binary with its real 30 s schedule: the coordinator is stopped before the first
// heartbeat, which then runs into its time limit while two agent pairs exchange datagrams
// through the relay. The relay's wall clock is also put 20 hours ahead once it is ready (see
// the shim further down): its certificate (a day from the coordinator) is then 4 hours from
// expiry, inside the 6-hour renewal margin, so the renewal check on the same 30 s tick must
// start a renewal, while the tick itself, kept on the monotonic clock, comes neither early nor
// late. Long case (about 40 s: the first heartbeat comes 30 s after the start).
TEST(FaultInjectionTest, HungCoordinatorLeavesTheDataPlaneAlone) {
  Devcoord coord({"-request-client-cert", "-mesh-server-cert"});
  ASSERT_FALSE(coord.url.empty()) << coord.proc->Stderr();
  TempDir dir;
  NotifySocket notify;
  Process relay(BinaryPath("kestal-relay"),
                {"-insecure-http", "-listen", "127.0.0.1:0", "-quic-listen", "127.0.0.1:0",
                 "-quic-public-addr", "relay.test:4243", "-coordinator-url", coord.url,
                 "-relay-reg-token", "one-time-token", "-relay-state",
                 (dir / "relay.state").string(), "-mesh-ca-cert", (dir / "mesh-ca.pem").string(),
                 "-mesh-cert", (dir / "relay.pem").string(), "-mesh-key",
                 (dir / "relay.key").string()},
                {{"SSL_CERT_FILE", (coord.dir / "mesh-ca.pem").string()},
                 {"SSL_CERT_DIR", std::nullopt},
                 {"NOTIFY_SOCKET", notify.Path()},
                 {"LD_PRELOAD", BinaryPath("libkestal_clock_shift.so").string()},
                 {"KESTAL_TEST_CLOCK_SHIFT", (dir / "clock-shift").string()}});
  const auto started = std::chrono::steady_clock::now();
  auto listening = notify.WaitListening(relay, 30s);
  ASSERT_TRUE(listening);
  WriteFile(dir / "clock-shift", std::to_string(20 * 3600), 0644);
  const std::string quicAddr = (*listening)["quic"];
  const std::string base = "http://" + (*listening)["http"];

  // Agents start a few seconds before the first heartbeat and run past its time limit.
  std::this_thread::sleep_until(started + 24s);
  Process bench(BinaryPath("kestal-agent"),
                {"bench", "-json", "-mode", "latency", "-pairs", "2", "-rate", "100", "-duration",
                 "14s", "-timeout", "10s", "-relay", quicAddr, "-ca",
                 (coord.dir / "mesh-ca.pem").string(), "-ca-key",
                 (coord.dir / "mesh-ca.key").string()});
  std::this_thread::sleep_until(started + 26s);
  EXPECT_EQ(coord.Heartbeats(), 0u) << "a heartbeat before its tick";
  EXPECT_EQ(relay.Stdout().find("relay_cert_renewing"), std::string::npos);
  coord.proc->Signal(SIGSTOP);
  ASSERT_TRUE(relay.WaitForOutput("\"msg\":\"heartbeat_failed\"", 30s)) << relay.Describe();
  ASSERT_EQ(bench.Wait(40s), 0) << bench.Describe();
  EXPECT_NE(relay.Stdout().find("\"msg\":\"relay_cert_renewing\""), std::string::npos)
      << relay.Describe();
  coord.proc->Signal(SIGCONT);
  auto result = json::parse(bench.StdoutLines().back()).as_object();
  EXPECT_GT(result["pings"].to_number<uint64_t>(), 1000u);
  EXPECT_EQ(result["pongs"], result["pings"]) << json::serialize(result);
  auto secret = control::LoadState((dir / "relay.state").string());
  ASSERT_TRUE(secret);
  auto exposition = request(base + "/metrics", std::nullopt, "", 5000, secret->RelaySecret()).body;
  EXPECT_EQ(metricValue(exposition, "kestal_relay_heartbeat_failures_total"), 1.0)
      << exposition.substr(0, 2000);
  EXPECT_EQ(request(base + "/healthz").status, 200);
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(40s), 0) << relay.Describe();
}

// ---------------------------------------------------------------------------------------------
// A full disk under the state file, the renewed certificate and key, and the CA bundle. The
// files live on a small tmpfs mounted in a mount namespace of this test process (each test runs
// in a process of its own), filled up with a file of 4 KiB pages that the test frees page by
// page.

class FullDisk {
public:
  explicit FullDisk(const fs::path& at) : at_(at) {
    if (::unshare(CLONE_NEWNS) != 0) {
      error_ = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
      error_ = std::string("mount: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~FullDisk() {
    if (mounted_) {
      ::umount2(at_.c_str(), MNT_DETACH);
    }
  }
  const std::string& Error() const { return error_; }

  // Fill takes every free page, then gives back `leave` of them.
  void Fill(int leave = 0) {
    const std::string page(4096, 'f');
    for (int i = 0; i < 1000; ++i) {
      const fs::path p = at_ / ("filler-" + std::to_string(fillers_));
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) {
        break;
      }
      const ssize_t n = ::write(fd, page.data(), page.size());
      ::close(fd);
      if (n != static_cast<ssize_t>(page.size())) {
        ::unlink(p.c_str());
        break;
      }
      ++fillers_;
    }
    Free(leave);
  }
  void Free(int pages) {
    for (; pages > 0 && fillers_ > 0; --pages) {
      --fillers_;
      ::unlink((at_ / ("filler-" + std::to_string(fillers_))).c_str());
    }
  }
  void FreeAll() { Free(fillers_); }
  // Leftovers lists files other than the fillers and `keep` (temporary files of a failed write).
  std::vector<std::string> Leftovers(const std::set<std::string>& keep) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(at_)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with("filler-") && !keep.contains(name)) {
        out.push_back(name);
      }
    }
    return out;
  }

private:
  fs::path at_;
  std::string error_;
  bool mounted_ = false;
  int fillers_ = 0;
};

TEST(FaultInjectionTest, FullDiskKeepsOldFilesAndTheNextAttemptSucceeds) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root for a mount namespace";
  }
  Devcoord coord;
  ASSERT_FALSE(coord.url.empty()) << coord.proc->Stderr();
  ::setenv("SSL_CERT_FILE", coord.CA().c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  auto ident = coord.Register();
  ASSERT_TRUE(ident);

  TempDir dir;
  FullDisk disk(dir.Path());
  ASSERT_TRUE(disk.Error().empty()) << disk.Error();
  // The relay's files as an operator left them: an identity, and a certificate of an older CA
  // that expires within the renewal margin, so that every renewal tick tries again.
  TestCA oldCA("Old Mesh CA");
  CertOptions soon;
  soon.validFor = std::chrono::hours(1);
  auto oldCert = oldCA.Issue(ident->RelayID(), soon);
  config::Config cfg;
  cfg.CoordinatorURL = coord.url;
  cfg.RelayStatePath = (dir / "relay.state").string();
  cfg.MeshCert = (dir / "relay.pem").string();
  cfg.MeshKey = (dir / "relay.key").string();
  cfg.MeshCACert = (dir / "mesh-ca.pem").string();
  ASSERT_TRUE(control::SaveState(cfg.RelayStatePath, *ident));
  WriteFile(cfg.MeshCert, oldCert.certPem);
  WriteFile(cfg.MeshKey, oldCert.keyPem);
  WriteFile(cfg.MeshCACert, oldCA.CertPem());
  const std::set<std::string> files = {"relay.state", "relay.pem", "relay.key", "mesh-ca.pem"};
  std::map<std::string, std::string> original;
  for (const auto& f : files) {
    original[f] = readFile(dir / f);
  }
  // The relay keeps serving with the old files: they still make its TLS settings, as every
  // handshake rebuilds them from disk.
  auto servesWithOldFiles = [&] {
    for (const auto& f : files) {
      EXPECT_EQ(readFile(dir / f), original[f]) << f;
    }
    EXPECT_TRUE(control::LoadState(cfg.RelayStatePath));
    EXPECT_TRUE(pki::LoadKeyPairFiles(cfg.MeshCert, cfg.MeshKey));
    auto tls =
        quic::NewServerTLSConfigFromFiles("KESTAL", cfg.MeshCACert, cfg.MeshCert, cfg.MeshKey);
    EXPECT_TRUE(tls.has_value()) << (tls ? "" : tls.error().Message());
    EXPECT_EQ(disk.Leftovers(files), std::vector<std::string>{});
  };

  // A renewal answer whose key takes more room than the certificate frees: without staging
  // both, the new certificate would land beside the old key and fail every handshake.
  const std::string cert = readFile(coord.dir / "mesh-ca.pem"); // any certificate text
  const std::string bigKey = std::string(6000, '#') + "\n" + oldCert.keyPem;

  struct Case {
    const char* name;
    int leavePages;
    std::function<Status()> attempt;
    const char* errorPrefix;
  } cases[] = {
      {"state file", 0,
       [&] {
         return control::SaveState(cfg.RelayStatePath, control::State(ident->RelayID(), "new"));
       },
       "write tmp: "},
      {"CA bundle", 0, [&] { return control::renewRelayCert({}, cfg); },
       "update ca trust bundle: "},
      {"certificate and key", 1,
       [&] {
         coord.Script("/v1/relay/cert-renew", 200,
                      json::serialize(json::object{{"cert", cert}, {"key", bigKey}}), 1);
         return control::renewRelayCert({}, cfg);
       },
       "write key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    disk.Fill(c.leavePages);
    auto st = c.attempt();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Message().starts_with(c.errorPrefix)) << st.error().Message();
    EXPECT_NE(st.error().Message().find("o space left on device"), std::string::npos)
        << st.error().Message();
    servesWithOldFiles();
    disk.FreeAll();
  }

  // The renewal loop with the disk full: one error line per attempt, the old files intact,
  // and the first tick after space returns renews.
  EventRecorder log;
  auto m = metrics::NewWithRegistry("relay", nullptr);
  control::Runtime rt;
  rt.timing.renewalInterval = 150ms;
  disk.Fill(0);
  std::jthread loop(
      [&](std::stop_token st) { control::relayCertRenewalLoop(st, cfg, m.get(), &log, rt); });
  ASSERT_TRUE(WaitUntil([&] { return log.Count("relay_cert_renewal_error") >= 3; }, 10s));
  EXPECT_LE(log.Count("relay_cert_renewing") - log.Count("relay_cert_renewal_error"), 1u);
  for (const auto& e : log.Named("relay_cert_renewal_error")) {
    EXPECT_NE(e.Text("error").find("o space left on device"), std::string::npos) << e.Text("error");
  }
  servesWithOldFiles();
  const size_t errors = log.Count("relay_cert_renewal_error");
  disk.FreeAll();
  ASSERT_TRUE(WaitUntil([&] { return log.Count("relay_cert_renewed") >= 1; }, 10s));
  loop.request_stop();
  loop.join();
  EXPECT_LE(log.Count("relay_cert_renewal_error"), errors + 1); // at most one tick in flight
  EXPECT_EQ(m->RelayCertRenewalTotal.WithLabelValues({"success"}).Get(), 1u);

  // Renewed: a certificate for this relay from the coordinator's CA, its key beside it, the
  // bundle trusting both CAs, and no temporary file left.
  auto pair = pki::LoadKeyPairFiles(cfg.MeshCert, cfg.MeshKey);
  ASSERT_TRUE(pair) << pair.error().Message();
  EXPECT_NE(readFile(cfg.MeshCert), original["relay.pem"]);
  EXPECT_FALSE(control::relayCertNeedsRenewal(cfg.MeshCert, ident->RelayID()));
  EXPECT_TRUE(control::meshCABundleCovers(cfg.MeshCACert, oldCA.CertPem()));
  EXPECT_TRUE(control::meshCABundleCovers(cfg.MeshCACert, readFile(coord.dir / "mesh-ca.pem")));
  EXPECT_EQ(disk.Leftovers(files), std::vector<std::string>{});
  // And the identity can be saved again.
  EXPECT_TRUE(control::SaveState(cfg.RelayStatePath, control::State(ident->RelayID(), "new")));

  // A re-registration while the disk is full: the coordinator has replaced the secret, which
  // cannot be saved. Heartbeats go on with the new secret from memory; the save is retried on
  // every tick (one error line each) and made on the first tick after space returns, so that
  // the certificate renewal, which reads the file, is not refused from then on.
  ASSERT_TRUE(control::SaveState(cfg.RelayStatePath, *ident));
  const std::string savedState = readFile(cfg.RelayStatePath);
  config::Config plain = cfg; // secret-authenticated heartbeats: the coordinator is not mesh
  plain.MeshCert.clear();
  plain.MeshKey.clear();
  plain.MeshCACert.clear();
  control::State state = *ident;
  control::Runtime hbrt;
  hbrt.timing.heartbeatInterval = 150ms;
  hbrt.timing.heartbeatTimeout = 1500ms;
  hbrt.timing.reregisterBackoffUnit = 10ms;
  EventRecorder hblog;
  std::jthread beats([&](std::stop_token st) {
    control::relayHeartbeatLoop(st, plain, nullptr, &state, m.get(), &hblog, hbrt);
  });
  ASSERT_TRUE(WaitUntil([&] { return coord.Heartbeats() >= 1; }, 10s));
  disk.Fill(0);
  coord.Script("/v1/relay/heartbeat", 401, "", 5); // the fifth re-registers
  ASSERT_TRUE(WaitUntil([&] { return hblog.Count("heartbeat_reregister_failed") == 1; }, 10s));
  EXPECT_NE(hblog.Named("heartbeat_reregister_failed")[0].Text("error").find("save state"),
            std::string::npos);
  EXPECT_NE(state.RelaySecret(), ident->RelaySecret());
  ASSERT_TRUE(WaitUntil([&] { return hblog.Count("relay_state_save_failed") >= 3; }, 10s));
  const size_t accepted = coord.Heartbeats();
  EXPECT_TRUE(WaitUntil([&] { return coord.Heartbeats() >= accepted + 2; }, 10s));
  EXPECT_EQ(readFile(cfg.RelayStatePath), savedState);
  EXPECT_EQ(disk.Leftovers(files), std::vector<std::string>{});
  disk.FreeAll();
  ASSERT_TRUE(WaitUntil([&] { return hblog.Count("relay_state_saved") == 1; }, 10s));
  const size_t saveErrors = hblog.Count("relay_state_save_failed");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(hblog.Count("relay_state_save_failed"), saveErrors); // no more attempts
  beats.request_stop();
  beats.join();
  auto onDisk = control::LoadState(cfg.RelayStatePath);
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(onDisk->RelaySecret(), state.RelaySecret());
  EXPECT_TRUE(control::renewRelayCert({}, cfg)) << "renewal with the saved secret";
}

// ---------------------------------------------------------------------------------------------
// The descriptor limit reached. The relay runs with a low RLIMIT_NOFILE and idle management
// connections take every descriptor it may open. QUIC agents cost the relay no descriptor (one
// UDP socket per worker serves them all, and the certificate files are read through a watch
// that holds them in memory), so agents still get in; the management server sheds its idle
// connections at the header time limit and answers again; once the connections go, the
// descriptors return to what they were.
TEST(FaultInjectionTest, DescriptorsExhaustedLeaveAgentsInAndRecover) {
  TestCA ca;
  TempDir dir;
  WriteFile(dir / "ca.pem", ca.CertPem());
  for (const char* who : {"relay-faults", "probe"}) {
    auto c = ca.Issue(who);
    WriteFile(dir / (std::string(who) + ".pem"), c.certPem);
    WriteFile(dir / (std::string(who) + ".key"), c.keyPem);
  }
  constexpr int kLimit = 96;
  NotifySocket notify;
  Process relay("/bin/sh",
                {"-c", "ulimit -n " + std::to_string(kLimit) + " && exec \"$0\" \"$@\"",
                 BinaryPath("kestal-relay").string(), "-insecure-http", "-listen", "127.0.0.1:0",
                 "-quic-listen", "127.0.0.1:0", "-quic-workers", "2", "-mesh-ca-cert",
                 (dir / "ca.pem").string(), "-mesh-cert", (dir / "relay-faults.pem").string(),
                 "-mesh-key", (dir / "relay-faults.key").string(), "-relay-state", writeState(dir)},
                {{"NOTIFY_SOCKET", notify.Path()}});
  auto listening = notify.WaitListening(relay, 20s);
  ASSERT_TRUE(listening);
  const std::string quicAddr = (*listening)["quic"];
  const std::string httpAddr = (*listening)["http"];
  const std::string base = "http://" + httpAddr;
  auto ping = [&] {
    Process p(BinaryPath("kestal-agent"),
              {"ping", "-relay", quicAddr, "-ca", (dir / "ca.pem").string(), "-cert",
               (dir / "probe.pem").string(), "-key", (dir / "probe.key").string(), "-timeout",
               "3s"});
    return p.Wait(10s);
  };
  ASSERT_EQ(ping(), 0);
  const size_t baseline = openDescriptors(relay.Pid());
  ASSERT_LT(baseline + 8, static_cast<size_t>(kLimit)) << "the limit leaves no room to test";

  // Idle connections to the management port until the relay holds every descriptor it may.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(PortOf(httpAddr)));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  std::vector<int> held;
  for (int i = 0; i < kLimit + 16; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    held.push_back(fd);
  }
  ASSERT_TRUE(WaitUntil([&] { return openDescriptors(relay.Pid()) >= kLimit; }, 10s))
      << openDescriptors(relay.Pid());

  // Agents are admitted and the relay lives.
  EXPECT_EQ(ping(), 0) << relay.Describe();
  EXPECT_TRUE(relay.Running());
  // A renewal lands while no descriptor is free: the relay cannot read the new files now, but
  // must pick them up once it can.
  auto renewed = ca.Issue("relay-faults");
  ASSERT_TRUE(pki::ReplaceFile(dir / "relay-faults.pem", renewed.certPem, 0600));
  ASSERT_TRUE(pki::ReplaceFile(dir / "relay-faults.key", renewed.keyPem, 0600));
  std::this_thread::sleep_for(500ms);
  EXPECT_GE(openDescriptors(relay.Pid()), static_cast<size_t>(kLimit)) << "not exhausted";

  // The management server keeps accepting after running out (it backs off, then retries) and
  // drops connections that send nothing, so a request gets through while the flood goes on.
  EXPECT_EQ(request(base + "/healthz", std::nullopt, "", 20000).status, 200);

  // The connections go: everything is as before.
  for (int fd : held) {
    ::close(fd);
  }
  EXPECT_TRUE(WaitUntil(
      [&] { return request(base + "/healthz", std::nullopt, "", 2000).status == 200; }, 20s))
      << relay.Describe();
  EXPECT_EQ(ping(), 0) << relay.Describe();
  EXPECT_TRUE(WaitUntil([&] { return openDescriptors(relay.Pid()) <= baseline + 2; }, 10s))
      << openDescriptors(relay.Pid()) << " descriptors, " << baseline << " at the start";
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(40s), 0) << relay.Describe();
}

// ---------------------------------------------------------------------------------------------
// The wall clock stepped by hours under a running relay. A time namespace shifts only the
// monotonic clocks, so the relay runs with a preloaded shim that shifts CLOCK_REALTIME (and
// time(), gettimeofday()) by the seconds in a file the test rewrites. Sessions and their timers
// run on the monotonic clock and must not notice; certificate checks run on the wall clock and
// must follow it.

TEST(FaultInjectionTest, WallClockStepsMoveCertificateChecksOnly) {
  const fs::path shim = BinaryPath("libkestal_clock_shift.so");
  ASSERT_TRUE(fs::exists(shim)) << shim;
  TestCA ca;
  TempDir dir;
  WriteFile(dir / "ca.pem", ca.CertPem());
  WriteFile(dir / "ca.key", ca.KeyPem());
  for (const char* who : {"relay-faults", "probe"}) {
    auto c = ca.Issue(who); // valid from an hour ago for a day
    WriteFile(dir / (std::string(who) + ".pem"), c.certPem);
    WriteFile(dir / (std::string(who) + ".key"), c.keyPem);
  }
  const fs::path shiftFile = dir / "clock-shift";
  auto step = [&](long long seconds) {
    WriteFile(shiftFile, std::to_string(seconds) + "\n", 0644);
    std::this_thread::sleep_for(100ms); // the shim re-reads every 20 ms
  };
  step(0);
  NotifySocket notify;
  Process relay(BinaryPath("kestal-relay"),
                {"-insecure-http", "-listen", "127.0.0.1:0", "-quic-listen", "127.0.0.1:0",
                 "-mesh-ca-cert", (dir / "ca.pem").string(), "-mesh-cert",
                 (dir / "relay-faults.pem").string(), "-mesh-key",
                 (dir / "relay-faults.key").string(), "-relay-state", writeState(dir)},
                {{"NOTIFY_SOCKET", notify.Path()},
                 {"LD_PRELOAD", shim.string()},
                 {"KESTAL_TEST_CLOCK_SHIFT", shiftFile.string()}});
  auto listening = notify.WaitListening(relay, 20s);
  ASSERT_TRUE(listening);
  const std::string quicAddr = (*listening)["quic"];
  const std::string base = "http://" + (*listening)["http"];
  auto ping = [&] {
    Process p(BinaryPath("kestal-agent"),
              {"ping", "-relay", quicAddr, "-ca", (dir / "ca.pem").string(), "-cert",
               (dir / "probe.pem").string(), "-key", (dir / "probe.key").string(), "-timeout",
               "3s"});
    return p.Wait(10s);
  };

  // A pair of agents exchanges datagrams while the clock jumps forward and back by five hours:
  // no session drops and every ping is answered.
  Process bench(BinaryPath("kestal-agent"),
                {"bench", "-json", "-mode", "latency", "-pairs", "2", "-rate", "100", "-duration",
                 "5s", "-timeout", "10s", "-relay", quicAddr, "-ca", (dir / "ca.pem").string(),
                 "-ca-key", (dir / "ca.key").string()});
  ASSERT_TRUE(WaitUntil([&] { return request(base + "/healthz").status == 200; }, 5s));
  std::this_thread::sleep_for(2s);
  step(5 * 3600);
  std::this_thread::sleep_for(1s);
  step(-5 * 3600);
  std::this_thread::sleep_for(1s);
  step(0);
  ASSERT_EQ(bench.Wait(30s), 0) << bench.Describe();
  auto result = json::parse(bench.StdoutLines().back()).as_object();
  EXPECT_GT(result["pings"].to_number<uint64_t>(), 0u);
  EXPECT_EQ(result["pongs"], result["pings"]) << json::serialize(result);

  // New handshakes judge certificates by the wall clock: within their validity they pass, a
  // day later the agent's certificate has expired, five hours earlier it is not valid yet.
  struct Case {
    long long shift;
    bool admitted;
  } cases[] = {{3 * 3600, true}, {30 * 3600, false}, {-5 * 3600, false}, {0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("wall clock shifted by " + std::to_string(c.shift) + " s");
    step(c.shift);
    EXPECT_EQ(ping() == 0, c.admitted) << relay.Describe();
    EXPECT_TRUE(relay.Running());
  }

  // A stop a day ahead: the shutdown still completes in time (its limits are monotonic), and
  // its log lines carry the shifted time, which shows that the shim reaches the relay.
  step(24 * 3600);
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(40s), 0) << relay.Describe();
  auto last = json::parse(relay.StdoutLines().back()).as_object();
  auto stamp = ParseRFC3339(std::string(last["ts"].as_string()));
  ASSERT_TRUE(stamp);
  EXPECT_GT(*stamp, std::chrono::system_clock::now() + std::chrono::hours(23));
}

} // namespace
} // namespace kestal::testing
