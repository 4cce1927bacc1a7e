// kestal-agent: an agent client for checking a relay and driving tests and benchmarks.
//
//   kestal-agent COMMAND -relay HOST:PORT -ca FILE -cert FILE -key FILE [-id AGENT_ID]
//                [-timeout DURATION] [-failure-time] ...
//   ping                                   handshake facts as one JSON line
//   listen [-identify] [-echo] [-count N] [-duration D]
//   send -to TARGET [-count N] [-payload TEXT] [-size BYTES|max] [-rate PER_SEC]
//   forward -to TARGET                     splice standard input/output with TARGET
//   bench -relay HOST:PORT -ca FILE (-ca-key FILE | -certs-dir DIR) [-mode MODE] [-pairs P]
//         [-size BYTES] [-duration D] [-json] ...   load benchmark (kBenchUsage below)
//   udp-forwarder -listen ADDR [-duration D]     plain UDP forwarder, the benchmark's baseline
//
// Exit status: 0 success, 1 failure (one line on standard error), 2 usage error. With
// -failure-time a failure also prints {"error":TEXT,"monotonic_ms":T} on standard output, T being
// the system's monotonic clock as the failure was seen (how fast an agent learns that its
// connection is gone, without the time the process takes to end).

#include "bench.h"
#include "buildinfo.h"
#include "common/duration.h"
#include "common/json_writer.h"
#include "protocol.h"
#include "quic/endpoint.h"
#include "timeout.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using kestal::Error;
using kestal::Result;
using kestal::Status;
using kestal::agent::withTimeout;
using kestal::quic::Bytes;
using kestal::quic::Connection;
using kestal::quic::Stream;

// Thrown as an exception for a command line that can't be run, both while parsing and later inside
// the agent's coroutine, for limits known only there. main turns it into exit status 2, where a
// Failure gives 1.
struct UsageError {
  std::string msg;
};

// The parsed command line. Values stay as raw text and are converted by the typed getters at each
// call, so a flag's default sits with the code that reads it. A getter returns that default only
// when the flag is absent; a flag given with an empty value counts as present.
struct Options {
  std::string command;
  std::map<std::string, std::string> values;
  bool Has(const std::string& k) const { return values.contains(k); }
  std::string Get(const std::string& k, std::string def = "") const {
    auto it = values.find(k);
    return it == values.end() ? def : it->second;
  }
  // Accepts decimal digits only. from_chars takes no sign and no leading space for an unsigned
  // type, so "-1", "+5" and "" are usage errors, as is a number too large for 64 bits.
  uint64_t Uint(const std::string& k, uint64_t def) const {
    if (!Has(k)) {
      return def;
    }
    const std::string v = Get(k);
    uint64_t out = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    // The end pointer must reach the end of the text: "12x" converts to 12 without an error code
    // but stops at the x, and is refused here.
    if (ec != std::errc() || p != v.data() + v.size()) {
      throw UsageError{"invalid value \"" + v + "\" for flag -" + k};
    }
    return out;
  }
  bool Bool(const std::string& k, bool def) const {
    if (!Has(k)) {
      return def;
    }
    const std::string v = Get(k);
    // Only these exact spellings count, so "yes" or "on" is a usage error rather than silently
    // false.
    if (v == "true" || v == "1" || v == "t" || v == "TRUE" || v == "True") {
      return true;
    }
    if (v == "false" || v == "0" || v == "f" || v == "FALSE" || v == "False") {
      return false;
    }
    throw UsageError{"invalid boolean value \"" + v + "\" for flag -" + k};
  }
  std::chrono::nanoseconds Duration(const std::string& k, std::chrono::nanoseconds def) const {
    if (!Has(k)) {
      return def;
    }
    auto d = kestal::ParseDuration(Get(k));
    if (!d) {
      // The parser's own message is appended, so the user sees why the duration was refused as
      // well as which flag held it.
      throw UsageError{"invalid value \"" + Get(k) + "\" for flag -" + k + ": " +
                       d.error().Message()};
    }
    return *d;
  }
};

// Accepted with every command; parse checks a flag against this set first and then against the
// command's own set.
const std::set<std::string> kCommon = {"relay", "ca",      "cert",        "key",
                                       "id",    "timeout", "failure-time"};
// Also serves as the list of valid commands: parse refuses a name that has no entry here. A new
// flag must be added to its command's set, to kBoolFlags if it may stand without a value, and to
// the checks at the end of parse if it is typed.
const std::map<std::string, std::set<std::string>> kCommandFlags = {
    {"ping", {}},
    {"listen", {"identify", "echo", "count", "duration"}},
    {"send", {"to", "count", "payload", "size", "rate"}},
    {"forward", {"to"}},
    {"bench",
     {"mode",   "baseline",    "pairs",      "agents",    "size",          "duration", "rate",
      "window", "concurrency", "identities", "relay-pid", "json",          "ca-key",   "certs-dir",
      "src-ip", "per-ip",      "attacks",    "placement", "relay-workers", "start-at"}},
    {"udp-forwarder", {"listen", "duration"}},
};
// Flags that mean true when given bare. They never take the next argument as their value, so
// "-json false" fails on the stray "false"; turning one off needs the form "-identify=false".
const std::set<std::string> kBoolFlags = {"identify", "echo", "json", "failure-time"};

// Printed for "bench -h", and on standard error when the benchmark's options are refused. The
// defaults quoted in the text are copies of those in BenchOptions and benchOptions, and have to be
// changed together with them.
constexpr const char* kBenchUsage =
    R"(bench: drives agent pairs through the relay at -relay and reports one result line
  -mode rate      each pair's sender sends -size byte payloads for -duration: as fast as its
                  QUIC transport takes them, or paced at -rate per second; relayed datagrams/s
                  and delivery ratio
  -mode latency   ping-pong datagrams at -rate per pair and second; RTT p50/p99 in ms
  -mode splice    one FORWARD per pair, bytes pushed for -duration; MB/s
  -mode idle      connects and identifies -agents agents and holds them until -duration
                  (counted from the start) has passed; relay RSS once all are identified
  -mode churn     for -duration, each pair connects, identifies, sends datagrams at -rate,
                  FORWARDs 4 KiB to its partner and checks the echo, leaves after 2-6 s and
                  comes back; exits 1 if any connect, forward or datagram failed
  -mode handshake connects and identifies -agents agents (500), each closed once bound;
                  connections per relay CPU second (needs -relay-pid); -identities K
                  makes the connects cycle through K agents (returning agents)
  -mode isolation one pair pings at -rate while one attacker runs each of -attacks in turn
                  (-duration each, after a phase without attack); the pair's RTT p50/p99
                  and lost pings per phase. Attacks: unknown_target, bad_length (datagrams
                  at full speed), foreign_ca (300 handshakes/s with a foreign certificate),
                  half_open (200 handshakes never finished), stalled_receiver (a sender
                  floods an agent whose host stopped reading)
  -baseline udp   the same rate or latency measurement with plain UDP sockets through
                  `kestal-agent udp-forwarder` at -relay (no crypto)
  -pairs P (1)  -agents N (idle; 2*P)  -size BYTES (1200)  -duration D (5s)
  -rate N         latency, isolation: pings per pair and second (200); churn: datagrams per
                  second (200); rate: datagrams per second per sender (0, the default: no
                  pacing)
  -window N       rate: datagrams in flight per pair, end to end (0: no limit; the sender
                  then runs as fast as its transport or socket takes datagrams)
  -placement any|same|cross   relay worker of each agent, chosen by the first byte of its
                  initial connection ID (the relay's worker is that byte mod its worker
                  count): any (random), same (a pair's two agents on one worker, pairs
                  spread over the workers in turn), cross (each receiver on another worker
                  than its sender); same and cross then check the worker the relay chose
                  (the lead byte of its connection ID) and reconnect the receiver until
                  it matches
  -relay-workers N  the relay's worker count, for -placement (0: compare lead bytes)
  -start-at MS    rate: start sending at this wall-clock time (ms since the epoch)
  -relay-pid PID  report that process's CPU seconds over the measurement (per million
                  datagrams or per GB) and its VmRSS
  -id PREFIX      agent i identifies as PREFIX<i> (default bench-<random>-)
  -ca-key FILE    key of the CA that is the first certificate in -ca: each agent gets a
                  certificate minted on the fly whose Common Name is its identifier
  -certs-dir DIR  instead, read DIR/<id>.pem and DIR/<id>.key
  -src-ip auto|any|IPv4   source address of agent 0; each -per-ip (40) agents move to the
                  next address, since the relay limits connection attempts per source IP
                  (auto: a random 127.x.y.1 block when the relay is on loopback)
  -concurrency N  handshakes in flight while connecting (64)  -json  one JSON line)";

constexpr const char* kUsage =
    R"(usage: kestal-agent COMMAND -relay HOST:PORT -ca FILE -cert FILE -key FILE [-id AGENT_ID]
                    [-timeout DURATION] [flags of COMMAND]

An agent client for checking a relay from any host with an agent certificate of the mesh.

Commands:
  ping      handshake, then IDENTIFY: prints the relay's certificate facts as one JSON line;
            fails when the relay refuses the agent (e.g. "relay full")
  listen    [-identify=true] [-count N] [-duration D]: prints each datagram and stream it
            receives as one JSON line; fails when the relay closes the connection first
  send      -to AGENT [-count N] [-payload TEXT] [-size BYTES] [-rate PER_SEC]: sends
            datagrams to AGENT through the relay; fails when AGENT is not connected
  forward   -to AGENT: a stream to AGENT through the relay, spliced with standard input and
            output; fails when AGENT is not connected or the stream breaks
  bench     load benchmark (kestal-agent bench -h)
  udp-forwarder -listen ADDR [-duration D]: plain UDP forwarder, the benchmark's baseline
  help      this text;  version  the version

Common flags:
  -relay HOST:PORT  the relay's QUIC address    -ca FILE    mesh CA bundle
  -cert FILE, -key FILE  agent certificate and key
  -id AGENT_ID      identity to claim (default: the certificate's Common Name)
  -timeout D        handshake and reply time limit (10s)

Exit status: 0 success, 1 failure (one line on standard error), 2 usage error.)";

// Thrown by parse to leave through main's help path with status 0; bench selects kBenchUsage
// instead of kUsage.
struct HelpRequest {
  bool bench = false;
};
// Carries nothing: main prints the build facts when it catches this and exits with status 0.
struct VersionRequest {};

// Turns the arguments into Options in a fixed order: help and version requests, the command name,
// the flags, the required flags, then a trial conversion of typed values. Each problem is thrown
// at once, so only the first one is reported.
Options parse(int argc, char** argv) {
  if (argc < 2) {
    throw UsageError{"missing command (ping, listen, send, forward, bench, udp-forwarder)"};
  }
  const std::string first = argv[1];
  if (first == "help" || first == "-h" || first == "-help" || first == "--help") {
    throw HelpRequest{};
  }
  if (first == "version" || first == "-version" || first == "--version") {
    throw VersionRequest{};
  }
  // Help is looked for before the command name or a flag is checked, so "-h" works next to
  // arguments that would otherwise be refused. It is found in any position, even where it was
  // meant as a flag's value.
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "-help" || a == "--help") {
      throw HelpRequest{first == "bench"};
    }
  }
  Options o;
  o.command = argv[1];
  auto cmd = kCommandFlags.find(o.command);
  if (cmd == kCommandFlags.end()) {
    throw UsageError{"unknown command \"" + o.command + "\""};
  }
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // Each flag takes its value with it, so whatever is left without a leading dash is a stray
    // word. A lone "-" is refused too, which also keeps the a[1] below within the text.
    if (a.size() < 2 || a[0] != '-') {
      throw UsageError{"unexpected argument \"" + a + "\""};
    }
    // One or two leading dashes mean the same: "-size" and "--size" both become "size".
    a = a.substr(a[1] == '-' ? 2 : 1);
    std::string name = a, value;
    bool hasValue = false;
    // Only the first equals sign splits, so "-payload=a=b" sets payload to "a=b". An empty value,
    // as in "-id=", still counts as given.
    if (auto eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      hasValue = true;
    }
    if (!kCommon.contains(name) && !cmd->second.contains(name)) {
      throw UsageError{"flag provided but not defined: -" + name};
    }
    if (!hasValue) {
      if (kBoolFlags.contains(name)) {
        value = "true";
      } else if (i + 1 < argc) {
        // The next argument is taken whatever it looks like, so a value may begin with a dash:
        // "-payload -x" sends the text "-x". The increment keeps the loop from reading the value
        // again as a flag.
        value = argv[++i];
      } else {
        throw UsageError{"flag needs an argument: -" + name};
      }
    }
    // A flag given twice keeps its last value.
    o.values[name] = value;
  }
  // The benchmark checks its own flags (benchOptions); the forwarder needs only -listen.
  if (o.command == "udp-forwarder") {
    // Testing for empty text instead of presence also refuses "-listen=".
    if (o.Get("listen").empty()) {
      throw UsageError{"missing required flag -listen"};
    }
  } else if (o.command != "bench") {
    for (const char* req : {"relay", "ca", "cert", "key"}) {
      if (o.Get(req).empty()) {
        throw UsageError{std::string("missing required flag -") + req};
      }
    }
  }
  // Typed flags are checked before any connection is made.
  if (o.Get("size") == "max" && o.command == "send") {
    // The word "max" would fail the number check below, so it moves to a key of its own that send
    // looks for. No flag set contains "size-max", so a user can't set that key directly. With
    // bench, "-size max" stays in place and is refused as a number.
    o.values.erase("size");
    o.values["size-max"] = "true";
  }
  // The results are dropped; the calls are made for their exceptions. A flag that was not given
  // passes, since its default is returned unparsed. Names that the command doesn't have are
  // harmless here, as the loop above has already refused them.
  for (const char* k : {"count", "size", "rate", "pairs", "agents", "window", "concurrency",
                        "identities", "relay-pid", "per-ip"}) {
    (void)o.Uint(k, 0);
  }
  for (const char* k : {"duration", "timeout"}) {
    (void)o.Duration(k, std::chrono::nanoseconds(0));
  }
  (void)o.Bool("identify", true);
  (void)o.Bool("echo", false);
  (void)o.Bool("failure-time", false);
  (void)o.Bool("json", false);
  if ((o.command == "send" || o.command == "forward") && o.Get("to").empty()) {
    throw UsageError{"missing required flag -to"};
  }
  return o;
}

// Maps the flags to BenchOptions. Each field's own initial value is passed as the default, so an
// absent flag leaves the struct's default in place and the numbers are not repeated here.
kestal::agent::BenchOptions benchOptions(const Options& o) {
  kestal::agent::BenchOptions b;
  b.mode = o.Get("mode", b.mode);
  b.baseline = o.Get("baseline");
  b.relay = o.Get("relay");
  b.caPath = o.Get("ca");
  b.caKeyPath = o.Get("ca-key");
  b.certsDir = o.Get("certs-dir");
  b.idPrefix = o.Get("id");
  b.srcIP = o.Get("src-ip", b.srcIP);
  b.perIP = o.Uint("per-ip", b.perIP);
  b.pairs = o.Uint("pairs", b.pairs);
  b.agents = o.Uint("agents", b.agents);
  b.size = o.Uint("size", b.size);
  b.duration = o.Duration("duration", b.duration);
  b.timeout = o.Duration("timeout", b.timeout);
  // Depends on b.mode having been read above. Without -rate, rate mode gets 0 (no pacing) while
  // the other modes keep the struct's 200.
  b.rate = o.Uint("rate", b.mode == "rate" ? 0 : b.rate);
  b.window = o.Uint("window", b.window);
  b.concurrency = o.Uint("concurrency", b.concurrency);
  b.identities = o.Uint("identities", b.identities);
  const uint64_t pid = o.Uint("relay-pid", 0);
  // Checked on the 64-bit value before the cast below, so an oversized number is refused instead
  // of being narrowed into some other process's id.
  if (pid > 4194304) {
    throw UsageError{"-relay-pid is not a process id"};
  }
  b.relayPid = static_cast<int>(pid);
  b.json = o.Bool("json", false);
  b.attacks = o.Get("attacks");
  b.placement = o.Get("placement", b.placement);
  b.relayWorkers = o.Uint("relay-workers", b.relayWorkers);
  b.startAtMs = o.Uint("start-at", b.startAtMs);
  // Rules that involve the benchmark's own semantics are left to this call; its text becomes a
  // usage error, so main prints the benchmark's help along with it.
  if (auto err = kestal::agent::ValidateBenchOptions(b)) {
    throw UsageError{*err};
  }
  return b;
}

// replyReason turns the relay's error reply ({"error":"target not found"}) into its text.
std::string replyReason(const std::string& reply) {
  // Passing the error code makes the parser report bad JSON through it instead of throwing, so a
  // reply in plain text falls through and is returned as it came.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(reply, ec);
  if (!ec && v.is_object()) {
    if (const auto* e = v.as_object().if_contains("error"); e != nullptr && e->is_string()) {
      return std::string(e->as_string());
    }
  }
  return reply.empty() ? "relay ended the stream without a reply" : reply;
}

// Writes the line and its newline in one call, without stdio's buffer, so a program reading a pipe
// sees each line as it is produced. A failed or short write is ignored.
void printLine(std::string line) {
  line.push_back('\n');
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

// A failure at run time: main's coroutine catches it, prints the text on standard error and exits
// with status 1.
struct Failure {
  std::string msg;
};

// One connection to the relay and the one command run over it. Run connects first, and every
// command but listen with -identify=false then identifies before doing its work. Errors leave the
// methods as Failure or UsageError, and the caller closes the connection when it catches one.
class Agent {
public:
  explicit Agent(Options o)
      : o_(std::move(o)), timeout_(o_.Duration("timeout", std::chrono::seconds(10))) {}

  // Returns the exit status of a completed command. Whatever is not ping, listen or send runs as
  // forward, which relies on parse having refused unknown names and on main having handled bench
  // and udp-forwarder before creating an Agent.
  asio::awaitable<int> Run() {
    co_await connect();
    if (o_.command == "ping") {
      co_return co_await ping();
    }
    if (o_.command == "listen") {
      co_return co_await listen();
    }
    if (o_.command == "send") {
      co_return co_await send();
    }
    co_return co_await forward();
  }

  void Close(uint64_t code, std::string_view reason) {
    // There is no connection until connect succeeds, so closing after a failed dial does nothing.
    if (conn_) {
      conn_->CloseWithError(code, reason);
    }
  }

private:
  // Loads the certificates, then dials. conn_ is set only once the dial has succeeded, so the
  // other methods may use it without a check after this returns.
  asio::awaitable<void> connect() {
    auto tls =
        kestal::quic::NewClientTLSConfigFromFiles(o_.Get("ca"), o_.Get("cert"), o_.Get("key"));
    if (!tls) {
      throw Failure{tls.error().Message()};
    }
    kestal::quic::QUICConfig cfg;
    // The same limit is given to the handshake's idle timer and to the whole dial below. The idle
    // timer alone would not bound a dial that keeps making slow progress.
    cfg.handshakeIdleTimeout = timeout_;
    auto ex = co_await asio::this_coro::executor;
    const auto dialed = std::chrono::steady_clock::now();
    // The result has two layers: an empty outer value means that the time ran out, while a filled
    // one holds the dial's own success or error. Both must be tested before the connection is
    // taken out.
    auto c = co_await withTimeout(kestal::quic::Dial(ex, o_.Get("relay"), *tls, cfg), timeout_);
    if (!c) {
      throw Failure{"connect " + o_.Get("relay") + ": timeout"};
    }
    if (!*c) {
      throw Failure{c->error().Message()};
    }
    conn_ = **c;
    started_ = std::chrono::steady_clock::now();
    handshake_ = started_ - dialed;
  }

  std::string agentID() {
    // A given -id wins even when it differs from the certificate; whether that is accepted is then
    // for the relay to decide. The certificate file is read only when the flag is absent.
    if (o_.Has("id")) {
      return o_.Get("id");
    }
    auto cn = kestal::quic::CertificateCN(o_.Get("cert"));
    if (!cn) {
      throw Failure{cn.error().Message()};
    }
    return *cn;
  }

  // closeText says why the connection ended, naming the relay's reason when it closed it.
  std::string closeText() const {
    // Covers both a connection that was never made and one that is still up, so callers can ask at
    // any time.
    if (!conn_ || !conn_->IsClosed()) {
      return "connection open";
    }
    if (auto info = conn_->CloseReason();
        info && info->remote && info->kind == kestal::quic::CloseInfo::Kind::kApplication) {
      return "relay closed the connection: " + (info->reason.empty() ? "no reason" : info->reason) +
             " (code " + std::to_string(info->code) + ")";
    }
    // Reached when the close did not come from the relay as an application close, for example
    // after a timeout or a transport error; there is no relay reason to quote then.
    auto err = conn_->CloseError();
    return "connection to the relay lost: " + (err ? err->Message() : std::string("closed"));
  }

  // fail throws the failure of `what`: the connection's end when it has ended, else `err`.
  [[noreturn]] void fail(const std::string& what, const std::string& err) const {
    // A dead connection makes stream and datagram calls fail with errors of their own that hide
    // the cause. Checking the connection first reports, for instance, the relay's refusal instead
    // of a bare stream error.
    if (conn_ && conn_->IsClosed()) {
      throw Failure{what + ": " + closeText()};
    }
    throw Failure{what + ": " + err};
  }

  // IDENTIFY gets no reply: the relay ends its side of the stream once it has handled it. A
  // relay that refuses the agent (full, rate limited, identity mismatch) closes the connection
  // instead, so this also tells whether the agent was admitted.
  asio::awaitable<void> identify() {
    const std::string id = agentID();
    auto s = co_await conn_->OpenStream();
    if (!s) {
      fail("identify", s.error().Message());
    }
    const std::string msg = kestal::agent::IdentifyMessage(id);
    auto w =
        co_await (*s)->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
    if (!w) {
      fail("identify", w.error().Message());
    }
    (void)(*s)->Close();
    // The write side has been closed by now, which tells the relay that the message is complete.
    // The bytes read are not looked at: what counts is that the stream ended within the time
    // limit.
    auto r = co_await withTimeout((*s)->ReadAll(64 * 1024), timeout_);
    if (!r) {
      fail("identify", "no answer from relay");
    }
    if (!*r) {
      fail("identify", r->error().Message());
    }
    // A clean end of the stream is not enough to count as admitted, because the connection may
    // have been closed by the time the read returns.
    if (conn_->IsClosed()) {
      fail("identify", "closed");
    }
  }

  asio::awaitable<int> ping() {
    // A handshake alone passes even when the relay then refuses the agent; admission shows
    // only once the relay has handled an IDENTIFY.
    co_await identify();
    std::string line;
    line = "{\"relay_cn\":";
    // Names come from the peer's certificate and may hold quotes or control characters, so they go
    // through the JSON escaper; the numbers are appended directly.
    kestal::AppendJSONString(line, conn_->PeerCertCN());
    line += ",\"relay_issuer\":";
    kestal::AppendJSONString(line, conn_->PeerIssuerCN());
    line += ",\"tls_version\":" + std::to_string(conn_->TLSVersion());
    line += ",\"alpn\":";
    kestal::AppendJSONString(line, conn_->Peer().alpn);
    line += ",\"rtt_ms\":";
    // The round-trip time is a count of nanoseconds: 1,500,000 becomes 1.5 ms.
    kestal::AppendJSONDouble(line, static_cast<double>(conn_->RTT().count()) / 1e6);
    line += ",\"relay\":";
    kestal::AppendJSONString(line, conn_->RemoteAddr());
    line += ",\"handshake_ms\":";
    kestal::AppendJSONDouble(line, std::chrono::duration<double, std::milli>(handshake_).count());
    line += ",\"max_datagram\":" + std::to_string(conn_->MaxDatagramSize());
    line += "}";
    printLine(line);
    Close(0, "done");
    co_return 0;
  }

  // Runs three loops side by side, for datagrams, streams and the stop condition, and ends when
  // the first of them does. With neither -count nor -duration only the end of the connection stops
  // it, and that is then reported as a failure.
  asio::awaitable<int> listen() {
    if (o_.Bool("identify", true)) {
      co_await identify();
    }
    const uint64_t count = o_.Uint("count", 0);
    const auto duration = o_.Duration("duration", std::chrono::nanoseconds(0));
    const bool echo = o_.Bool("echo", false);
    auto ex = co_await asio::this_coro::executor;
    uint64_t seen = 0;
    // A timer that never expires by itself serves as the stop signal: counted cancels it once
    // enough has arrived, and waitDone gives it a real expiry when -duration is set.
    asio::steady_timer done(ex, std::chrono::steady_clock::time_point::max());
    auto counted = [&] {
      // Datagrams and streams share this one counter, so "-count 3" is met by two datagrams and
      // one stream. With count 0 the test stops at its first half, and seen stays 0.
      if (count > 0 && ++seen >= count) {
        done.cancel();
      }
    };
    auto emit = [&](const char* key, std::span<const uint8_t> data) {
      // Payloads are arbitrary bytes, and Base64 makes them fit a JSON string without escaping.
      printLine(std::string("{\"") + key + "\":\"" + kestal::agent::Base64(data) + "\"}");
      counted();
    };
    auto conn = conn_;
    auto datagrams = [&, conn]() -> asio::awaitable<void> {
      for (;;) {
        auto d = co_await conn->ReceiveDatagram();
        // An error here means that no more datagrams will come. Returning ends the whole wait in
        // listen, where the state of the connection decides between success and failure.
        if (!d) {
          co_return;
        }
        emit("datagram", *d);
      }
    };
    auto streams = [&, conn]() -> asio::awaitable<void> {
      for (;;) {
        auto s = co_await conn->AcceptStream();
        if (!s) {
          co_return;
        }
        // A co_await inside the argument list next to a capturing lambda is miscompiled by
        // g++ 12 (the lambda temporary is destroyed twice); take the executor first.
        auto spawnEx = co_await asio::this_coro::executor;
        // Each stream gets a coroutine of its own, so a slow or long-lived one does not hold up
        // accepting the next.
        asio::co_spawn(
            spawnEx,
            [&, st = *s]() -> asio::awaitable<void> {
              if (echo) {
                // Each chunk goes back as it arrives; the count says how far the stream got.
                std::array<uint8_t, 16 * 1024> b;
                uint64_t echoed = 0;
                for (;;) {
                  auto n = co_await st->Read(b);
                  // Stops on a read error, on the end of the stream (0 bytes) and on a failed
                  // write. A chunk whose write failed is not added, so echoed counts only bytes
                  // whose write succeeded.
                  if (!n || *n == 0 || !co_await st->Write(std::span(b.data(), *n))) {
                    break;
                  }
                  echoed += *n;
                }
                (void)st->Close();
                printLine("{\"echoed\":" + std::to_string(echoed) + "}");
                // In echo mode a stream counts once it has ended, and it does so even when it
                // carried no bytes; without echo an empty stream is not counted.
                counted();
                co_return;
              }
              // At most 16 MiB (16 << 20 bytes) is gathered in memory for one stream.
              auto data = co_await st->ReadAll(16 << 20);
              // `send` checks that its target exists with a FORWARD that carries nothing.
              if (data && !data->empty()) {
                emit("stream", *data);
              }
              (void)st->Close();
            },
            asio::detached);
      }
    };
    auto waitDone = [&]() -> asio::awaitable<void> {
      boost::system::error_code ec;
      if (duration.count() > 0) {
        done.expires_after(duration);
      }
      // Cancelling the timer completes the wait with an error. Redirecting it into ec makes that a
      // normal return, where it would otherwise throw out of listen.
      co_await done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    };
    co_await (datagrams() || streams() || waitDone());
    // The relay going away is a failure unless everything asked for had arrived.
    if (conn->IsClosed() && (count == 0 || seen < count)) {
      throw Failure{"listen: " + closeText()};
    }
    Close(0, "done");
    co_return 0;
  }

  // Identifies, builds one packet, asks the relay whether the target is connected, then sends that
  // same packet count times. The printed "sent" counts datagrams handed to the connection, not
  // datagrams that arrived.
  asio::awaitable<int> send() {
    co_await identify();
    const uint64_t count = o_.Uint("count", 1);
    const uint64_t rate = o_.Uint("rate", 0);
    std::string text = o_.Get("payload", "ping");
    Bytes payload(text.begin(), text.end());
    const size_t maxDatagram = conn_->MaxDatagramSize();
    if (o_.Has("size") || o_.Has("size-max")) {
      // -size max: the largest payload that fits one datagram on the path as it is now, next
      // to the envelope's version, length and target.
      const size_t envelope = 6 + o_.Get("to").size();
      const uint64_t size = o_.Has("size-max")
                                ? (maxDatagram > envelope ? maxDatagram - envelope : 0)
                                : o_.Uint("size", 0);
      if (size > 65535) {
        throw UsageError{"-size must be at most 65535"};
      }
      // Cuts a text longer than size and extends a shorter one; the loop then fills the new bytes
      // by repeating the text. "ping" with size 10 gives "pingpingpi". An empty text gives the
      // counting bytes 0, 1, 2 and so on, starting over after 255.
      payload.resize(size);
      for (size_t i = text.size(); i < size; ++i) {
        payload[i] =
            text.empty() ? static_cast<uint8_t>(i) : static_cast<uint8_t>(text[i % text.size()]);
      }
    }
    const Bytes packet = kestal::agent::WrapDatagram(o_.Get("to"), payload);
    // An empty packet is how WrapDatagram's refusal shows; the length of the target is therefore
    // judged here, after the connection has been made.
    if (packet.empty()) {
      throw UsageError{"-to must be 1 to 65535 bytes"};
    }
    // Datagrams to an absent agent are dropped without a word, so ask the relay first.
    if (auto reply = co_await openForward("send"); !reply.first.ok) {
      throw Failure{"send: " + replyReason(reply.first.text)};
    } else {
      (void)reply.second->Close();
    }
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer pace(ex);
    const auto start = std::chrono::steady_clock::now();
    uint64_t sent = 0;
    for (uint64_t i = 0; i < count; ++i) {
      if (rate > 0) {
        // Each send time is reckoned from the start, not from the previous send, so delays don't
        // add up: at 200 per second datagram 3 is due at 15 ms. A time already past fires at once,
        // which lets a late sender catch up. Multiplying before dividing keeps rates that don't
        // divide a second evenly accurate.
        pace.expires_at(start + std::chrono::nanoseconds(i * 1'000'000'000ull / rate));
        // A connection that ends between two sends fails the command as it ends.
        auto woke = co_await (pace.async_wait(asio::use_awaitable) || conn_->Done());
        // Index 1 is the second operand, the end of the connection. Without racing it, a low rate
        // would notice a lost connection only at the next send.
        if (woke.index() == 1) {
          throw Failure{"send: " + std::get<1>(woke).Message()};
        }
      }
      auto st = co_await conn_->SendDatagram(packet);
      if (!st) {
        fail("send", st.error().Message());
      }
      ++sent;
    }
    // Catches a connection that closed after the last datagram was accepted; without this the
    // command would print a success line.
    if (conn_->IsClosed()) {
      fail("send", "closed");
    }
    const auto ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    // "bytes" is the size of one whole packet with its envelope, not the payload size and not a
    // total.
    std::string line = "{\"sent\":" + std::to_string(sent) +
                       ",\"bytes\":" + std::to_string(packet.size()) +
                       ",\"max_datagram\":" + std::to_string(maxDatagram) + ",\"elapsed_ms\":";
    kestal::AppendJSONDouble(line, ms.count());
    line += "}";
    printLine(line);
    Close(0, "done");
    co_return 0;
  }

  // openForward sends a FORWARD to -to and reads the relay's reply. Bytes after "ok\n"
  // already belong to the target: they are left in `rest_`.
  asio::awaitable<std::pair<kestal::agent::ForwardReply, std::shared_ptr<Stream>>>
  openForward(const std::string& what) {
    // Returns the stream still open together with the reply: send closes it straight away, forward
    // goes on to splice it. A refusal by the relay is not thrown here but returned with ok false,
    // so the caller words the failure.
    auto s = co_await conn_->OpenStream();
    if (!s) {
      fail(what, s.error().Message());
    }
    auto stream = *s;
    const std::string msg = kestal::agent::ForwardMessage(o_.Get("to"));
    if (auto w = co_await stream->Write(
            std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
        !w) {
      fail(what, w.error().Message());
    }
    std::string buf;
    std::optional<kestal::agent::ForwardReply> reply;
    size_t used = 0;
    std::array<uint8_t, 4096> chunk;
    // One deadline covers the whole reply. Each read gets only the time that remains, so a reply
    // arriving in small pieces can't stretch the limit.
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    while (!reply) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds(0)) {
        fail(what, "no reply from relay");
      }
      auto n = co_await withTimeout(stream->Read(chunk), left);
      if (!n) {
        fail(what, "no reply from relay");
      }
      if (!*n) {
        fail(what, n->error().Message());
      }
      // Everything read so far is parsed again after each chunk, because the reply may be split
      // anywhere. A read of 0 bytes adds nothing and is passed on as the end of the stream.
      buf.append(reinterpret_cast<const char*>(chunk.data()), **n);
      reply = kestal::agent::ParseForwardReply(buf, **n == 0, used);
    }
    // A single read can return the reply and the target's first bytes together. With "ok\nhello"
    // in the buffer and 3 bytes used, "hello" is kept; dropping it would leave a gap at the start
    // of the output.
    rest_ = used < buf.size() ? buf.substr(used) : std::string();
    co_return std::make_pair(*reply, stream);
  }

  asio::awaitable<int> forward() {
    co_await identify();
    auto [reply, stream] = co_await openForward("forward");
    if (!reply.ok) {
      throw Failure{"forward: " + replyReason(reply.text)};
    }
    // The relay's reply goes to standard error, so standard output carries nothing but the
    // target's bytes and can be piped on.
    std::string line = reply.text + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    // Must happen before the copy loops start, since these bytes precede whatever down reads next
    // from the stream.
    if (!rest_.empty()) {
      (void)!::write(STDOUT_FILENO, rest_.data(), rest_.size());
    }
    auto ex = co_await asio::this_coro::executor;
    // Copies standard input to the stream until input ends, then closes the write side. down may
    // still be receiving at that point, so the target can answer after it has seen the end of the
    // input.
    auto up = [stream, ex]() -> asio::awaitable<void> {
      std::array<uint8_t, 16 * 1024> b;
      std::optional<asio::posix::stream_descriptor> in;
      struct stat st {};
      // The reactor on Linux (epoll) can't watch regular files, so input redirected from a file is
      // read with plain blocking reads below. Pipes, terminals and sockets are waited for
      // asynchronously, which leaves down free to run meanwhile.
      if (::fstat(STDIN_FILENO, &st) == 0 && !S_ISREG(st.st_mode)) {
        // The descriptor object closes what it holds when it is destroyed, so it gets a duplicate
        // and standard input itself stays open.
        in.emplace(ex, ::dup(STDIN_FILENO));
      }
      for (;;) {
        size_t n = 0;
        if (in) {
          boost::system::error_code ec;
          n = co_await in->async_read_some(asio::buffer(b),
                                           asio::redirect_error(asio::use_awaitable, ec));
          // The end of input arrives as an error code here and as 0 from read in the other branch;
          // both become n = 0, as do real read errors.
          if (ec) {
            n = 0;
          }
        } else {
          ssize_t r = ::read(STDIN_FILENO, b.data(), b.size());
          n = r > 0 ? static_cast<size_t>(r) : 0;
        }
        if (n == 0) {
          break;
        }
        if (!co_await stream->Write(std::span(b.data(), n))) {
          // Returns without an error of its own: the command still waits for down, whose read
          // tells whether the stream failed.
          co_return;
        }
      }
      (void)stream->Close();
      // Close only marks the end of the data. Waiting for the flush keeps the final Close of the
      // connection from overtaking bytes still queued for the relay.
      co_await stream->Flushed();
    };
    // A stream that fails rather than ends means the relay or the target went away; throwing
    // also ends the upstream copy, which may be waiting on standard input.
    auto down = [this, stream]() -> asio::awaitable<void> {
      std::array<uint8_t, 16 * 1024> b;
      for (;;) {
        auto n = co_await stream->Read(b);
        if (!n) {
          // fail prefers the reason the connection ended over the error of the stream, so a relay
          // that closed the connection is named as the cause.
          fail("forward", n.error().Message());
        }
        if (*n == 0) {
          co_return;
        }
        (void)!::write(STDOUT_FILENO, b.data(), *n);
      }
    };
    // Both directions must finish for success. The first exception cancels the other side and is
    // rethrown, so no success is returned when the stream breaks.
    co_await (up() && down());
    Close(0, "done");
    co_return 0;
  }

  Options o_;
  // Applied separately to the dial, to the wait after IDENTIFY and to the FORWARD reply, so a
  // command may take longer than this in total.
  std::chrono::nanoseconds timeout_;
  // Null until connect succeeds. The copy loops of listen hold copies of this pointer.
  std::shared_ptr<Connection> conn_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::duration handshake_{}; // dial to confirmed handshake
  std::string rest_;                                // bytes read after a FORWARD's "ok" reply
};

} // namespace

int main(int argc, char** argv) {
  // Declared outside the try block because the code after it uses both. When parse throws, opts is
  // still empty.
  Options opts;
  kestal::agent::BenchOptions bench;
  try {
    opts = parse(argc, argv);
    if (opts.command == "bench") {
      bench = benchOptions(opts);
    }
  } catch (const HelpRequest& h) {
    std::printf("%s\n", h.bench ? kBenchUsage : kUsage);
    return 0;
  } catch (const VersionRequest&) {
    std::printf("kestal-agent %s (commit %s, built %s)\n", kestal::buildinfo::kVersion,
                kestal::buildinfo::kCommit, kestal::buildinfo::kDate);
    return 0;
  } catch (const UsageError& e) {
    // The problem comes first and the short usage after it, both on standard error, so standard
    // output stays free for results.
    std::fprintf(stderr, "kestal-agent: %s\n", e.msg.c_str());
    std::fprintf(stderr,
                 "usage: kestal-agent ping|listen|send|forward|bench -relay HOST:PORT -ca FILE "
                 "-cert FILE -key FILE [-id AGENT_ID] [-timeout DURATION] ...\n"
                 "       kestal-agent udp-forwarder -listen HOST:PORT [-duration D]\n");
    // True only when parse succeeded and benchOptions then refused a value, because opts is
    // assigned after parse has returned.
    if (opts.command == "bench") {
      std::fprintf(stderr, "%s\n", kBenchUsage);
    }
    return 2;
  }
  // The benchmark and the forwarder are run by their own functions, which return the exit status;
  // the event loop below is for the single-agent commands.
  if (opts.command == "bench") {
    return kestal::agent::RunBench(bench);
  }
  if (opts.command == "udp-forwarder") {
    return kestal::agent::RunUDPForwarder(opts.Get("listen"),
                                          opts.Duration("duration", std::chrono::nanoseconds(0)));
  }
  asio::io_context io;
  // Starts as failure, so a run that ends without setting a status does not pass as success.
  int status = 1;
  std::string failure;
  int usage = 0;
  try {
    // The lambda below holds its own copy of this pointer, which keeps the Agent alive for as long
    // as the coroutine runs.
    auto agent = std::make_shared<Agent>(opts);
    asio::co_spawn(
        io,
        [&, agent]() -> asio::awaitable<void> {
          try {
            status = co_await agent->Run();
          } catch (const Failure& f) {
            failure = f.msg;
            status = 1;
            if (opts.Bool("failure-time", false)) {
              // The clock is read before the line is built and before the connection is closed, so
              // neither adds to the reported time.
              const auto now = std::chrono::steady_clock::now().time_since_epoch();
              std::string line = "{\"error\":";
              kestal::AppendJSONString(line, f.msg);
              line += ",\"monotonic_ms\":";
              kestal::AppendJSONDouble(line,
                                       std::chrono::duration<double, std::milli>(now).count());
              line += "}";
              printLine(line);
            }
            agent->Close(0, "error");
          } catch (const UsageError& u) {
            failure = u.msg;
            // Kept apart from status and given precedence at the end: a usage error found only
            // after connecting, such as a -size over 65535, still exits with 2.
            usage = 2;
            agent->Close(0, "error");
          }
        },
        asio::detached);
    // Runs the coroutine on this thread and returns once no work is left, so status, failure and
    // usage need no locking and are final afterwards.
    io.run();
  } catch (const UsageError& u) {
    failure = u.msg;
    usage = 2;
  } catch (const std::exception& e) {
    failure = e.what();
    status = 1;
  }
  if (!failure.empty()) {
    std::fprintf(stderr, "kestal-agent: %s\n", failure.c_str());
  }
  return usage != 0 ? usage : status;
}
