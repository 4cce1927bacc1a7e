#pragma once

// Relay load benchmark: agent pairs driven through a relay (or, as a baseline, plain UDP
// sockets through a batched UDP forwarder), with the serving process's CPU time and resident
// memory read from /proc.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kestal::agent {

// The attacks of -mode isolation, in the order they run.
inline constexpr const char* kAttacks[] = {"unknown_target", "bad_length", "foreign_ca",
                                           "half_open", "stalled_receiver"};

struct BenchOptions {
  std::string mode = "rate"; // rate | latency | splice | idle | churn | handshake | isolation
  std::string baseline;      // "" (through the relay) or "udp" (through udp-forwarder)
  std::string relay;         // HOST:PORT of the relay, or of the forwarder with -baseline udp
  std::string caPath;        // trusted authorities for the relay certificate
  // Agent certificates: minted per agent with the key of the CA that is the first certificate
  // in caPath, or read from certsDir as <id>.pem and <id>.key.
  std::string caKeyPath;
  std::string certsDir;
  std::string idPrefix;       // agent i identifies as idPrefix + i
  std::string srcIP = "auto"; // "auto", "any" or the first IPv4 source address
  uint64_t perIP = 40;        // agents per source address (the relay limits attempts per IP)
  uint64_t pairs = 1;
  uint64_t agents = 0; // idle: agents to hold (0: 2 * pairs); handshake: connects (0: 500)
  size_t size = 1200;  // payload bytes per datagram
  std::chrono::nanoseconds duration = std::chrono::seconds(5);
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);
  // latency: pings per second per pair; churn: datagrams per second; rate: datagrams per
  // second per sender, paced (0: as fast as the transport or socket takes them). The command
  // line leaves rate mode unpaced unless -rate is given.
  uint64_t rate = 200;
  uint64_t window = 0;       // rate: datagrams in flight per pair, end to end (0: no limit)
  uint64_t concurrency = 64; // handshakes in flight while connecting
  // handshake: distinct agents among the connects (0: every connect a new agent); fewer
  // than -agents makes the same agents reconnect, each at most once at a time while
  // identities ≥ concurrency.
  uint64_t identities = 0;
  int relayPid = 0; // process whose CPU time and memory are reported
  // isolation: the attacks to run, in this order (comma-separated; empty: all of kAttacks).
  std::string attacks;
  // Which relay worker each agent lands on (a relay with N workers gives a new connection to
  // worker (first byte of its initial destination connection ID) mod N): "any" (random),
  // "same" (both agents of pair p lead with byte p: one worker, pairs spread round robin) or
  // "cross" (the receiver leads with p^1: always another worker than its sender's). Same and
  // cross then hold each pair to the workers the relay actually chose, reconnecting its
  // receiver (a bounded number of times) until they match.
  std::string placement = "any";
  // The relay's worker count: a worker is the relay-chosen connection ID's lead byte modulo
  // it (0: the lead byte itself, which is what the relay writes).
  uint64_t relayWorkers = 0;
  // rate: start sending at this wall-clock time (milliseconds since the epoch; 0: once
  // connected), so that several bench processes measure one window.
  uint64_t startAtMs = 0;
  bool json = false;
};

// ValidateBenchOptions returns a usage error text, or nothing when the options are usable.
std::optional<std::string> ValidateBenchOptions(const BenchOptions& o);

// RunBench runs one measurement, prints its result line and returns the exit status (0 done,
// 1 failure with one line on standard error).
int RunBench(const BenchOptions& o);

// RunUDPForwarder forwards datagrams between registered pairs of UDP clients on `listen` until
// SIGINT/SIGTERM or `duration` (zero: no limit). Prints {"listen":"IP:PORT"} once bound.
int RunUDPForwarder(const std::string& listen, std::chrono::nanoseconds duration);

} // namespace kestal::agent
