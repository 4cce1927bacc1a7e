#pragma once

// The relay's QUIC listener: TLS settings from the mesh files, the accept loop with admission
// and back-off, connection set-up, and the closer that ends every agent connection on stop.

#include "common/duration.h"
#include "common/error.h"
#include "config/config.h"
#include "log/logger.h"
#include "metrics/relay_metrics.h"
#include "quic/config.h"
#include "quic/handshake_thread.h"
#include "quic/stream_budget.h"
#include "quic/tls.h"
#include "relay/admission.h"
#include "relay/hub.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace kestal::quic {
class Connection;
class Listener;
} // namespace kestal::quic

namespace kestal::metrics {
class Metrics;
}

namespace kestal::relay {

// The server name and only application protocol of relay connections.
inline constexpr std::string_view kRelayServerName = "KESTAL";

// relayTLSConfig builds the QUIC server's TLS settings from MeshCACert, MeshCert and MeshKey.
// The listener watches the three files and rebuilds the settings when one changes, so renewed
// certificates and rotated authorities apply to new connections without a restart.
Result<std::shared_ptr<const quic::TLSConfig>> relayTLSConfig(const config::Config& cfg);

// Stream receive windows of all connections of one agent (certificate Common Name) together:
// room for two connections at the largest window (a reconnecting agent's old connection keeps
// its window until it times out), so one agent's splices never wait on it, while many
// connections of one agent cannot each grow a window of their own.
inline constexpr uint64_t kAgentStreamBudget = 32 * 1024 * 1024;

// relayQUICConfig is the transport settings of the relay endpoint (initial packet size from
// the configured MTU, the agents' stream budgets).
quic::QUICConfig relayQUICConfig(const config::Config& cfg);

// AcceptLoopOps are the accept loop's two waits, replaceable in tests.
struct AcceptLoopOps {
  // Next handshaken connection, or an error (a closed listener fails every call).
  std::function<asio::awaitable<Result<std::shared_ptr<quic::Connection>>>()> accept;
  // Waits `d`, returning early once the loop's stop token is stopped.
  std::function<asio::awaitable<void>(Duration d)> backoff;
};

// acceptLoop admits and sets up connections until `stop` is stopped (then it ends without
// logging) or until kMaxConsecutiveAcceptErrors accept errors in a row. Runs on the data plane.
asio::awaitable<void> acceptLoop(AcceptLoopOps ops, std::stop_token stop, connRateTracker& tracker,
                                 Hub& hub, metrics::Metrics* metrics, EventLogger* logger);

// setUpConnection registers an admitted connection with the hub and starts its handler. A
// fault closes the connection ("connection setup failed") instead of ending the accept loop.
void setUpConnection(const std::shared_ptr<quic::Connection>& conn, Hub& hub,
                     metrics::Metrics* metrics, EventLogger* logger, std::stop_token lifetime);

// QuicRelay owns the running data plane: one worker per `-quic-workers`, each an io_context on
// its own thread with its own socket on the QUIC address (SO_REUSEPORT), its listener and its
// accept loop, and beside them the handshake thread; the flood tracker is shared. Stopping the
// lifetime token (or destroying the object) closes the listeners and every agent connection with
// code 0 "shutdown". The hub, metrics and loggers given to startQuicRelay must outlive it.
class QuicRelay {
public:
  ~QuicRelay();
  QuicRelay(const QuicRelay&) = delete;
  QuicRelay& operator=(const QuicRelay&) = delete;

  // Addr is the bound UDP address, "ip:port" (useful with port 0). Any thread.
  std::string Addr() const;
  size_t Workers() const { return workers_.size(); }
  // Whether the kernel steers packets to their connection's worker (any thread).
  bool Steered() const;
  // CPU time each worker thread has used so far (any thread; zero where it cannot be read).
  std::vector<Duration> WorkerCPUTimes() const;
  // Packets each worker's socket received, how many of them it passed to another worker, and
  // how many messages from the kernel carried several of them (receive offload) (any thread).
  struct WorkerTraffic {
    uint64_t packetsIn = 0;
    uint64_t handedOff = 0;
    uint64_t groMessages = 0;
    uint64_t packetsOut = 0;
    uint64_t bytesIn = 0; // as received from the socket, hand-overs not counted again
    uint64_t bytesOut = 0;
  };
  std::vector<WorkerTraffic> Traffic() const;
  // The relay's UDP traffic on the QUIC port, summed over the workers: each packet received
  // from the network counted once (a packet passed to another worker is counted by both).
  metrics::RelayMetrics::NetworkTotals NetworkTotals() const;
  // Stop closes the listeners and all connections once, and returns when the closes have been
  // handed to the sockets (or after `limit`); a concurrent call waits for the first. Any
  // thread; the lifetime's stop calls it.
  void Stop(Duration limit = std::chrono::seconds(2));
  // Stream bytes received from the agent's connections and not yet read (any thread).
  uint64_t StreamBytesHeldFor(std::string_view agentID) const;

private:
  friend Result<std::unique_ptr<QuicRelay>> startQuicRelay(std::stop_token, const config::Config&,
                                                           Hub&, metrics::Metrics*, EventLogger*,
                                                           EventLogger*);
  QuicRelay(Hub& hub, metrics::Metrics* metrics, EventLogger* relayLogger,
            EventLogger* plainLogger);

  struct StopRelay {
    QuicRelay* self;
    void operator()() const noexcept { self->Stop(); }
  };
  struct Worker {
    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::shared_ptr<quic::Listener> listener;
    std::thread thread;
  };
  void run(Worker& w);

  Hub& hub_;
  metrics::Metrics* const metrics_;
  EventLogger* const relayLogger_;
  EventLogger* const plainLogger_;

  // New connections' handshakes while the workers carry datagrams (null when turned off).
  // Stopped by Stop once the listeners are closed; destroyed after the workers, whose last
  // transports may still close their side of it.
  std::unique_ptr<quic::HandshakeThread> handshakes_;
  // Destroyed last but for the handshake thread, after everything that holds their executors.
  std::vector<std::unique_ptr<Worker>> workers_;
  std::unique_ptr<connRateTracker> tracker_;
  std::shared_ptr<quic::PeerBudgets> streamBudgets_;
  std::stop_source stop_; // the accept loops' and the connections' own stop
  std::once_flag closeOnce_;
  std::optional<std::stop_callback<StopRelay>> onLifetimeStop_;
};

// ProbeQUICAddress fails when another process already holds the UDP address `addr` (checked
// with a socket that does not share ports, so it also sees a group that does). Port 0 and
// addresses that do not resolve pass: the listener reports those itself.
Status ProbeQUICAddress(std::string_view addr);

// QuicWorkerCount is the number of data-plane workers for a configured count: the count itself
// (at most the group limit), or for 0 the number of CPUs the process may run on.
size_t QuicWorkerCount(int64_t configured);

// startQuicRelay opens the QUIC endpoint at cfg.QUICListenAddr and starts accepting agents on a
// data-plane thread of its own. Errors (mesh files, TLS settings, the UDP address) are returned
// before anything is started. relayLogger is the relay command's logger; plainLogger writes the
// "connection_flood" security-event lines. Keep the result alive while the relay runs.
Result<std::unique_ptr<QuicRelay>>
startQuicRelay(std::stop_token lifetime, const config::Config& cfg, Hub& hub,
               metrics::Metrics* metrics, EventLogger* relayLogger, EventLogger* plainLogger);

} // namespace kestal::relay
