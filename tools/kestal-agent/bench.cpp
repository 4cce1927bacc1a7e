#include "bench.h"

#include "common/json_writer.h"
#include "pki/file_util.h"
#include "protocol.h"
#include "quic/endpoint.h"
#include "quic/transport.h"
#include "timeout.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <random>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <variant>
#include <vector>

namespace kestal::agent {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using quic::Bytes;
using quic::Connection;
using quic::Notifier;
using quic::Stream;

// Datagrams handed to the transport and not yet in a packet, per sender. Below the transport's
// send queue, so a callback sender never sees "queue full".
constexpr uint64_t kSendAhead = 128;
// Time given to datagrams still in flight once the senders stopped.
constexpr auto kDrain = std::chrono::milliseconds(300);
// With an end-to-end window: a pair that received nothing for this long counts what is
// outstanding as lost and goes on sending.
constexpr auto kLossTimeout = std::chrono::milliseconds(10);
// Registration message of the UDP forwarder: "KFWD", pair key (8 bytes), side (1 byte).
constexpr size_t kRegLen = 13;
constexpr size_t kAckLen = 13; // "KACK", pair key, 1 when the partner is known

struct BenchFailure {
  std::string msg;
};

// ---- process figures from /proc ----

// CPU seconds from a /proc stat file (a process's or one of its threads').
std::optional<double> statCPUSeconds(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) {
    return std::nullopt;
  }
  // The command name may hold spaces and parentheses: fields start after the last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream fields(line.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // Field 3 (state) is the first after the name; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) {
      utime = std::stoull(f);
    } else if (i == 15) {
      stime = std::stoull(f);
    }
  }
  if (!fields) {
    return std::nullopt;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::optional<double> processCPUSeconds(int pid) {
  return statCPUSeconds("/proc/" + std::to_string(pid) + "/stat");
}

// CPU seconds of each thread of a process, by thread id.
std::map<std::string, double> threadCPUSeconds(int pid) {
  std::map<std::string, double> out;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    if (auto c = statCPUSeconds(e.path().string() + "/stat")) {
      out[e.path().filename().string()] = *c;
    }
  }
  return out;
}

std::optional<uint64_t> processRSSKB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) {
      return std::stoull(line.substr(6));
    }
  }
  return std::nullopt;
}

double selfCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// ---- result line ----

class Report {
public:
  void Add(std::string key, std::string v) { fields_.push_back({std::move(key), std::move(v)}); }
  void Add(std::string key, const char* v) { Add(std::move(key), std::string(v)); }
  void Add(std::string key, uint64_t v) { fields_.push_back({std::move(key), v}); }
  void Add(std::string key, double v) {
    if (std::isfinite(v)) {
      fields_.push_back({std::move(key), v});
    }
  }

  std::string Render(bool json) const {
    if (json) {
      JSONWriter w;
      w.BeginObject();
      for (const auto& [k, v] : fields_) {
        w.Key(k);
        if (auto* s = std::get_if<std::string>(&v)) {
          w.String(*s);
        } else if (auto* u = std::get_if<uint64_t>(&v)) {
          w.Uint(*u);
        } else {
          w.Double(round3(std::get<double>(v)));
        }
      }
      w.EndObject();
      return w.Take();
    }
    std::string out;
    for (const auto& [k, v] : fields_) {
      if (!out.empty()) {
        out += ' ';
      }
      out += k + "=";
      if (auto* s = std::get_if<std::string>(&v)) {
        out += *s;
      } else if (auto* u = std::get_if<uint64_t>(&v)) {
        out += std::to_string(*u);
      } else {
        AppendJSONDouble(out, round3(std::get<double>(v)));
      }
    }
    return out;
  }

private:
  static double round3(double v) {
    // Three significant decimals are plenty for noisy figures and keep the line short.
    if (v == 0) {
      return 0;
    }
    const double mag = std::pow(10.0, 3 - std::ceil(std::log10(std::fabs(v))));
    return std::round(v * mag) / mag;
  }
  std::vector<std::pair<std::string, std::variant<std::string, uint64_t, double>>> fields_;
};

void printLine(std::string line) {
  line.push_back('\n');
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

// Percentile by nearest rank on sorted samples.
double percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) {
    return NAN;
  }
  size_t idx = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  idx = std::clamp<size_t>(idx, 1, sorted.size()) - 1;
  return sorted[idx];
}

void addLatency(Report& r, std::vector<double>& rtts) {
  std::sort(rtts.begin(), rtts.end());
  double sum = 0;
  for (double v : rtts) {
    sum += v;
  }
  r.Add("rtt_p50_ms", percentile(rtts, 0.50));
  r.Add("rtt_p99_ms", percentile(rtts, 0.99));
  r.Add("rtt_max_ms", rtts.empty() ? NAN : rtts.back());
  r.Add("rtt_mean_ms", rtts.empty() ? NAN : sum / static_cast<double>(rtts.size()));
}

// Figures every result line starts with.
void addCommon(Report& r, const BenchOptions& o, const char* transport) {
  r.Add("mode", o.mode);
  r.Add("transport", transport);
  r.Add("pairs", o.pairs);
  r.Add("size", static_cast<uint64_t>(o.size));
  r.Add("duration_s", seconds(o.duration));
}

// Delivery of a rate run: `inWindow` datagrams arrived while senders were sending.
void addDelivery(Report& r, const BenchOptions& o, uint64_t sent, uint64_t received,
                 uint64_t inWindow) {
  r.Add("offered_per_s", static_cast<double>(sent) / seconds(o.duration));
  r.Add("delivered_per_s", static_cast<double>(inWindow) / seconds(o.duration));
  r.Add("delivery_ratio",
        sent > 0 ? static_cast<double>(received) / static_cast<double>(sent) : 0.0);
}

// Figures of the serving process (relay or forwarder) over one measuring window.
class PeerProcess {
public:
  explicit PeerProcess(int pid) : pid_(pid) {}
  void Start() {
    self0_ = selfCPUSeconds();
    if (pid_ > 0) {
      cpu0_ = processCPUSeconds(pid_);
      threads0_ = threadCPUSeconds(pid_);
    }
  }
  void Stop() {
    self1_ = selfCPUSeconds();
    if (pid_ > 0) {
      cpu1_ = processCPUSeconds(pid_);
      threads1_ = threadCPUSeconds(pid_);
    }
  }
  // The process's CPU seconds so far.
  std::optional<double> CPUNow() const { return pid_ > 0 ? processCPUSeconds(pid_) : std::nullopt; }
  std::optional<double> CPU() const {
    if (!cpu0_ || !cpu1_) {
      return std::nullopt;
    }
    return *cpu1_ - *cpu0_;
  }
  // perUnit: CPU seconds divided by `units` (e.g. millions of datagrams) under key `key`.
  void AddTo(Report& r, const char* key, double units) const {
    if (auto c = CPU()) {
      r.Add("relay_cpu_s", *c);
      if (units > 0) {
        r.Add(key, *c / units);
      }
      if (auto split = threadSplit(*c); !split.empty()) {
        r.Add("relay_thread_cpu_s", split);
      }
    }
    if (pid_ > 0) {
      if (auto rss = processRSSKB(pid_)) {
        r.Add("relay_rss_kb", *rss);
      }
    }
    r.Add("bench_cpu_s", self1_ - self0_);
  }

private:
  // The CPU seconds of the threads that did at least 2% of the work, busiest first
  // ("0.81,0.77"): shows how the relay's work spread over its data-plane workers.
  std::string threadSplit(double total) const {
    std::vector<double> used;
    for (const auto& [tid, c1] : threads1_) {
      auto it = threads0_.find(tid);
      const double d = c1 - (it == threads0_.end() ? 0.0 : it->second);
      if (d > 0 && d >= 0.02 * total) {
        used.push_back(d);
      }
    }
    std::sort(used.rbegin(), used.rend());
    std::string out;
    for (double d : used) {
      if (!out.empty()) {
        out += ',';
      }
      char buf[32];
      std::snprintf(buf, sizeof(buf), "%.3f", d);
      out += buf;
    }
    return out;
  }

  int pid_;
  std::optional<double> cpu0_, cpu1_;
  std::map<std::string, double> threads0_, threads1_;
  double self0_ = 0, self1_ = 0;
};

// ---- agent certificates ----

struct OsslFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, OsslFree>;
using X509Ptr = std::unique_ptr<X509, OsslFree>;
using BioPtr = std::unique_ptr<BIO, OsslFree>;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw BenchFailure{"read " + path + ": " + std::strerror(errno)};
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
  if (auto st = pki::ReplaceFile(path, content, 0600); !st) {
    throw BenchFailure{"write " + path.string() + ": " + st.error().Message()};
  }
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// Minter issues one certificate per agent, whose Common Name is the agent identifier the relay
// compares the IDENTIFY request with.
class Minter {
public:
  Minter(const std::string& caPath, const std::string& caKeyPath) {
    const std::string caPem = readAll(caPath), keyPem = readAll(caKeyPath);
    BioPtr cb(BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size())));
    ca_.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    BioPtr kb(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
    caKey_.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    if (!ca_ || !caKey_) {
      throw BenchFailure{"load CA certificate and key for minting agent certificates"};
    }
    if (X509_check_private_key(ca_.get(), caKey_.get()) != 1) {
      throw BenchFailure{"-ca-key does not belong to the first certificate in -ca"};
    }
    makeDir();
  }
  // A throwaway authority of its own (certificates the relay must refuse).
  explicit Minter(const std::string& authorityName) {
    caKey_.reset(EVP_EC_gen("P-256"));
    ca_.reset(X509_new());
    if (!caKey_ || !ca_) {
      throw BenchFailure{"mint authority: out of memory"};
    }
    X509_set_version(ca_.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(ca_.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(ca_.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(ca_.get()), 24 * 3600);
    X509_set_pubkey(ca_.get(), caKey_.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(ca_.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(authorityName.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(ca_.get(), X509_get_subject_name(ca_.get()));
    addExt(ca_.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExt(ca_.get(), NID_key_usage, "critical,keyCertSign");
    if (X509_sign(ca_.get(), caKey_.get(), EVP_sha256()) <= 0) {
      throw BenchFailure{"mint authority: signing failed"};
    }
    makeDir();
  }
  ~Minter() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Minter(const Minter&) = delete;
  Minter& operator=(const Minter&) = delete;

  // Mint writes <dir>/<id>.pem and <id>.key and returns their paths.
  std::pair<std::string, std::string> Mint(const std::string& id) {
    PKey key(EVP_EC_gen("P-256"));
    X509Ptr cert(X509_new());
    if (!key || !cert) {
      throw BenchFailure{"mint certificate: out of memory"};
    }
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof(serial));
    serial[0] &= 0x7f;
    std::unique_ptr<BIGNUM, OsslFree> bn(BN_bin2bn(serial, sizeof(serial), nullptr));
    BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(id.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_.get()));
    addExt(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert.get(), NID_key_usage, "critical,digitalSignature");
    addExt(cert.get(), NID_ext_key_usage, "clientAuth");
    addExt(cert.get(), NID_subject_key_identifier, "hash");
    // Only when the authority names its own key (openssl req -x509 does by default).
    if (X509_get0_subject_key_id(ca_.get()) != nullptr) {
      addExt(cert.get(), NID_authority_key_identifier, "keyid:always");
    }
    if (X509_sign(cert.get(), caKey_.get(), EVP_sha256()) <= 0) {
      throw BenchFailure{"mint certificate: signing failed"};
    }
    BioPtr cb(BIO_new(BIO_s_mem()));
    BioPtr kb(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(cb.get(), cert.get());
    PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    const auto certPath = dir_ / (id + ".pem");
    const auto keyPath = dir_ / (id + ".key");
    writeFile(certPath, bioText(cb.get()));
    writeFile(keyPath, bioText(kb.get()));
    std::filesystem::permissions(keyPath, std::filesystem::perms::owner_read |
                                              std::filesystem::perms::owner_write);
    return {certPath.string(), keyPath.string()};
  }

private:
  void makeDir() {
    char tmpl[] = "/tmp/kestal-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      throw BenchFailure{std::string("mkdtemp: ") + std::strerror(errno)};
    }
    dir_ = tmpl;
  }

  void addExt(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, ca_.get(), cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) {
      throw BenchFailure{"mint certificate: extension"};
    }
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }

  X509Ptr ca_;
  PKey caKey_;
  std::filesystem::path dir_;
};

// ---- source addresses ----

// Sources hands out the local address of agent i: the relay counts connection attempts per
// source IP, so agents are spread over loopback addresses, perIP to each.
class Sources {
public:
  Sources(const BenchOptions& o, const asio::ip::udp::endpoint& remote) : perIP_(o.perIP) {
    const auto& ra = remote.address();
    if (o.srcIP == "any" || (o.srcIP == "auto" && !(ra.is_v4() && ra.to_v4().is_loopback()))) {
      any_ = true;
      v6_ = ra.is_v6();
      return;
    }
    if (o.srcIP == "auto") {
      // A fresh block per run: the relay remembers recent attempts per address.
      std::random_device rd;
      base_ = (127u << 24) | ((1 + rd() % 250) << 16) | ((rd() % 256) << 8) | 1;
      return;
    }
    boost::system::error_code ec;
    auto a = asio::ip::make_address_v4(o.srcIP, ec);
    if (ec) {
      throw BenchFailure{"-src-ip must be auto, any or an IPv4 address"};
    }
    base_ = a.to_uint();
  }
  asio::ip::udp::endpoint For(size_t i) const {
    if (any_) {
      return {v6_ ? asio::ip::udp::v6() : asio::ip::udp::v4(), 0};
    }
    return {asio::ip::address_v4(static_cast<uint32_t>(base_ + i / perIP_)), 0};
  }

private:
  uint64_t perIP_;
  bool any_ = false;
  bool v6_ = false;
  uint32_t base_ = 0;
};

// ---- QUIC through the relay ----

asio::awaitable<void> sleepFor(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> sleepUntil(Clock::time_point tp) {
  asio::steady_timer t(co_await asio::this_coro::executor, tp);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Bytes makePayload(size_t size) {
  Bytes p(size);
  for (size_t i = 0; i < size; ++i) {
    p[i] = static_cast<uint8_t>('a' + i % 26);
  }
  return p;
}

// Per-pair counters, shared with send callbacks that may outlive the sending coroutine.
struct PairState {
  explicit PairState(const asio::any_io_executor& ex) : wake(ex) {}
  uint64_t attempted = 0;
  uint64_t sent = 0;
  uint64_t sendFailed = 0;
  uint64_t inflight = 0;
  uint64_t received = 0;
  uint64_t bytes = 0;
  uint64_t writtenOff = 0; // window: datagrams given up as lost
  Clock::time_point lastProgress;
  bool ok = false; // splice: the relay answered "ok"
  std::string error;
  std::vector<double> rtts; // latency, milliseconds
  Notifier wake;
};

class QuicBench {
public:
  QuicBench(asio::io_context& io, const BenchOptions& o)
      : io_(io), o_(o), ex_(io.get_executor()), connectDone_(ex_), peer_(o.relayPid) {
    auto r = quic::ResolveUDP(o_.relay, false);
    if (!r) {
      throw BenchFailure{"relay address: " + r.error().Message()};
    }
    remote_ = *r;
    sources_.emplace(o_, remote_);
    if (o_.certsDir.empty()) {
      minter_.emplace(o_.caPath, o_.caKeyPath);
    }
    prefix_ = o_.idPrefix;
    if (prefix_.empty()) {
      std::random_device rd;
      char buf[16];
      std::snprintf(buf, sizeof(buf), "%08x", rd());
      prefix_ = std::string("bench-") + buf + "-";
    }
    cfg_.handshakeIdleTimeout = o_.timeout;
    // Room for a 1200-byte payload plus the envelope from the first packet on.
    cfg_.initialPacketSize = 1452;
  }

  asio::awaitable<void> Run() {
    if (o_.mode == "idle") {
      co_await runIdle();
    } else if (o_.mode == "churn") {
      co_await runChurn();
    } else if (o_.mode == "handshake") {
      co_await runHandshake();
    } else if (o_.mode == "isolation") {
      co_await connectAll(2, true);
      co_await runIsolation();
    } else if (o_.mode == "rate") {
      co_await connectAll(2 * o_.pairs, true);
      co_await placePairs();
      co_await runRate();
    } else if (o_.mode == "latency") {
      co_await connectAll(2 * o_.pairs, true);
      co_await placePairs();
      co_await runLatency();
    } else {
      co_await connectAll(2 * o_.pairs, true);
      co_await placePairs();
      co_await runSplice();
    }
    co_await closeAll();
  }

  // Closes every agent connection now (on a signal or after a failure).
  void Abort() {
    for (auto& a : agents_) {
      if (a.conn) {
        a.conn->CloseWithError(0, "done");
      }
    }
  }

private:
  struct AgentConn {
    std::string id;
    std::shared_ptr<Connection> conn;
  };

  // Agent i's identity: its own, or with -identities K in handshake mode the (i mod K)-th, so
  // that the same agents come back.
  std::string idOf(size_t i) const { return prefix_ + std::to_string(identityOf(i)); }
  size_t identityOf(size_t i) const {
    return o_.mode == "handshake" && o_.identities > 0 ? i % o_.identities : i;
  }

  Result<std::shared_ptr<const quic::TLSConfig>> tlsFor(size_t i) {
    const std::string id = idOf(i);
    std::string cert, key;
    if (minter_) {
      std::tie(cert, key) = minter_->Mint(id);
    } else {
      cert = (std::filesystem::path(o_.certsDir) / (id + ".pem")).string();
      key = (std::filesystem::path(o_.certsDir) / (id + ".key")).string();
    }
    auto tls = quic::NewClientTLSConfigFromFiles(o_.caPath, cert, key);
    if (!tls) {
      return Fail(tls.error());
    }
    return std::shared_ptr<const quic::TLSConfig>(std::move(*tls));
  }

  // dialWith connects from `local` to `remote` on `ex`; with `confirm` it completes once the
  // relay accepted the certificate, else as soon as the first packet is on its way.
  asio::awaitable<Result<std::shared_ptr<Connection>>>
  dialWith(asio::any_io_executor ex, std::shared_ptr<const quic::TLSConfig> tls,
           const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& remote,
           bool confirm, int lead = -1) {
    // One socket per agent (a client transport carries one certificate), bound to the
    // agent's source address.
    quic::QUICConfig cfg = cfg_;
    cfg.initialDCIDLead = lead;
    auto t = std::make_shared<quic::Transport>(ex, false, cfg, std::move(tls));
    if (auto st = t->Open(local); !st) {
      co_return Fail(st.error());
    }
    t->Start();
    auto c = t->Connect(remote);
    if (!c) {
      t->Close();
      co_return Fail(c.error());
    }
    auto conn = *c;
    if (confirm) {
      if (auto st = co_await conn->HandshakeConfirmed(); !st) {
        co_return FailWrap("dial " + o_.relay, st.error());
      }
    }
    co_return conn;
  }

  // dial connects agent i, from the source address of agent `from` (default: its own).
  asio::awaitable<Result<std::shared_ptr<Connection>>>
  dial(size_t i, std::optional<size_t> from = std::nullopt) {
    const size_t who = identityOf(i);
    auto tls = who < preTLS_.size() && preTLS_[who]
                   ? Result<std::shared_ptr<const quic::TLSConfig>>(preTLS_[who])
                   : tlsFor(i);
    if (!tls) {
      co_return Fail(tls.error());
    }
    co_return co_await dialWith(ex_, *tls, sources_->For(from.value_or(i)), remote_, true,
                                leadOf(i));
  }

  // First byte of agent i's initial destination connection ID under -placement (-1: random).
  // Agents 2p and 2p+1 are pair p's sender and receiver. p and p^1 differ by one, so they
  // fall on different workers for any worker count above one.
  int leadOf(size_t i) const {
    if (o_.placement == "any") {
      return -1;
    }
    const int lead = static_cast<int>((i / 2) % 256);
    return o_.placement == "cross" && i % 2 == 1 ? lead ^ 1 : lead;
  }

  // The relay worker serving a connection: the lead byte of the connection ID the relay chose
  // for it (modulo -relay-workers when given), or -1 before there is one.
  int workerOf(const std::shared_ptr<Connection>& conn) const {
    const auto id = conn->DestinationConnectionID();
    if (id.empty()) {
      return -1;
    }
    return o_.relayWorkers > 0 ? static_cast<int>(id[0] % o_.relayWorkers) : id[0];
  }

  bool placedAsAsked(size_t pair) const {
    const int a = workerOf(agents_[2 * pair].conn), b = workerOf(agents_[2 * pair + 1].conn);
    if (a < 0 || b < 0) {
      return false;
    }
    return o_.placement == "same" ? a == b : a != b;
  }

  // Holds -placement same or cross to the worker the relay actually gave each agent: the
  // initial ID only asks for one (and the relay may hand a connection elsewhere), so each
  // pair's receiver reconnects until it lands as asked. Bounded: a relay whose placement
  // cannot give the pair what it asks (cross on one worker) fails the run.
  asio::awaitable<void> placePairs() {
    constexpr int kAttempts = 64;
    if (o_.placement != "any") {
      for (size_t p = 0; p < o_.pairs; ++p) {
        const size_t i = 2 * p + 1;
        for (int attempt = 1; !placedAsAsked(p); ++attempt) {
          if (attempt > kAttempts || aborted_) {
            throw BenchFailure{
                "pair " + std::to_string(p) + ": no " + o_.placement + "-worker placement in " +
                std::to_string(kAttempts) + " connects (the sender's worker " +
                std::to_string(workerOf(agents_[2 * p].conn)) +
                (o_.relayWorkers == 0 ? "; a one-worker relay's IDs name no worker: give "
                                        "-relay-workers)"
                                      : ")")};
          }
          // The relay keeps the newer connection's binding when the older one goes. The
          // reconnects come from addresses past the agents' own, so that they do not add to
          // the connection attempts the relay counts against the agents' addresses.
          agents_[i].conn->CloseWithError(0, "done");
          agents_[i].conn.reset();
          auto c = co_await dial(i, 2 * o_.pairs + o_.perIP * (1 + placementRedials_));
          ++placementRedials_;
          if (!c) {
            throw BenchFailure{agents_[i].id + ": " + c.error().Message()};
          }
          agents_[i].conn = *c;
          if (auto st = co_await identify(*c, agents_[i].id); !st) {
            throw BenchFailure{agents_[i].id + ": " + st.error().Message()};
          }
        }
      }
    }
    for (size_t p = 0; p < o_.pairs; ++p) {
      const int a = workerOf(agents_[2 * p].conn);
      samePairs_ += a >= 0 && a == workerOf(agents_[2 * p + 1].conn);
    }
  }

  // With -start-at, waits for that wall-clock time so that several bench processes measure
  // the same window; returns how late this one was (zero when on time).
  asio::awaitable<std::chrono::nanoseconds> waitStart() {
    if (o_.startAtMs == 0) {
      co_return std::chrono::nanoseconds(0);
    }
    const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(o_.startAtMs));
    const auto now = std::chrono::system_clock::now();
    if (now >= at) {
      co_return std::chrono::duration_cast<std::chrono::nanoseconds>(now - at);
    }
    co_await sleepFor(std::chrono::duration_cast<std::chrono::nanoseconds>(at - now));
    co_return std::chrono::nanoseconds(0);
  }

  // IDENTIFY has no reply: the relay ends its side of the stream once the agent is bound.
  asio::awaitable<Status> identify(const std::shared_ptr<Connection>& conn, const std::string& id) {
    auto s = co_await conn->OpenStream();
    if (!s) {
      co_return FailWrap("identify", s.error());
    }
    const std::string msg = IdentifyMessage(id);
    if (auto w = co_await (*s)->Write(bytesOf(msg)); !w) {
      co_return FailWrap("identify", w.error());
    }
    (void)(*s)->Close();
    auto r = co_await withTimeout((*s)->ReadAll(64 * 1024), o_.timeout);
    if (!r) {
      co_return Fail("identify: no answer from relay");
    }
    if (!*r) {
      co_return FailWrap("identify", r->error());
    }
    co_return Status{};
  }

  asio::awaitable<void> connectWorker() {
    while (next_ < agents_.size() && !aborted_) {
      const size_t i = next_++;
      agents_[i].id = idOf(i);
      std::string err;
      try {
        auto c = co_await dial(i);
        if (!c) {
          err = c.error().Message();
        } else {
          agents_[i].conn = *c;
          auto st = co_await identify(*c, agents_[i].id);
          if (!st) {
            err = st.error().Message();
          } else if (closeAfterIdentify_) {
            (*c)->CloseWithError(0, "done");
            agents_[i].conn.reset();
            ++identified_;
          }
        }
      } catch (const BenchFailure& f) {
        err = f.msg;
      } catch (const std::exception& e) {
        err = e.what();
      }
      if (!err.empty()) {
        ++failed_;
        // Stop early when the relay is plainly not taking agents, instead of waiting out a
        // handshake time-out for each of them.
        if (mustAll_ || failed_ > std::max<uint64_t>(10, agents_.size() / 10)) {
          aborted_ = true;
        }
        if (firstError_.empty()) {
          firstError_ = agents_[i].id + ": " + err;
        }
        if (agents_[i].conn) {
          agents_[i].conn->CloseWithError(0, "done");
          agents_[i].conn.reset();
        }
      }
    }
    if (--workers_ == 0) {
      connectDone_.Notify();
    }
  }

  asio::awaitable<void> connectAll(size_t n, bool mustAll) {
    agents_.resize(n);
    mustAll_ = mustAll;
    next_ = 0;
    workers_ = std::max<size_t>(1, std::min<size_t>(o_.concurrency, n));
    const size_t spawned = workers_;
    for (size_t w = 0; w < spawned; ++w) {
      asio::co_spawn(ex_, connectWorker(), asio::detached);
    }
    while (workers_ > 0) {
      co_await connectDone_.Wait();
    }
    if ((mustAll && failed_ > 0) || aborted_) {
      throw BenchFailure{std::to_string(failed_) + " of " + std::to_string(n) +
                         " agents failed to connect; first: " + firstError_};
    }
  }

  asio::awaitable<void> closeAll() {
    Abort();
    // Let the close packets leave so the relay forgets the agents now, not at idle time-out.
    co_await sleepFor(std::chrono::milliseconds(200));
  }

  // -- rate --

  asio::awaitable<void> receiveCount(std::shared_ptr<Connection> conn,
                                     std::shared_ptr<PairState> p) {
    const size_t want = o_.size;
    auto sink = [p, want](std::span<const uint8_t> d) {
      if (d.size() == want) {
        ++p->received;
        p->lastProgress = Clock::now();
        p->wake.Notify();
      }
    };
    for (;;) {
      auto st = co_await conn->ReceiveDatagramTo(sink);
      if (!st) {
        co_return;
      }
    }
  }

  asio::awaitable<void> sendFlat(std::shared_ptr<Connection> conn, std::shared_ptr<PairState> p,
                                 Bytes packet) {
    size_t sinceYield = 0;
    p->lastProgress = Clock::now();
    while (!stopSend_ && !conn->IsClosed()) {
      if (p->inflight >= kSendAhead) {
        co_await p->wake.Wait();
        continue;
      }
      if (o_.window > 0 && p->attempted - p->received - p->writtenOff >= o_.window) {
        if (Clock::now() - p->lastProgress > kLossTimeout) {
          // Nothing came back for a while: what is outstanding was lost.
          p->writtenOff = p->attempted - p->received;
          p->lastProgress = Clock::now();
          continue;
        }
        co_await withTimeout(p->wake.Wait(), kLossTimeout);
        continue;
      }
      sendOne(conn, p, packet);
      // Give the transport's receive path (acknowledgements) its turn.
      if (++sinceYield >= 32) {
        sinceYield = 0;
        co_await asio::post(ex_, asio::use_awaitable);
      }
    }
  }

  static void sendOne(const std::shared_ptr<Connection>& conn, const std::shared_ptr<PairState>& p,
                      const Bytes& packet) {
    ++p->inflight;
    ++p->attempted;
    conn->SendDatagram(packet, [p](Status st) {
      --p->inflight;
      if (st) {
        ++p->sent;
      } else {
        ++p->sendFailed;
        if (p->error.empty()) {
          p->error = st.error().Message();
        }
      }
      p->wake.Notify();
    });
  }

  // Every sender at -rate: one tick a millisecond sends what each sender's schedule has due
  // (one timer for all senders, so the bench's own wake-ups do not grow with the pairs). A
  // sender whose transport already holds kSendAhead datagrams falls behind and catches up
  // when it drains; the offered rate shows whether it kept up.
  asio::awaitable<void> sendPaced(std::vector<std::shared_ptr<Connection>> conns,
                                  std::vector<std::shared_ptr<PairState>> ps,
                                  std::vector<Bytes> packets, Clock::time_point t0) {
    constexpr auto kTick = std::chrono::milliseconds(1);
    asio::steady_timer tick(ex_);
    while (!stopSend_) {
      const auto elapsed = Clock::now() - t0;
      const auto due = static_cast<uint64_t>(seconds(elapsed) * static_cast<double>(o_.rate));
      for (size_t i = 0; i < conns.size(); ++i) {
        auto& p = ps[i];
        while (p->attempted < due && p->inflight < kSendAhead && !conns[i]->IsClosed()) {
          sendOne(conns[i], p, packets[i]);
        }
      }
      tick.expires_at(t0 + (elapsed / kTick + 1) * kTick);
      boost::system::error_code ec;
      co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  void checkFits(const std::shared_ptr<Connection>& conn, size_t n) {
    if (n > conn->MaxDatagramSize()) {
      throw BenchFailure{"a datagram of " + std::to_string(n) + " bytes does not fit (at most " +
                         std::to_string(conn->MaxDatagramSize()) + ")"};
    }
  }

  asio::awaitable<void> runRate() {
    const Bytes payload = makePayload(o_.size);
    std::vector<std::shared_ptr<PairState>> ps;
    for (size_t i = 0; i < o_.pairs; ++i) {
      ps.push_back(std::make_shared<PairState>(ex_));
      asio::co_spawn(ex_, receiveCount(agents_[2 * i + 1].conn, ps.back()), asio::detached);
    }
    co_await sleepFor(std::chrono::milliseconds(200));
    std::vector<Bytes> packets;
    for (size_t i = 0; i < o_.pairs; ++i) {
      packets.push_back(WrapDatagram(agents_[2 * i + 1].id, payload));
      checkFits(agents_[2 * i].conn, packets.back().size());
    }
    const auto late = co_await waitStart();
    peer_.Start();
    const auto t0 = Clock::now();
    if (o_.rate > 0) {
      std::vector<std::shared_ptr<Connection>> senders;
      for (size_t i = 0; i < o_.pairs; ++i) {
        senders.push_back(agents_[2 * i].conn);
      }
      asio::co_spawn(ex_, sendPaced(std::move(senders), ps, packets, t0), asio::detached);
    } else {
      for (size_t i = 0; i < o_.pairs; ++i) {
        asio::co_spawn(ex_, sendFlat(agents_[2 * i].conn, ps[i], packets[i]), asio::detached);
      }
    }
    // The middle half of the run, clear of the ramp-up and of other bench processes that
    // started a little apart: its relay CPU over its deliveries.
    auto receivedSoFar = [&ps] {
      uint64_t n = 0;
      for (auto& p : ps) {
        n += p->received;
      }
      return n;
    };
    co_await sleepUntil(t0 + o_.duration / 4);
    const auto midCPU0 = peer_.CPUNow();
    const uint64_t mid0 = receivedSoFar();
    const auto midT0 = Clock::now();
    co_await sleepUntil(t0 + o_.duration * 3 / 4);
    const auto midCPU1 = peer_.CPUNow();
    const uint64_t mid1 = receivedSoFar();
    const double midS = seconds(Clock::now() - midT0);
    co_await sleepUntil(t0 + o_.duration);
    stopSend_ = true;
    uint64_t inWindow = 0;
    for (auto& p : ps) {
      inWindow += p->received;
    }
    co_await sleepFor(kDrain);
    peer_.Stop();
    uint64_t sent = 0, failed = 0, received = 0;
    std::string firstErr;
    for (auto& p : ps) {
      sent += p->sent;
      failed += p->sendFailed;
      received += p->received;
      if (firstErr.empty()) {
        firstErr = p->error;
      }
    }
    Report r;
    addCommon(r, o_, "relay");
    r.Add("window", o_.window);
    r.Add("rate_per_sender", o_.rate);
    r.Add("placement", o_.placement);
    r.Add("same_worker_pairs", samePairs_);
    r.Add("placement_redials", placementRedials_);
    r.Add("start_late_ms", seconds(late) * 1e3);
    r.Add("sent", sent);
    r.Add("send_failed", failed);
    r.Add("received", received);
    addDelivery(r, o_, sent, received, inWindow);
    peer_.AddTo(r, "cpu_s_per_mdgram", static_cast<double>(received) / 1e6);
    r.Add("mid_s", midS);
    r.Add("mid_received", mid1 - mid0);
    r.Add("mid_delivered_per_s", static_cast<double>(mid1 - mid0) / midS);
    if (midCPU0 && midCPU1) {
      r.Add("mid_relay_cpu_s", *midCPU1 - *midCPU0);
      if (mid1 > mid0) {
        r.Add("mid_cpu_s_per_mdgram",
              (*midCPU1 - *midCPU0) / (static_cast<double>(mid1 - mid0) / 1e6));
      }
    }
    if (!firstErr.empty()) {
      r.Add("send_error", firstErr);
    }
    printLine(r.Render(o_.json));
  }

  // -- latency --

  static void putU64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
  static uint64_t getU64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  static uint64_t nowNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
  }

  // The echoing agent sends every payload back to the pinging agent.
  asio::awaitable<void> echo(std::shared_ptr<Connection> conn, std::string backTo) {
    auto buf = std::make_shared<Bytes>(WrapDatagram(backTo, {}));
    const size_t head = buf->size();
    auto sink = [conn, buf, head](std::span<const uint8_t> d) {
      buf->resize(head);
      buf->insert(buf->end(), d.begin(), d.end());
      conn->SendDatagram(*buf, [](Status) {});
    };
    for (;;) {
      if (!co_await conn->ReceiveDatagramTo(sink)) {
        co_return;
      }
    }
  }

  asio::awaitable<void> receiveRTT(std::shared_ptr<Connection> conn, std::shared_ptr<PairState> p) {
    auto sink = [p](std::span<const uint8_t> d) {
      if (d.size() >= 16) {
        const uint64_t sentAt = getU64(d.data() + 8);
        p->rtts.push_back(static_cast<double>(nowNs() - sentAt) / 1e6);
        ++p->received;
      }
    };
    for (;;) {
      if (!co_await conn->ReceiveDatagramTo(sink)) {
        co_return;
      }
    }
  }

  asio::awaitable<void> ping(std::shared_ptr<Connection> conn, std::shared_ptr<PairState> p,
                             Bytes packet, size_t payloadAt, Clock::time_point t0) {
    asio::steady_timer pace(ex_);
    const auto interval = std::chrono::nanoseconds(1'000'000'000ull / o_.rate);
    for (uint64_t k = 0; !stopSend_ && !conn->IsClosed(); ++k) {
      pace.expires_at(t0 + static_cast<int64_t>(k) * interval);
      boost::system::error_code ec;
      co_await pace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (stopSend_) {
        break;
      }
      putU64(packet.data() + payloadAt, k);
      putU64(packet.data() + payloadAt + 8, nowNs());
      ++p->attempted;
      conn->SendDatagram(packet, [p](Status st) {
        if (st) {
          ++p->sent;
        } else {
          ++p->sendFailed;
        }
      });
    }
  }

  asio::awaitable<void> runLatency() {
    if (o_.size < 16) {
      throw BenchFailure{"-size must be at least 16 for latency"};
    }
    const Bytes payload = makePayload(o_.size);
    std::vector<std::shared_ptr<PairState>> ps;
    for (size_t i = 0; i < o_.pairs; ++i) {
      ps.push_back(std::make_shared<PairState>(ex_));
      ps.back()->rtts.reserve(static_cast<size_t>(seconds(o_.duration) * double(o_.rate)) + 16);
      asio::co_spawn(ex_, echo(agents_[2 * i + 1].conn, agents_[2 * i].id), asio::detached);
      asio::co_spawn(ex_, receiveRTT(agents_[2 * i].conn, ps.back()), asio::detached);
    }
    co_await sleepFor(std::chrono::milliseconds(200));
    peer_.Start();
    const auto t0 = Clock::now();
    for (size_t i = 0; i < o_.pairs; ++i) {
      Bytes packet = WrapDatagram(agents_[2 * i + 1].id, payload);
      checkFits(agents_[2 * i].conn, packet.size());
      const size_t at = packet.size() - payload.size();
      asio::co_spawn(ex_, ping(agents_[2 * i].conn, ps[i], std::move(packet), at, t0),
                     asio::detached);
    }
    co_await sleepUntil(t0 + o_.duration);
    stopSend_ = true;
    co_await sleepFor(kDrain);
    peer_.Stop();
    std::vector<double> all;
    uint64_t sent = 0, received = 0;
    for (auto& p : ps) {
      sent += p->sent;
      received += p->received;
      all.insert(all.end(), p->rtts.begin(), p->rtts.end());
    }
    Report r;
    addCommon(r, o_, "relay");
    r.Add("rate_per_pair", o_.rate);
    r.Add("pings", sent);
    r.Add("pongs", received);
    addLatency(r, all);
    peer_.AddTo(r, "cpu_s_per_mdgram", 2.0 * static_cast<double>(received) / 1e6);
    printLine(r.Render(o_.json));
  }

  // -- splice --

  asio::awaitable<void> spliceReader(std::shared_ptr<Connection> conn,
                                     std::shared_ptr<PairState> p) {
    auto s = co_await conn->AcceptStream();
    if (!s) {
      co_return;
    }
    auto stream = *s;
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = co_await stream->Read(buf);
      if (!n || *n == 0) {
        co_return;
      }
      p->bytes += *n;
    }
  }

  asio::awaitable<void> spliceWriter(std::shared_ptr<Connection> conn, std::string target,
                                     std::shared_ptr<PairState> p) {
    auto s = co_await conn->OpenStream();
    if (!s) {
      p->error = "forward: " + s.error().Message();
      ++ready_;
      connectDone_.Notify();
      co_return;
    }
    auto stream = *s;
    const std::string msg = ForwardMessage(target);
    std::string reply;
    std::array<uint8_t, 256> chunk;
    std::optional<ForwardReply> fr;
    size_t used = 0;
    if (auto w = co_await stream->Write(bytesOf(msg)); !w) {
      p->error = "forward: " + w.error().Message();
    }
    while (p->error.empty() && !fr) {
      auto n = co_await withTimeout(stream->Read(chunk), o_.timeout);
      if (!n || !*n) {
        p->error = "forward: no reply from relay";
        break;
      }
      reply.append(reinterpret_cast<const char*>(chunk.data()), **n);
      fr = ParseForwardReply(reply, **n == 0, used);
    }
    if (fr && !fr->ok) {
      p->error = "forward: " + fr->text;
    }
    p->ok = p->error.empty();
    ++ready_;
    connectDone_.Notify();
    if (!p->ok) {
      co_return;
    }
    while (!spliceStarted_ && !stopSend_) {
      co_await p->wake.Wait();
    }
    const Bytes block = makePayload(64 * 1024);
    while (!stopSend_) {
      if (!co_await stream->Write(block)) {
        co_return;
      }
    }
  }

  asio::awaitable<void> runSplice() {
    std::vector<std::shared_ptr<PairState>> ps;
    ready_ = 0;
    for (size_t i = 0; i < o_.pairs; ++i) {
      ps.push_back(std::make_shared<PairState>(ex_));
      asio::co_spawn(ex_, spliceReader(agents_[2 * i + 1].conn, ps.back()), asio::detached);
      asio::co_spawn(ex_, spliceWriter(agents_[2 * i].conn, agents_[2 * i + 1].id, ps.back()),
                     asio::detached);
    }
    const auto deadline = Clock::now() + o_.timeout;
    while (ready_ < o_.pairs && Clock::now() < deadline) {
      co_await withTimeout(connectDone_.Wait(), std::chrono::milliseconds(100));
    }
    for (auto& p : ps) {
      if (!p->ok) {
        stopSend_ = true;
        for (auto& q : ps) {
          q->wake.Notify();
        }
        throw BenchFailure{p->error.empty() ? "forward: no reply from relay" : p->error};
      }
    }
    peer_.Start();
    const auto t0 = Clock::now();
    spliceStarted_ = true;
    for (auto& p : ps) {
      p->wake.Notify();
    }
    co_await sleepUntil(t0 + o_.duration);
    uint64_t bytes = 0;
    for (auto& p : ps) {
      bytes += p->bytes;
    }
    peer_.Stop();
    stopSend_ = true;
    Report r;
    addCommon(r, o_, "relay");
    r.Add("bytes", bytes);
    r.Add("mb_per_s", static_cast<double>(bytes) / 1e6 / seconds(o_.duration));
    peer_.AddTo(r, "cpu_s_per_gb", static_cast<double>(bytes) / 1e9);
    printLine(r.Render(o_.json));
  }

  // -- churn --
  // Pairs of agents that connect, identify, exchange datagrams and one FORWARD echo, leave and
  // come back, over and over: what long-running relays see. Everything refused, lost or broken
  // is counted.

  struct ChurnTotals {
    uint64_t sessions = 0;
    uint64_t connects = 0;
    uint64_t connectFailed = 0;
    uint64_t rateLimited = 0;
    uint64_t forwards = 0;
    uint64_t forwardFailed = 0;
    uint64_t dgramSent = 0;
    uint64_t dgramReceived = 0;
    uint64_t dgramCorrupt = 0;
    uint64_t lossySessions = 0;
    uint64_t dgramLate = 0;
    std::string firstConnectError;
    std::string firstForwardError;
    size_t running = 0;
    size_t logged = 0;
    size_t loggedLoss = 0;
  };

  // One line on stderr per failure, up to a bound, with the wall-clock time (to find the
  // relay's log lines of the same moment), the agent and its source address: a count and the
  // first error alone cannot tell a relay fault from a starved load generator. Sessions that
  // lost datagrams have a bound of their own so that they cannot crowd out the failures.
  static constexpr size_t kChurnLogLimit = 200;
  static constexpr size_t kChurnLossLogLimit = 50;
  void churnLog(ChurnTotals& t, std::string_view what, size_t agent, const std::string& text) {
    const bool loss = what == "datagrams";
    size_t& n = loss ? t.loggedLoss : t.logged;
    const size_t limit = loss ? kChurnLossLogLimit : kChurnLogLimit;
    if (n >= limit) {
      return;
    }
    if (++n == limit) {
      std::fprintf(stderr, "churn: further %s are counted only\n",
                   loss ? "sessions with lost datagrams" : "failures");
    }
    const auto now = std::chrono::system_clock::now();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    std::array<char, 32> when{};
    std::strftime(when.data(), when.size(), "%Y-%m-%dT%H:%M:%S", &tm);
    // The source address alone (its port is the kernel's choice): the relay logs it as the
    // peer address of this agent's connections.
    const auto src = sources_->For(agent).address().to_string();
    std::fprintf(stderr, "churn %s.%03dZ %.*s agent=%s src=%s: %s\n", when.data(),
                 static_cast<int>(ms.count()), static_cast<int>(what.size()), what.data(),
                 idOf(agent).c_str(), src.c_str(), text.c_str());
  }

  void churnConnectFailed(ChurnTotals& t, size_t agent, const std::string& err) {
    ++t.connectFailed;
    if (err.find("rate limited") != std::string::npos) {
      ++t.rateLimited;
    }
    if (t.firstConnectError.empty()) {
      t.firstConnectError = err;
    }
    churnLog(t, "connect", agent, err);
  }

  asio::awaitable<Result<std::shared_ptr<Connection>>> churnConnect(size_t i) {
    auto c = co_await dial(i);
    if (!c) {
      co_return c;
    }
    if (auto st = co_await identify(*c, idOf(i)); !st) {
      (*c)->CloseWithError(0, "done");
      co_return Fail(st.error());
    }
    co_return *c;
  }

  // The target echoes one forwarded stream back to its sender.
  static asio::awaitable<void> churnEcho(std::shared_ptr<Connection> conn) {
    auto s = co_await conn->AcceptStream();
    if (!s) {
      co_return;
    }
    auto data = co_await (*s)->ReadAll(1 << 20);
    if (!data) {
      (*s)->Reset(0);
      co_return;
    }
    if (auto w = co_await (*s)->Write(*data); !w) {
      co_return;
    }
    (void)(*s)->Close();
  }

  // The FORWARD message goes without its newline and the data follows the "ok" in a later
  // write, as some agents do: the relay must forward every byte after the message.
  asio::awaitable<std::string> churnForward(std::shared_ptr<Connection> conn, std::string target,
                                            std::mt19937_64& rng) {
    auto s = co_await conn->OpenStream();
    if (!s) {
      co_return "open: " + s.error().Message();
    }
    auto stream = *s;
    std::string msg = ForwardMessage(target);
    msg.pop_back();
    if (auto w = co_await stream->Write(bytesOf(msg)); !w) {
      co_return "write: " + w.error().Message();
    }
    std::string reply;
    std::array<uint8_t, 256> chunk;
    std::optional<ForwardReply> fr;
    size_t used = 0;
    while (!fr) {
      auto n = co_await withTimeout(stream->Read(chunk), o_.timeout);
      if (!n || !*n || **n == 0) {
        co_return "no reply from relay";
      }
      reply.append(reinterpret_cast<const char*>(chunk.data()), **n);
      fr = ParseForwardReply(reply, false, used);
    }
    if (!fr->ok) {
      co_return "refused: " + fr->text;
    }
    Bytes data(4096);
    for (auto& b : data) {
      b = static_cast<uint8_t>(rng());
    }
    if (auto w = co_await stream->Write(data); !w) {
      co_return "write data: " + w.error().Message();
    }
    (void)stream->Close();
    auto back = co_await withTimeout(stream->ReadAll(1 << 20), o_.timeout);
    if (!back) {
      co_return "echo timed out";
    }
    if (!*back) {
      co_return "echo: " + back->error().Message();
    }
    // Bytes of the reply read past "ok\n" belong to the echo.
    Bytes got(reply.begin() + static_cast<std::ptrdiff_t>(used), reply.end());
    got.insert(got.end(), (*back)->begin(), (*back)->end());
    if (got != data) {
      co_return "echo differs: " + std::to_string(got.size()) + " of " +
          std::to_string(data.size()) + " bytes back";
    }
    co_return std::string();
  }

  asio::awaitable<void> churnPair(size_t pair, Clock::time_point deadline, ChurnTotals& t) {
    std::mt19937_64 rng(pair + 1);
    const size_t ia = 2 * pair, ib = 2 * pair + 1;
    const std::string idB = idOf(ib);
    const Bytes payload = makePayload(o_.size);
    const Bytes packet = WrapDatagram(idB, payload);
    const auto interval = std::chrono::nanoseconds(1'000'000'000ull / o_.rate);
    while (Clock::now() < deadline && !aborted_) {
      auto a = co_await churnConnect(ia);
      ++t.connects;
      if (!a) {
        churnConnectFailed(t, ia, a.error().Message());
        co_await sleepFor(std::chrono::milliseconds(500));
        continue;
      }
      auto b = co_await churnConnect(ib);
      ++t.connects;
      if (!b) {
        churnConnectFailed(t, ib, b.error().Message());
        (*a)->CloseWithError(0, "done");
        co_await sleepFor(std::chrono::milliseconds(500));
        continue;
      }
      ++t.sessions;
      auto ps = std::make_shared<PairState>(ex_);
      const size_t want = o_.size;
      auto recv = [](std::shared_ptr<Connection> c, std::shared_ptr<PairState> p, size_t n,
                     Bytes expect) -> asio::awaitable<void> {
        auto sink = [p, n, &expect](std::span<const uint8_t> d) {
          if (d.size() == n && std::equal(d.begin(), d.end(), expect.begin())) {
            ++p->received;
          } else {
            ++p->sendFailed; // reused as "corrupt"
          }
        };
        while (co_await c->ReceiveDatagramTo(sink)) {
        }
      };
      asio::co_spawn(ex_, recv(*b, ps, want, payload), asio::detached);
      asio::co_spawn(ex_, churnEcho(*b), asio::detached);

      const auto session = std::chrono::milliseconds(2000 + rng() % 4000);
      const auto end = Clock::now() + session;
      // The forward may outlive this session (its connection closes under it): its result lives
      // in shared state, not in this frame.
      auto fwd = std::make_shared<std::optional<std::string>>();
      asio::co_spawn(
          ex_,
          [this, conn = *a, idB, fwd, ps, seed = rng()]() -> asio::awaitable<void> {
            std::mt19937_64 data(seed);
            *fwd = co_await churnForward(conn, idB, data);
            ps->wake.Notify();
          },
          asio::detached);
      // Datagrams until shortly before the session ends, so the last ones can arrive.
      asio::steady_timer pace(ex_);
      for (auto next = Clock::now(); next < end - std::chrono::milliseconds(300);
           next += interval) {
        pace.expires_at(next);
        boost::system::error_code ec;
        co_await pace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        (*a)->SendDatagram(packet, [ps](Status st) {
          if (st) {
            ++ps->sent;
          }
        });
      }
      const auto fwdDeadline = Clock::now() + o_.timeout;
      while (!*fwd && Clock::now() < fwdDeadline) {
        co_await withTimeout(ps->wake.Wait(), std::chrono::milliseconds(100));
      }
      co_await sleepUntil(end);
      ++t.forwards;
      const std::string fwdErr = *fwd ? **fwd : std::string("no result in time");
      if (!fwdErr.empty()) {
        ++t.forwardFailed;
        if (t.firstForwardError.empty()) {
          t.firstForwardError = fwdErr;
        }
        churnLog(t, "forward", ia, fwdErr);
      }
      if (ps->received + ps->sendFailed < ps->sent) {
        // Missing at the session's end: wait a little for stragglers, so that a datagram late
        // behind a stalled process is told apart from one that never comes.
        const uint64_t atEnd = ps->received + ps->sendFailed;
        const auto grace = Clock::now() + std::chrono::seconds(2);
        while (ps->received + ps->sendFailed < ps->sent && Clock::now() < grace) {
          co_await sleepFor(std::chrono::milliseconds(50));
        }
        const uint64_t late = ps->received + ps->sendFailed - atEnd;
        t.dgramLate += late;
        if (ps->received + ps->sendFailed < ps->sent) {
          ++t.lossySessions;
          churnLog(t, "datagrams", ia,
                   std::to_string(ps->sent - ps->received - ps->sendFailed) + " of " +
                       std::to_string(ps->sent) + " lost (" + std::to_string(late) +
                       " more arrived late)");
        }
      }
      t.dgramSent += ps->sent;
      t.dgramReceived += ps->received;
      t.dgramCorrupt += ps->sendFailed;
      (*a)->CloseWithError(0, "done");
      (*b)->CloseWithError(0, "done");
      co_await sleepFor(std::chrono::milliseconds(rng() % 500));
    }
    if (--t.running == 0) {
      connectDone_.Notify();
    }
  }

  asio::awaitable<void> runChurn() {
    ChurnTotals t;
    std::optional<uint64_t> rss0;
    if (o_.relayPid > 0) {
      rss0 = processRSSKB(o_.relayPid);
    }
    peer_.Start();
    const auto t0 = Clock::now();
    const auto deadline = t0 + o_.duration;
    t.running = o_.pairs;
    for (size_t i = 0; i < o_.pairs; ++i) {
      asio::co_spawn(ex_, churnPair(i, deadline, t), asio::detached);
    }
    while (t.running > 0) {
      co_await withTimeout(connectDone_.Wait(), std::chrono::milliseconds(200));
    }
    peer_.Stop();
    // Give the relay a moment to forget the last sessions before reading its memory.
    co_await sleepFor(std::chrono::seconds(1));
    Report r;
    addCommon(r, o_, "relay");
    r.Add("sessions", t.sessions);
    r.Add("connects", t.connects);
    r.Add("connect_failed", t.connectFailed);
    r.Add("rate_limited", t.rateLimited);
    r.Add("forwards", t.forwards);
    r.Add("forward_failed", t.forwardFailed);
    r.Add("dgram_sent", t.dgramSent);
    r.Add("dgram_received", t.dgramReceived);
    r.Add("dgram_corrupt", t.dgramCorrupt);
    r.Add("dgram_lossy_sessions", t.lossySessions);
    r.Add("dgram_late", t.dgramLate);
    r.Add("dgram_delivery",
          t.dgramSent > 0 ? static_cast<double>(t.dgramReceived) / double(t.dgramSent) : 0.0);
    if (rss0) {
      r.Add("relay_rss_before_kb", *rss0);
    }
    if (o_.relayPid > 0) {
      if (auto rss = processRSSKB(o_.relayPid)) {
        r.Add("relay_rss_after_kb", *rss);
      }
    }
    peer_.AddTo(r, "cpu_s_per_session", static_cast<double>(t.sessions));
    if (!t.firstConnectError.empty()) {
      r.Add("first_connect_error", t.firstConnectError);
    }
    if (!t.firstForwardError.empty()) {
      r.Add("first_forward_error", t.firstForwardError);
    }
    printLine(r.Render(o_.json));
    if (t.connectFailed > 0 || t.forwardFailed > 0 || t.dgramCorrupt > 0) {
      throw BenchFailure{"churn: " + std::to_string(t.connectFailed) + " connects and " +
                         std::to_string(t.forwardFailed) + " forwards failed, " +
                         std::to_string(t.dgramCorrupt) + " datagrams corrupt"};
    }
  }

  // -- idle --

  asio::awaitable<void> runIdle() {
    const size_t n = o_.agents > 0 ? o_.agents : 2 * o_.pairs;
    std::optional<uint64_t> rss0;
    if (o_.relayPid > 0) {
      rss0 = processRSSKB(o_.relayPid);
    }
    const auto t0 = Clock::now();
    co_await connectAll(n, false);
    const auto connectTime = Clock::now() - t0;
    const uint64_t ok = n - failed_;
    co_await sleepFor(std::chrono::seconds(1));
    Report r;
    r.Add("mode", o_.mode);
    r.Add("transport", "relay");
    r.Add("agents", static_cast<uint64_t>(n));
    r.Add("identified", ok);
    r.Add("failed", failed_);
    r.Add("connect_s", seconds(connectTime));
    r.Add("connects_per_s", static_cast<double>(ok) / seconds(connectTime));
    if (rss0) {
      r.Add("relay_rss_before_kb", *rss0);
    }
    if (o_.relayPid > 0) {
      if (auto rss = processRSSKB(o_.relayPid)) {
        r.Add("relay_rss_kb", *rss);
        if (rss0 && ok > 0) {
          r.Add("rss_per_conn_kb",
                (static_cast<double>(*rss) - static_cast<double>(*rss0)) / static_cast<double>(ok));
        }
      }
    }
    if (!firstError_.empty()) {
      r.Add("first_error", firstError_);
    }
    printLine(r.Render(o_.json));
    // Hold the agents for the rest of the duration (counted from the start).
    co_await sleepUntil(t0 + o_.duration);
  }

  // -- handshake --

  // Connects and identifies agents one after another (-concurrency at a time), each closed as
  // soon as the relay bound it: what a new agent costs the relay, per relay CPU second.
  asio::awaitable<void> runHandshake() {
    const size_t n = o_.agents > 0 ? o_.agents : 500;
    const size_t ids = o_.identities > 0 ? std::min<size_t>(o_.identities, n) : n;
    // Certificates first: minting is the bench's work and must not pace the relay.
    preTLS_.resize(ids);
    for (size_t i = 0; i < ids; ++i) {
      auto tls = tlsFor(i);
      if (!tls) {
        throw BenchFailure{tls.error().Message()};
      }
      preTLS_[i] = *tls;
    }
    closeAfterIdentify_ = true;
    peer_.Start();
    const auto t0 = Clock::now();
    co_await connectAll(n, false);
    const auto connectTime = Clock::now() - t0;
    // The relay's share of each close belongs to the connection too.
    co_await sleepFor(std::chrono::milliseconds(200));
    peer_.Stop();
    Report r;
    r.Add("mode", o_.mode);
    r.Add("transport", "relay");
    r.Add("agents", static_cast<uint64_t>(n));
    r.Add("identities", static_cast<uint64_t>(ids));
    r.Add("identified", identified_);
    r.Add("failed", failed_);
    r.Add("concurrency", o_.concurrency);
    r.Add("connect_s", seconds(connectTime));
    r.Add("connects_per_s", static_cast<double>(identified_) / seconds(connectTime));
    if (auto cpu = peer_.CPU(); cpu && *cpu > 0 && identified_ > 0) {
      r.Add("conns_per_relay_cpu_s", static_cast<double>(identified_) / *cpu);
      r.Add("relay_cpu_ms_per_conn", *cpu * 1e3 / static_cast<double>(identified_));
    }
    peer_.AddTo(r, "relay_cpu_s_per_kconn", static_cast<double>(identified_) / 1e3);
    if (!firstError_.empty()) {
      r.Add("first_error", firstError_);
    }
    printLine(r.Render(o_.json));
  }

  // -- isolation --

  // One attack running on the attacker's own thread; `stop` ends it.
  struct Attack {
    std::string name;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> actions{0}; // datagrams sent or handshakes started
    std::atomic<uint64_t> refused{0}; // foreign_ca: handshakes the relay refused
  };

  // The well-behaved pair's pings, indexed by sequence number.
  struct PingLog {
    std::vector<uint64_t> sentAtNs; // 0: not sent
    std::vector<double> rttMs;      // NaN: no pong (yet)
  };

  asio::ip::udp::endpoint attackSource() const {
    const auto& ra = remote_.address();
    if (ra.is_v4() && ra.to_v4().is_loopback()) {
      return {asio::ip::address_v4::loopback(), 0};
    }
    return {ra.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), 0};
  }

  // Sends `packet` from `conn` as fast as its transport takes it.
  static asio::awaitable<void> floodDatagrams(std::shared_ptr<Connection> conn, Bytes packet,
                                              std::shared_ptr<Attack> a) {
    auto ex = co_await asio::this_coro::executor;
    auto inflight = std::make_shared<uint64_t>(0);
    auto wake = std::make_shared<Notifier>(ex);
    size_t sinceYield = 0;
    while (!a->stop.load() && !conn->IsClosed()) {
      if (*inflight >= kSendAhead) {
        co_await withTimeout(wake->Wait(), std::chrono::milliseconds(50));
        continue;
      }
      ++*inflight;
      conn->SendDatagram(packet, [inflight, wake, a](Status) {
        --*inflight;
        a->actions.fetch_add(1, std::memory_order_relaxed);
        wake->Notify();
      });
      if (++sinceYield >= 32) {
        sinceYield = 0;
        co_await asio::post(ex, asio::use_awaitable);
      }
    }
  }

  // Starts handshakes at `rate` per second with a certificate the relay does not trust.
  asio::awaitable<void> foreignHandshakes(std::shared_ptr<const quic::TLSConfig> tls, uint64_t rate,
                                          std::shared_ptr<Attack> a) {
    auto ex = co_await asio::this_coro::executor;
    auto pending = std::make_shared<uint64_t>(0);
    const auto interval = std::chrono::nanoseconds(1'000'000'000ull / rate);
    asio::steady_timer pace(ex);
    const auto t0 = Clock::now();
    for (uint64_t k = 0; !a->stop.load(); ++k) {
      pace.expires_at(t0 + static_cast<int64_t>(k) * interval);
      boost::system::error_code ec;
      co_await pace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (*pending >= 4 * rate) {
        continue; // the relay stopped answering; do not pile up sockets
      }
      ++*pending;
      a->actions.fetch_add(1, std::memory_order_relaxed);
      asio::co_spawn(
          ex,
          [this, ex, tls, pending, a]() -> asio::awaitable<void> {
            auto c = co_await dialWith(ex, tls, attackSource(), remote_, false);
            if (c) {
              auto st = co_await withTimeout((*c)->HandshakeConfirmed(), std::chrono::seconds(2));
              if (st && !*st) {
                a->refused.fetch_add(1, std::memory_order_relaxed);
              }
              (*c)->CloseWithError(0, "done");
            }
            --*pending;
          },
          asio::detached);
    }
  }

  // Sends the first packet (the Initial) of `count` handshakes to the relay and nothing after
  // it: the relay holds each one until its handshake time-out.
  asio::awaitable<void> halfOpen(std::shared_ptr<const quic::TLSConfig> tls, size_t count,
                                 std::shared_ptr<Attack> a) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket capture(ex, attackSource());
    asio::ip::udp::socket up(ex, attackSource());
    up.connect(remote_);
    std::vector<std::shared_ptr<Connection>> clients;
    std::set<uint16_t> seen;
    std::array<uint8_t, 2048> buf;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (size_t i = 0; i < count; ++i) {
      auto c = co_await dialWith(ex, tls, attackSource(), capture.local_endpoint(), false);
      if (c) {
        clients.push_back(*c);
      }
    }
    while (seen.size() < clients.size() && Clock::now() < deadline) {
      asio::ip::udp::endpoint from;
      auto n = co_await withTimeout(
          capture.async_receive_from(asio::buffer(buf), from, asio::use_awaitable),
          std::chrono::milliseconds(200));
      if (n && seen.insert(from.port()).second) {
        boost::system::error_code ec;
        up.send(asio::buffer(buf.data(), *n), 0, ec);
        a->actions.fetch_add(1, std::memory_order_relaxed);
      }
    }
    // The clients go silent (their close packets end at the capture socket).
    for (auto& c : clients) {
      c->CloseWithError(0, "done");
    }
    // Read the relay's retransmissions so that they cost the relay, not a full socket.
    while (!a->stop.load()) {
      auto n = co_await withTimeout(up.async_receive(asio::buffer(buf), asio::use_awaitable),
                                    std::chrono::milliseconds(100));
      (void)n;
    }
  }

  // A UDP hop between one agent and the relay that can stop passing packets both ways: the
  // agent looks to the relay like a host that stopped reading.
  struct StallHop {
    explicit StallHop(asio::any_io_executor ex, const asio::ip::udp::endpoint& src,
                      const asio::ip::udp::endpoint& relay)
        : down(ex, src), up(ex, src) {
      up.connect(relay);
    }
    asio::ip::udp::socket down; // the agent's side
    asio::ip::udp::socket up;   // the relay's side
    asio::ip::udp::endpoint agent;
    std::atomic<bool> stalled{false};
    std::atomic<bool> closed{false};
  };

  static asio::awaitable<void> hopDown(std::shared_ptr<StallHop> h) {
    std::array<uint8_t, 2048> buf;
    while (!h->closed.load()) {
      asio::ip::udp::endpoint from;
      auto n = co_await withTimeout(
          h->down.async_receive_from(asio::buffer(buf), from, asio::use_awaitable),
          std::chrono::milliseconds(100));
      if (n && !h->stalled.load()) {
        h->agent = from;
        boost::system::error_code ec;
        h->up.send(asio::buffer(buf.data(), *n), 0, ec);
      }
    }
  }

  static asio::awaitable<void> hopUp(std::shared_ptr<StallHop> h) {
    std::array<uint8_t, 2048> buf;
    while (!h->closed.load()) {
      auto n = co_await withTimeout(h->up.async_receive(asio::buffer(buf), asio::use_awaitable),
                                    std::chrono::milliseconds(100));
      if (n && !h->stalled.load() && h->agent.port() != 0) {
        boost::system::error_code ec;
        h->down.send_to(asio::buffer(buf.data(), *n), h->agent, 0, ec);
      }
    }
  }

  // Identified attacker agents, dialled on the attacker's executor.
  struct Attackers {
    std::shared_ptr<Connection> flooder;  // unknown_target, bad_length
    std::shared_ptr<Connection> sender;   // stalled_receiver: the sending side
    std::shared_ptr<Connection> receiver; // stalled_receiver: behind `hop`
    std::string receiverID;
    std::shared_ptr<StallHop> hop;
    std::shared_ptr<const quic::TLSConfig> foreignTLS;
    std::optional<Minter> foreign;
  };

  asio::awaitable<void> setUpAttackers(Attackers& at, const std::vector<std::string>& attacks) {
    auto ex = co_await asio::this_coro::executor;
    auto wants = [&](std::string_view n) {
      return std::find(attacks.begin(), attacks.end(), n) != attacks.end();
    };
    auto agent = [&](size_t i, std::optional<asio::ip::udp::endpoint> via)
        -> asio::awaitable<std::shared_ptr<Connection>> {
      auto tls = tlsFor(i);
      if (!tls) {
        throw BenchFailure{tls.error().Message()};
      }
      auto c = co_await dialWith(ex, *tls, sources_->For(i), via ? *via : remote_, true);
      if (!c) {
        throw BenchFailure{"attacker " + idOf(i) + ": " + c.error().Message()};
      }
      if (auto st = co_await identify(*c, idOf(i)); !st) {
        throw BenchFailure{"attacker " + idOf(i) + ": " + st.error().Message()};
      }
      co_return *c;
    };
    if (wants("unknown_target") || wants("bad_length")) {
      at.flooder = co_await agent(2, std::nullopt);
    }
    if (wants("stalled_receiver")) {
      at.sender = co_await agent(3, std::nullopt);
      at.hop = std::make_shared<StallHop>(ex, attackSource(), remote_);
      asio::co_spawn(ex, hopDown(at.hop), asio::detached);
      asio::co_spawn(ex, hopUp(at.hop), asio::detached);
      at.receiver = co_await agent(4, at.hop->down.local_endpoint());
      at.receiverID = idOf(4);
    }
    if (wants("foreign_ca") || wants("half_open")) {
      at.foreign.emplace("Kestal Bench Foreign CA");
      auto [cert, key] = at.foreign->Mint(prefix_ + "intruder");
      auto tls = quic::NewClientTLSConfigFromFiles(o_.caPath, cert, key);
      if (!tls) {
        throw BenchFailure{tls.error().Message()};
      }
      at.foreignTLS = std::move(*tls);
    }
  }

  // Starts attack `a` on the attacker's executor.
  asio::awaitable<void> startAttack(Attackers& at, std::shared_ptr<Attack> a) {
    auto ex = co_await asio::this_coro::executor;
    const Bytes payload = makePayload(o_.size);
    if (a->name == "unknown_target") {
      asio::co_spawn(ex, floodDatagrams(at.flooder, WrapDatagram(prefix_ + "nobody", payload), a),
                     asio::detached);
    } else if (a->name == "bad_length") {
      // The target length claims more bytes than the datagram holds.
      Bytes bad = WrapDatagram("x", payload);
      bad[4] = 0xff;
      bad[5] = 0xff;
      asio::co_spawn(ex, floodDatagrams(at.flooder, std::move(bad), a), asio::detached);
    } else if (a->name == "foreign_ca") {
      asio::co_spawn(ex, foreignHandshakes(at.foreignTLS, 300, a), asio::detached);
    } else if (a->name == "half_open") {
      asio::co_spawn(ex, halfOpen(at.foreignTLS, 200, a), asio::detached);
    } else if (a->name == "stalled_receiver") {
      at.hop->stalled = true;
      asio::co_spawn(ex, floodDatagrams(at.sender, WrapDatagram(at.receiverID, payload), a),
                     asio::detached);
    }
    co_return;
  }

  asio::awaitable<void> closeAttackers(Attackers& at) {
    for (auto* c : {&at.flooder, &at.sender, &at.receiver}) {
      if (*c) {
        (*c)->CloseWithError(0, "done");
      }
    }
    if (at.hop) {
      at.hop->closed = true;
    }
    co_await sleepFor(std::chrono::milliseconds(150));
  }

  asio::awaitable<void> receivePongs(std::shared_ptr<Connection> conn,
                                     std::shared_ptr<PingLog> log) {
    auto sink = [log](std::span<const uint8_t> d) {
      if (d.size() >= 16) {
        const uint64_t k = getU64(d.data());
        if (k < log->rttMs.size() && log->sentAtNs[k] != 0 && std::isnan(log->rttMs[k])) {
          log->rttMs[k] = static_cast<double>(nowNs() - getU64(d.data() + 8)) / 1e6;
        }
      }
    };
    for (;;) {
      if (!co_await conn->ReceiveDatagramTo(sink)) {
        co_return;
      }
    }
  }

  asio::awaitable<void> pingLogged(std::shared_ptr<Connection> conn, std::shared_ptr<PingLog> log,
                                   Bytes packet, size_t payloadAt, Clock::time_point t0) {
    asio::steady_timer pace(ex_);
    const auto interval = std::chrono::nanoseconds(1'000'000'000ull / o_.rate);
    for (uint64_t k = 0; !stopSend_ && !conn->IsClosed() && k < log->sentAtNs.size(); ++k) {
      pace.expires_at(t0 + static_cast<int64_t>(k) * interval);
      boost::system::error_code ec;
      co_await pace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (stopSend_) {
        break;
      }
      const uint64_t now = nowNs();
      putU64(packet.data() + payloadAt, k);
      putU64(packet.data() + payloadAt + 8, now);
      log->sentAtNs[k] = now;
      conn->SendDatagram(packet, [](Status) {});
    }
  }

  // The well-behaved pair pings at -rate through every phase: first with no attack (the
  // baseline of this run), then under each attack in turn, each phase -duration long with a
  // pause between them. Attackers run on a thread of their own at lower priority, so that
  // the bench's own attack work does not delay the pair's packets.
  asio::awaitable<void> runIsolation() {
    if (o_.size < 16) {
      throw BenchFailure{"-size must be at least 16 for isolation"};
    }
    std::vector<std::string> attacks;
    if (o_.attacks.empty()) {
      attacks.assign(std::begin(kAttacks), std::end(kAttacks));
    } else {
      std::string list = o_.attacks + ",";
      for (size_t p = 0, q; (q = list.find(',', p)) != std::string::npos; p = q + 1) {
        if (q > p) {
          attacks.push_back(list.substr(p, q - p));
        }
      }
    }
    asio::io_context attackIO(1);
    auto guard = asio::make_work_guard(attackIO);
    // Declared before the thread's joiner: the attackers' connections belong to the attack
    // thread and may only go once it has stopped.
    Attackers at;
    std::thread attackThread([&attackIO] {
      // Below the pair, which shares this machine with it.
      const int nice = ::getpriority(PRIO_PROCESS, 0);
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), std::min(nice + 5, 19));
      attackIO.run();
    });
    struct Joiner {
      asio::io_context& io;
      std::thread& t;
      ~Joiner() {
        io.stop();
        if (t.joinable()) {
          t.join();
        }
      }
    } joiner{attackIO, attackThread};
    auto atk = attackIO.get_executor();
    co_await asio::co_spawn(atk, setUpAttackers(at, attacks), asio::use_awaitable);

    const auto settle = std::chrono::seconds(1);
    const auto total = o_.duration + static_cast<int64_t>(attacks.size()) * (o_.duration + settle);
    auto log = std::make_shared<PingLog>();
    // Room for twice the planned time: starting and stopping attacks takes a moment too.
    const size_t slots = 2 * static_cast<size_t>(seconds(total) * double(o_.rate)) + 1000;
    log->sentAtNs.assign(slots, 0);
    log->rttMs.assign(slots, NAN);
    const Bytes payload = makePayload(o_.size);
    asio::co_spawn(ex_, echo(agents_[1].conn, agents_[0].id), asio::detached);
    asio::co_spawn(ex_, receivePongs(agents_[0].conn, log), asio::detached);
    co_await sleepFor(std::chrono::milliseconds(200));
    Bytes packet = WrapDatagram(agents_[1].id, payload);
    checkFits(agents_[0].conn, packet.size());
    const size_t at0 = packet.size() - payload.size();
    const auto t0 = Clock::now();
    asio::co_spawn(ex_, pingLogged(agents_[0].conn, log, std::move(packet), at0, t0),
                   asio::detached);

    struct Window {
      std::string name;
      uint64_t from, to; // nowNs() range of the pings that count
      std::optional<double> relayCPU;
      std::shared_ptr<Attack> attack;
    };
    std::vector<Window> windows;
    auto measure = [&](std::string name, std::shared_ptr<Attack> a) -> asio::awaitable<void> {
      Window w{std::move(name), nowNs(), 0, std::nullopt, std::move(a)};
      PeerProcess cpu(o_.relayPid);
      cpu.Start();
      co_await sleepFor(o_.duration);
      cpu.Stop();
      w.to = nowNs();
      w.relayCPU = cpu.CPU();
      windows.push_back(std::move(w));
    };
    co_await measure("idle", nullptr);
    for (const auto& name : attacks) {
      auto a = std::make_shared<Attack>();
      a->name = name;
      co_await asio::co_spawn(atk, startAttack(at, a), asio::use_awaitable);
      co_await measure(name, a);
      a->stop = true;
      co_await sleepFor(settle);
    }
    stopSend_ = true;
    co_await sleepFor(kDrain);
    co_await asio::co_spawn(atk, closeAttackers(at), asio::use_awaitable);

    Report r;
    r.Add("mode", o_.mode);
    r.Add("transport", "relay");
    r.Add("size", static_cast<uint64_t>(o_.size));
    r.Add("rate_per_pair", o_.rate);
    r.Add("duration_s", seconds(o_.duration));
    for (const auto& w : windows) {
      std::vector<double> rtts;
      uint64_t pings = 0, lost = 0;
      for (size_t k = 0; k < slots; ++k) {
        if (log->sentAtNs[k] < w.from || log->sentAtNs[k] >= w.to) {
          continue;
        }
        ++pings;
        if (std::isnan(log->rttMs[k])) {
          ++lost;
        } else {
          rtts.push_back(log->rttMs[k]);
        }
      }
      std::sort(rtts.begin(), rtts.end());
      r.Add(w.name + "_pings", pings);
      r.Add(w.name + "_lost", lost);
      r.Add(w.name + "_p50_ms", percentile(rtts, 0.50));
      r.Add(w.name + "_p99_ms", percentile(rtts, 0.99));
      r.Add(w.name + "_max_ms", rtts.empty() ? NAN : rtts.back());
      if (w.relayCPU) {
        r.Add(w.name + "_relay_cpu_share", *w.relayCPU / seconds(o_.duration));
      }
      if (w.attack) {
        r.Add(w.name + "_actions_per_s",
              static_cast<double>(w.attack->actions.load()) / seconds(o_.duration));
        if (w.name == "foreign_ca") {
          r.Add(w.name + "_refused", w.attack->refused.load());
        }
      }
    }
    printLine(r.Render(o_.json));
  }

  asio::io_context& io_;
  const BenchOptions& o_;
  std::vector<std::shared_ptr<const quic::TLSConfig>> preTLS_; // handshake: minted up front
  bool closeAfterIdentify_ = false;
  uint64_t identified_ = 0;
  asio::any_io_executor ex_;
  asio::ip::udp::endpoint remote_;
  std::optional<Sources> sources_;
  std::optional<Minter> minter_;
  std::string prefix_;
  quic::QUICConfig cfg_;
  std::vector<AgentConn> agents_;
  size_t next_ = 0;
  size_t workers_ = 0;
  uint64_t failed_ = 0;
  std::string firstError_;
  size_t ready_ = 0;
  Notifier connectDone_;
  bool mustAll_ = false;
  bool stopSend_ = false;
  bool spliceStarted_ = false;
  bool aborted_ = false;
  uint64_t placementRedials_ = 0; // receivers reconnected to land as -placement asks
  uint64_t samePairs_ = 0;        // pairs whose agents the relay put on one worker
  PeerProcess peer_;

public:
  void MarkAborted() { aborted_ = true; }
};

// ---- plain UDP through the forwarder ----

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

void setBuffers(int fd) {
  int size = 4 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size)) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  }
}

// A receive batch of kBatch slots (the same batching as the QUIC transport).
struct RxBatch {
  static constexpr size_t kBatch = quic::Transport::kBatch;
  static constexpr size_t kSlot = quic::Transport::kSlot;
  std::vector<uint8_t> buf = std::vector<uint8_t>(kBatch * kSlot);
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_storage, kBatch> addr{};
  RxBatch() { reset(); }
  void reset() {
    for (size_t i = 0; i < kBatch; ++i) {
      iov[i] = {buf.data() + i * kSlot, kSlot};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &addr[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
  }
  // Non-blocking receive of up to kBatch datagrams; 0 when none is waiting.
  int Receive(int fd, int flags = MSG_DONTWAIT) {
    for (auto& m : msgs) {
      m.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    int n = ::recvmmsg(fd, msgs.data(), kBatch, flags, nullptr);
    return n < 0 ? 0 : n;
  }
  std::span<const uint8_t> Data(int i) const {
    return {buf.data() + static_cast<size_t>(i) * kSlot, msgs[static_cast<size_t>(i)].msg_len};
  }
};

class UdpBench {
public:
  explicit UdpBench(const BenchOptions& o) : o_(o), peer_(o.relayPid) {
    auto r = quic::ResolveUDP(o_.relay, false);
    if (!r) {
      throw BenchFailure{"forwarder address: " + r.error().Message()};
    }
    remote_ = *r;
  }

  void Run() {
    if (o_.mode != "rate" && o_.mode != "latency") {
      throw BenchFailure{"-baseline udp measures rate and latency only"};
    }
    connectPairs();
    if (o_.mode == "rate") {
      runRate();
    } else {
      runLatency();
    }
  }

private:
  Fd openSocket() {
    Fd s(::socket(remote_.protocol().family(), SOCK_DGRAM | SOCK_NONBLOCK, 0));
    if (s.fd < 0) {
      throw BenchFailure{std::string("socket: ") + std::strerror(errno)};
    }
    setBuffers(s.fd);
    if (::connect(s.fd, remote_.data(), static_cast<socklen_t>(remote_.size())) != 0) {
      throw BenchFailure{std::string("connect: ") + std::strerror(errno)};
    }
    return s;
  }

  // Registers both sockets of every pair until the forwarder knows each partner.
  void connectPairs() {
    const uint64_t base = static_cast<uint64_t>(::getpid()) << 32;
    for (size_t i = 0; i < o_.pairs; ++i) {
      a_.push_back(openSocket());
      b_.push_back(openSocket());
    }
    std::vector<std::array<bool, 2>> acked(o_.pairs, {false, false});
    size_t remaining = 2 * o_.pairs;
    const auto deadline = Clock::now() + o_.timeout;
    RxBatch rx;
    while (remaining > 0) {
      if (Clock::now() > deadline) {
        throw BenchFailure{"udp forwarder at " + o_.relay + " did not answer registrations"};
      }
      for (size_t i = 0; i < o_.pairs; ++i) {
        for (int side = 0; side < 2; ++side) {
          if (acked[i][static_cast<size_t>(side)]) {
            continue;
          }
          std::array<uint8_t, kRegLen> reg{'K', 'F', 'W', 'D'};
          const uint64_t key = base | i;
          std::memcpy(reg.data() + 4, &key, 8);
          reg[12] = static_cast<uint8_t>(side);
          (void)!::send(side == 0 ? a_[i].fd : b_[i].fd, reg.data(), reg.size(), 0);
        }
      }
      ::usleep(20'000);
      for (size_t i = 0; i < o_.pairs; ++i) {
        for (int side = 0; side < 2; ++side) {
          const int fd = side == 0 ? a_[i].fd : b_[i].fd;
          const int n = rx.Receive(fd);
          for (int k = 0; k < n; ++k) {
            auto d = rx.Data(k);
            if (d.size() == kAckLen && std::memcmp(d.data(), "KACK", 4) == 0 && d[12] == 1 &&
                !acked[i][static_cast<size_t>(side)]) {
              acked[i][static_cast<size_t>(side)] = true;
              --remaining;
            }
          }
        }
      }
    }
  }

  void runRate() {
    const Bytes payload = makePayload(o_.size);
    std::array<mmsghdr, RxBatch::kBatch> tx{};
    std::array<iovec, RxBatch::kBatch> txIov{};
    for (size_t k = 0; k < tx.size(); ++k) {
      txIov[k] = {const_cast<uint8_t*>(payload.data()), payload.size()};
      tx[k].msg_hdr.msg_iov = &txIov[k];
      tx[k].msg_hdr.msg_iovlen = 1;
    }
    struct Counts {
      uint64_t sent = 0, received = 0, writtenOff = 0;
      Clock::time_point lastProgress;
    };
    std::vector<Counts> c(o_.pairs);
    std::vector<pollfd> pfds;
    for (size_t i = 0; i < o_.pairs; ++i) {
      pfds.push_back({a_[i].fd, POLLOUT, 0});
      pfds.push_back({b_[i].fd, POLLIN, 0});
    }
    RxBatch rx;
    peer_.Start();
    const auto t0 = Clock::now();
    const auto end = t0 + o_.duration;
    const auto drainEnd = end + kDrain;
    uint64_t inWindow = 0;
    bool windowClosed = false;
    for (auto& x : c) {
      x.lastProgress = t0;
    }
    for (;;) {
      const auto now = Clock::now();
      if (now >= drainEnd) {
        break;
      }
      const bool sending = now < end;
      if (!sending && !windowClosed) {
        windowClosed = true;
        for (auto& x : c) {
          inWindow += x.received;
        }
      }
      bool progress = false;
      // Paced: what each sender's schedule has due by now (a socket that refused some
      // catches up on the next turn).
      const uint64_t due =
          o_.rate > 0 ? static_cast<uint64_t>(seconds(now - t0) * static_cast<double>(o_.rate)) : 0;
      for (size_t i = 0; sending && i < o_.pairs; ++i) {
        size_t allowed = tx.size();
        if (o_.rate > 0) {
          allowed = c[i].sent >= due ? 0 : std::min<uint64_t>(allowed, due - c[i].sent);
        } else if (o_.window > 0) {
          auto& x = c[i];
          const uint64_t out = x.sent - x.received - x.writtenOff;
          if (out >= o_.window && now - x.lastProgress > kLossTimeout) {
            // Nothing came back for a while: what is outstanding was lost.
            x.writtenOff = x.sent - x.received;
            x.lastProgress = now;
          }
          const uint64_t out2 = x.sent - x.received - x.writtenOff;
          allowed = out2 >= o_.window ? 0 : std::min<size_t>(allowed, o_.window - out2);
        }
        if (allowed == 0) {
          continue;
        }
        const int n = ::sendmmsg(a_[i].fd, tx.data(), static_cast<unsigned>(allowed), 0);
        if (n > 0) {
          c[i].sent += static_cast<uint64_t>(n);
          progress = true;
        }
      }
      for (size_t i = 0; i < o_.pairs; ++i) {
        for (;;) {
          const int n = rx.Receive(b_[i].fd);
          if (n <= 0) {
            break;
          }
          for (int k = 0; k < n; ++k) {
            c[i].received += rx.Data(k).size() == o_.size;
          }
          c[i].lastProgress = now;
          progress = true;
          if (n < static_cast<int>(RxBatch::kBatch)) {
            break;
          }
        }
      }
      if (!progress) {
        // A paced sender waits for its schedule (the 1 ms poll), not for socket space.
        for (size_t i = 0; i < o_.pairs; ++i) {
          pfds[2 * i].events = sending && o_.rate == 0 ? POLLOUT : 0;
        }
        ::poll(pfds.data(), pfds.size(), 1);
      }
    }
    peer_.Stop();
    uint64_t sent = 0, received = 0;
    for (auto& x : c) {
      sent += x.sent;
      received += x.received;
    }
    Report r;
    addCommon(r, o_, "udp");
    r.Add("window", o_.window);
    r.Add("rate_per_sender", o_.rate);
    r.Add("sent", sent);
    r.Add("received", received);
    addDelivery(r, o_, sent, received, inWindow);
    peer_.AddTo(r, "cpu_s_per_mdgram", static_cast<double>(received) / 1e6);
    printLine(r.Render(o_.json));
  }

  void runLatency() {
    if (o_.size < 16) {
      throw BenchFailure{"-size must be at least 16 for latency"};
    }
    Bytes ping = makePayload(o_.size);
    std::vector<double> rtts;
    rtts.reserve(static_cast<size_t>(seconds(o_.duration) * double(o_.rate) * double(o_.pairs)) +
                 16);
    std::vector<pollfd> pfds;
    for (size_t i = 0; i < o_.pairs; ++i) {
      pfds.push_back({a_[i].fd, POLLIN, 0});
      pfds.push_back({b_[i].fd, POLLIN, 0});
    }
    RxBatch rx;
    peer_.Start();
    const auto t0 = Clock::now();
    const auto end = t0 + o_.duration;
    const auto drainEnd = end + kDrain;
    const auto interval = std::chrono::nanoseconds(1'000'000'000ull / o_.rate);
    uint64_t k = 0, sent = 0, received = 0;
    for (;;) {
      auto now = Clock::now();
      if (now >= drainEnd) {
        break;
      }
      auto due = t0 + static_cast<int64_t>(k) * interval;
      if (now < end && now >= due) {
        for (size_t i = 0; i < o_.pairs; ++i) {
          uint64_t ts = static_cast<uint64_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
          std::memcpy(ping.data(), &k, 8);
          std::memcpy(ping.data() + 8, &ts, 8);
          sent += ::send(a_[i].fd, ping.data(), ping.size(), 0) > 0;
        }
        ++k;
        due = t0 + static_cast<int64_t>(k) * interval;
      }
      for (size_t i = 0; i < o_.pairs; ++i) {
        // Echo side first: what it sends back is read from the pinging side below.
        int n = rx.Receive(b_[i].fd);
        for (int j = 0; j < n; ++j) {
          auto d = rx.Data(j);
          (void)!::send(b_[i].fd, d.data(), d.size(), 0);
        }
        n = rx.Receive(a_[i].fd);
        const auto at = Clock::now();
        for (int j = 0; j < n; ++j) {
          auto d = rx.Data(j);
          if (d.size() < 16) {
            continue;
          }
          uint64_t ts;
          std::memcpy(&ts, d.data() + 8, 8);
          const auto nowNs = static_cast<uint64_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
          rtts.push_back(static_cast<double>(nowNs - ts) / 1e6);
          ++received;
        }
      }
      now = Clock::now();
      const auto wait = now < end ? due - now : drainEnd - now;
      const int ms = static_cast<int>(std::clamp<int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(wait).count(), 0, 5));
      ::poll(pfds.data(), pfds.size(), ms);
    }
    peer_.Stop();
    Report r;
    addCommon(r, o_, "udp");
    r.Add("rate_per_pair", o_.rate);
    r.Add("pings", sent);
    r.Add("pongs", received);
    addLatency(r, rtts);
    peer_.AddTo(r, "cpu_s_per_mdgram", 2.0 * static_cast<double>(received) / 1e6);
    printLine(r.Render(o_.json));
  }

  const BenchOptions& o_;
  asio::ip::udp::endpoint remote_;
  std::vector<Fd> a_, b_; // per pair: sending (pinging) side and receiving (echoing) side
  PeerProcess peer_;
};

void raiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// ---- forwarder ----

std::atomic<bool> forwarderStop{false};
extern "C" void onForwarderSignal(int) {
  forwarderStop.store(true);
}

// AddrKey is a source address usable as a hash key.
struct AddrKey {
  std::array<uint8_t, 18> b{}; // 16 address bytes, 2 port bytes
  bool operator==(const AddrKey&) const = default;
  static AddrKey From(const sockaddr_storage& sa) {
    AddrKey k;
    if (sa.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
      std::memcpy(k.b.data(), &in->sin_addr, 4);
      std::memcpy(k.b.data() + 16, &in->sin_port, 2);
    } else {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
      std::memcpy(k.b.data(), &in6->sin6_addr, 16);
      std::memcpy(k.b.data() + 16, &in6->sin6_port, 2);
    }
    return k;
  }
};
struct AddrHash {
  size_t operator()(const AddrKey& k) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(k.b.data()), k.b.size()));
  }
};

} // namespace

std::optional<std::string> ValidateBenchOptions(const BenchOptions& o) {
  static const std::vector<std::string> kModes = {"rate",  "latency",   "splice",   "idle",
                                                  "churn", "handshake", "isolation"};
  if (std::find(kModes.begin(), kModes.end(), o.mode) == kModes.end()) {
    return "-mode must be rate, latency, splice, idle, churn, handshake or isolation";
  }
  if (!o.attacks.empty()) {
    std::string list = o.attacks + ",";
    for (size_t p = 0, q; (q = list.find(',', p)) != std::string::npos; p = q + 1) {
      const std::string a = list.substr(p, q - p);
      if (std::find_if(std::begin(kAttacks), std::end(kAttacks),
                       [&](const char* k) { return a == k; }) == std::end(kAttacks)) {
        return "-attacks takes a comma-separated list of unknown_target, bad_length, "
               "foreign_ca, half_open, stalled_receiver";
      }
    }
  }
  if (!o.baseline.empty() && o.baseline != "udp") {
    return "-baseline must be udp";
  }
  if (o.baseline == "udp" && o.mode != "rate" && o.mode != "latency") {
    return "-baseline udp measures -mode rate or latency";
  }
  if (o.relay.empty()) {
    return "missing required flag -relay";
  }
  if (o.baseline.empty()) {
    if (o.caPath.empty()) {
      return "missing required flag -ca";
    }
    if (o.caKeyPath.empty() && o.certsDir.empty()) {
      return "agent certificates need -ca-key or -certs-dir";
    }
  }
  if (o.pairs == 0 || o.pairs > 100000) {
    return "-pairs must be 1 to 100000";
  }
  if (o.agents > 100000) {
    return "-agents must be at most 100000";
  }
  if (o.size > 1400) {
    return "-size must be at most 1400";
  }
  if (o.duration <= std::chrono::nanoseconds(0)) {
    return "-duration must be positive";
  }
  if ((o.rate == 0 && o.mode != "rate") || o.rate > 1'000'000) {
    return "-rate must be 1 to 1000000";
  }
  if (o.mode == "rate" && o.rate > 0 && o.window > 0) {
    return "-rate and -window do not combine: a paced sender keeps its rate";
  }
  if (o.placement != "any" && o.placement != "same" && o.placement != "cross") {
    return "-placement must be any, same or cross";
  }
  if (o.placement != "any" && !o.baseline.empty()) {
    return "-placement chooses relay workers; -baseline udp has none";
  }
  if (o.placement == "cross" && o.relayWorkers == 1) {
    return "-placement cross needs a relay with more than one worker";
  }
  if (o.relayWorkers > 256) {
    return "-relay-workers must be at most 256";
  }
  if (o.startAtMs != 0 && o.mode != "rate") {
    return "-start-at aligns -mode rate runs";
  }
  if (o.perIP == 0 || o.concurrency == 0) {
    return "-per-ip and -concurrency must be positive";
  }
  return std::nullopt;
}

int RunBench(const BenchOptions& o) {
  raiseFileLimit();
  std::string failure;
  try {
    if (o.baseline == "udp") {
      UdpBench(o).Run();
      return 0;
    }
    asio::io_context io;
    QuicBench bench(io, o);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      if (!ec) {
        failure = "interrupted";
        bench.MarkAborted();
        bench.Abort();
        io.stop();
      }
    });
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          try {
            co_await bench.Run();
          } catch (const BenchFailure& f) {
            failure = f.msg;
            bench.MarkAborted();
            bench.Abort();
          } catch (const std::exception& e) {
            failure = e.what();
            bench.MarkAborted();
            bench.Abort();
          }
          signals.cancel();
          // Leave a moment for close packets, then end the loop (connections may keep timers).
          co_await sleepFor(std::chrono::milliseconds(100));
          io.stop();
        },
        asio::detached);
    io.run();
  } catch (const BenchFailure& f) {
    failure = f.msg;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    std::fprintf(stderr, "kestal-agent: bench: %s\n", failure.c_str());
    return 1;
  }
  return 0;
}

int RunUDPForwarder(const std::string& listen, std::chrono::nanoseconds duration) {
  auto local = quic::ResolveUDP(listen, true);
  if (!local) {
    std::fprintf(stderr, "kestal-agent: udp-forwarder: %s\n", local.error().Message().c_str());
    return 1;
  }
  Fd s(::socket(local->protocol().family(), SOCK_DGRAM, 0));
  if (s.fd < 0 || ::bind(s.fd, local->data(), static_cast<socklen_t>(local->size())) != 0) {
    std::fprintf(stderr, "kestal-agent: udp-forwarder: listen %s: %s\n", listen.c_str(),
                 std::strerror(errno));
    return 1;
  }
  setBuffers(s.fd);
  // Short receive time-outs let the loop notice a stop request.
  timeval tv{0, 100'000};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  struct sigaction sa {};
  sa.sa_handler = onForwarderSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  sockaddr_storage bound{};
  socklen_t blen = sizeof(bound);
  ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  asio::ip::udp::endpoint be;
  std::memcpy(be.data(), &bound, blen);
  std::string line = "{\"listen\":";
  AppendJSONString(line, be.address().to_string() + ":" + std::to_string(be.port()));
  line += "}";
  printLine(line);

  std::unordered_map<AddrKey, sockaddr_storage, AddrHash> routes;
  std::unordered_map<uint64_t, std::array<std::optional<sockaddr_storage>, 2>> pending;
  RxBatch rx;
  std::array<mmsghdr, RxBatch::kBatch> tx{};
  std::array<iovec, RxBatch::kBatch> txIov{};
  std::array<std::array<uint8_t, kAckLen>, RxBatch::kBatch> acks{};
  uint64_t forwarded = 0, unknown = 0;
  const auto deadline = duration.count() > 0 ? Clock::now() + duration : Clock::time_point::max();
  while (!forwarderStop.load() && Clock::now() < deadline) {
    // Block for the first datagram, then take whatever else is already queued.
    const int n = ::recvmmsg(s.fd, rx.msgs.data(), RxBatch::kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) {
      for (auto& m : rx.msgs) {
        m.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      }
      continue;
    }
    unsigned out = 0;
    for (int i = 0; i < n; ++i) {
      auto d = rx.Data(i);
      const auto& from = rx.addr[static_cast<size_t>(i)];
      const socklen_t fromLen = rx.msgs[static_cast<size_t>(i)].msg_hdr.msg_namelen;
      rx.msgs[static_cast<size_t>(i)].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      if (d.size() == kRegLen && std::memcmp(d.data(), "KFWD", 4) == 0 && d[12] < 2) {
        uint64_t key;
        std::memcpy(&key, d.data() + 4, 8);
        auto& slot = pending[key];
        slot[d[12]] = from;
        const bool both = slot[0] && slot[1];
        if (both) {
          routes[AddrKey::From(*slot[0])] = *slot[1];
          routes[AddrKey::From(*slot[1])] = *slot[0];
        }
        auto& ack = acks[out];
        std::memcpy(ack.data(), "KACK", 4);
        std::memcpy(ack.data() + 4, &key, 8);
        ack[12] = both ? 1 : 0;
        txIov[out] = {ack.data(), ack.size()};
        tx[out].msg_hdr = {};
        tx[out].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&from);
        tx[out].msg_hdr.msg_namelen = fromLen;
        tx[out].msg_hdr.msg_iov = &txIov[out];
        tx[out].msg_hdr.msg_iovlen = 1;
        ++out;
        continue;
      }
      auto it = routes.find(AddrKey::From(from));
      if (it == routes.end()) {
        ++unknown;
        continue;
      }
      txIov[out] = {const_cast<uint8_t*>(d.data()), d.size()};
      tx[out].msg_hdr = {};
      tx[out].msg_hdr.msg_name = &it->second;
      tx[out].msg_hdr.msg_namelen =
          it->second.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      tx[out].msg_hdr.msg_iov = &txIov[out];
      tx[out].msg_hdr.msg_iovlen = 1;
      ++out;
      ++forwarded;
    }
    // A full socket buffer on the way out is a drop, like any congested hop.
    unsigned done = 0;
    while (done < out) {
      const int m = ::sendmmsg(s.fd, tx.data() + done, out - done, 0);
      if (m <= 0) {
        break;
      }
      done += static_cast<unsigned>(m);
    }
  }
  printLine("{\"forwarded\":" + std::to_string(forwarded) +
            ",\"unknown\":" + std::to_string(unknown) + "}");
  return 0;
}

} // namespace kestal::agent
