#include "relay/listener.h"

#include "common/fault.h"
#include "common/file_access.h"
#include "common/sharded_count.h"
#include "firewall/seclog.h"
#include "metrics/metrics.h"
#include "quic/endpoint.h"
#include "quic/transport.h"
#include "relay/conn_handler.h"
#include "relay/quic_adaptor.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <fmt/format.h>
#include <future>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace kestal::relay {

namespace {

// How long the destructor lets closing connections finish before it stops the loop.
constexpr auto kDrainLimit = std::chrono::seconds(3);

} // namespace

Result<std::shared_ptr<const quic::TLSConfig>> relayTLSConfig(const config::Config& cfg) {
  if (cfg.MeshCACert.empty() || cfg.MeshCert.empty() || cfg.MeshKey.empty()) {
    return Fail("quic requires mesh ca cert, mesh cert, and mesh key");
  }
  // A missing or unreadable file is named as such: re-minting would not help there.
  for (const std::string* path : {&cfg.MeshCACert, &cfg.MeshCert, &cfg.MeshKey}) {
    if (auto st = CheckReadable(*path); !st) {
      return Fail(st.error());
    }
  }
  // A pair that does not load is the usual outcome of a half-finished manual renewal; say how
  // to recover, since the relay cannot serve agents until both files match.
  if (auto pair = quic::LoadCredentials("", cfg.MeshCert, cfg.MeshKey); !pair) {
    std::string text = "relay cert/key mismatch: " + pair.error().Message() +
                       " \u2014 recovery: re-mint BOTH cert and key via POST /v1/relay/cert-renew "
                       "on the coordinator (X-Kestal-Relay-Secret header from " +
                       cfg.RelayStatePath + "), write response.cert to " + cfg.MeshCert +
                       " and response.key to " + cfg.MeshKey +
                       ", then chown kestal-relay:kestal-relay and chmod 0600, then 'systemctl "
                       "start kestal-relay'";
    return Fail(Error::WithCause(std::move(text), pair.error()));
  }
  // Built once here and again only when a file changes (the listener watches them); every
  // handshake takes the latest published settings.
  auto tls = quic::NewFollowingServerTLSConfig(kRelayServerName, cfg.MeshCACert, cfg.MeshCert,
                                               cfg.MeshKey);
  if (!tls) {
    return Fail(tls.error());
  }
  return std::shared_ptr<const quic::TLSConfig>(std::move(*tls));
}

quic::QUICConfig relayQUICConfig(const config::Config& cfg) {
  quic::QUICConfig q;
  q.enableDatagrams = true;
  q.handshakeIdleTimeout = std::chrono::seconds(10);
  q.maxIdleTimeout = std::chrono::seconds(120);
  q.keepAlivePeriod = std::chrono::seconds(15);
  q.initialPacketSize = config::QUICInitialPacketSize(cfg);
  q.peerStreamBudgets = std::make_shared<quic::PeerBudgets>(kAgentStreamBudget);
  return q;
}

void setUpConnection(const std::shared_ptr<quic::Connection>& conn, Hub& hub,
                     metrics::Metrics* metrics, EventLogger* logger, std::stop_token lifetime) {
  std::shared_ptr<QUICConn> view;
  bool added = false;
  try {
    view = WrapConn(conn);
    std::string connID = hub.Add(view);
    added = true;
    asio::co_spawn(
        conn->GetExecutor(),
        handleRelayConn(hub, view, std::move(connID), metrics, logger, std::move(lifetime)),
        asio::detached);
  } catch (...) {
    const std::string fault = FaultText(std::current_exception());
    // A connection the hub knows but no handler serves would never be removed.
    if (added) {
      hub.Remove(view.get());
    }
    conn->CloseWithError(0, "connection setup failed");
    if (logger != nullptr) {
      logger->Error("quic_accept_panic", {{"error", fault}});
    }
    if (metrics != nullptr) {
      metrics->QuicConnectionsRejectedTotal.WithLabelValues({"accept_panic"}).Inc();
    }
  }
}

asio::awaitable<void> acceptLoop(AcceptLoopOps ops, std::stop_token stop, connRateTracker& tracker,
                                 Hub& hub, metrics::Metrics* metrics, EventLogger* logger) {
  int acceptErrors = 0;
  for (;;) {
    auto next = co_await ops.accept();
    if (!next) {
      if (stop.stop_requested()) {
        co_return;
      }
      const int consecutive = acceptErrors + 1;
      if (logger != nullptr) {
        logger->Error("quic_accept_error",
                      {{"error", next.error()}, {"consecutive_errors", consecutive}});
      }
      if (metrics != nullptr) {
        metrics->QuicAcceptErrorsTotal.Inc();
      }
      if (consecutive >= kMaxConsecutiveAcceptErrors) {
        if (logger != nullptr) {
          logger->Error("quic_accept_loop_giving_up", {{"consecutive_errors", consecutive}});
        }
        co_return;
      }
      co_await ops.backoff(AcceptBackoff(acceptErrors));
      if (stop.stop_requested()) {
        co_return;
      }
      acceptErrors = consecutive;
      continue;
    }
    acceptErrors = 0;
    const std::shared_ptr<quic::Connection> conn = std::move(*next);
    if (!conn) {
      continue;
    }
    try {
      const AdmissionDecision d =
          DecideAdmission(tracker, hub, conn->RemoteAddr(), metrics, logger);
      if (!d.Admit) {
        conn->CloseWithError(d.CloseCode, d.CloseReason);
        continue;
      }
    } catch (...) {
      conn->CloseWithError(0, "connection setup failed");
      if (logger != nullptr) {
        logger->Error("quic_accept_panic", {{"error", FaultText(std::current_exception())}});
      }
      if (metrics != nullptr) {
        metrics->QuicConnectionsRejectedTotal.WithLabelValues({"accept_panic"}).Inc();
      }
      continue;
    }
    setUpConnection(conn, hub, metrics, logger, stop);
  }
}

QuicRelay::QuicRelay(Hub& hub, metrics::Metrics* metrics, EventLogger* relayLogger,
                     EventLogger* plainLogger)
    : hub_(hub), metrics_(metrics), relayLogger_(relayLogger), plainLogger_(plainLogger) {}

QuicRelay::~QuicRelay() {
  // No lifetime stop may reach a half-destroyed object; this waits for one in progress.
  onLifetimeStop_.reset();
  Stop();
  // Let closing connections send their close and their handlers leave the hub; each loop runs
  // out of work once its connections are gone.
  for (auto& w : workers_) {
    if (w->thread.joinable()) {
      asio::post(w->io, [w = w.get()] { w->work.reset(); });
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
  for (auto& w : workers_) {
    while (w->thread.joinable() && !w->io.stopped() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  for (auto& w : workers_) {
    w->io.stop();
    if (w->thread.joinable()) {
      w->thread.join();
    }
  }
}

uint64_t QuicRelay::StreamBytesHeldFor(std::string_view agentID) const {
  return streamBudgets_ ? streamBudgets_->HeldBy(agentID) : 0;
}

std::string QuicRelay::Addr() const {
  return workers_.empty() || !workers_.front()->listener ? std::string()
                                                         : workers_.front()->listener->Addr();
}

bool QuicRelay::Steered() const {
  return !workers_.empty() && workers_.front()->listener && workers_.front()->listener->Steered();
}

std::vector<Duration> QuicRelay::WorkerCPUTimes() const {
  std::vector<Duration> out;
  for (const auto& w : workers_) {
    Duration used{};
    clockid_t id{};
    timespec ts{};
    if (w->thread.joinable() &&
        ::pthread_getcpuclockid(const_cast<std::thread&>(w->thread).native_handle(), &id) == 0 &&
        ::clock_gettime(id, &ts) == 0) {
      used = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }
    out.push_back(used);
  }
  return out;
}

std::vector<QuicRelay::WorkerTraffic> QuicRelay::Traffic() const {
  std::vector<WorkerTraffic> out;
  for (const auto& w : workers_) {
    WorkerTraffic t;
    if (w->listener) {
      const auto& s = w->listener->Stats();
      t.packetsIn = s.packetsIn.load(std::memory_order_relaxed);
      t.handedOff = s.handedOff.load(std::memory_order_relaxed);
      t.groMessages = s.groMessages.load(std::memory_order_relaxed);
      t.packetsOut = s.packetsOut.load(std::memory_order_relaxed);
      t.bytesIn = s.bytesIn.load(std::memory_order_relaxed);
      t.bytesOut = s.bytesOut.load(std::memory_order_relaxed);
    }
    out.push_back(t);
  }
  return out;
}

metrics::RelayMetrics::NetworkTotals QuicRelay::NetworkTotals() const {
  metrics::RelayMetrics::NetworkTotals n;
  uint64_t handedOff = 0;
  for (const auto& t : Traffic()) {
    n.packetsIn += t.packetsIn;
    handedOff += t.handedOff;
    n.packetsOut += t.packetsOut;
    n.bytesIn += t.bytesIn;
    n.bytesOut += t.bytesOut;
  }
  // The worker taking a handed-over packet counts it among its own received ones.
  n.packetsIn = n.packetsIn > handedOff ? n.packetsIn - handedOff : 0;
  return n;
}

void QuicRelay::Stop(Duration limit) {
  stop_.request_stop();
  std::call_once(closeOnce_, [&] {
    // Each listener stops on its own worker; then every connection gets its close, which the
    // hub sends on the connection's worker.
    std::vector<std::future<void>> closed;
    for (auto& w : workers_) {
      if (!w->listener) {
        continue;
      }
      if (!w->thread.joinable() || w->io.get_executor().running_in_this_thread()) {
        w->listener->Close();
        continue;
      }
      auto done = std::make_shared<std::promise<void>>();
      closed.push_back(done->get_future());
      asio::post(w->io, [l = w->listener, done] {
        l->Close();
        done->set_value();
      });
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (auto& f : closed) {
      (void)f.wait_until(deadline);
    }
    // The listeners passed their handshake thread's side its close: it runs that, and with it
    // closes its duplicates of the workers' sockets, then ends. Waited for here (not on a
    // worker), so that the port is free once Stop returns.
    if (handshakes_) {
      handshakes_->Stop();
      const bool onWorker = std::any_of(workers_.begin(), workers_.end(), [](const auto& w) {
        return w->io.get_executor().running_in_this_thread();
      });
      if (!onWorker && !handshakes_->OnThisThread()) {
        (void)handshakes_->WaitStopped(
            std::max<Duration>(deadline - std::chrono::steady_clock::now(), Duration::zero()));
      }
    }
    hub_.CloseAll();
    // The closes run on the workers, and each posts the send of what it wrote. Wait for a
    // turn behind both on every worker, so that a process exiting right after this has still
    // told its agents why they lost the relay.
    std::vector<std::future<void>> sent;
    for (auto& w : workers_) {
      if (!w->thread.joinable() || w->io.get_executor().running_in_this_thread()) {
        continue;
      }
      auto done = std::make_shared<std::promise<void>>();
      sent.push_back(done->get_future());
      asio::post(w->io, [&io = w->io, done] { asio::post(io, [done] { done->set_value(); }); });
    }
    for (auto& f : sent) {
      (void)f.wait_until(deadline);
    }
  });
}

void QuicRelay::run(Worker& w) {
  for (;;) {
    try {
      w.io.run();
      return;
    } catch (...) {
      // Every task guards itself; a fault that still escapes must not end the data plane.
      if (relayLogger_ != nullptr) {
        relayLogger_->Error("data_plane_panic", {{"error", FaultText(std::current_exception())}});
      }
    }
  }
}

Status ProbeQUICAddress(std::string_view addr) {
  auto ep = quic::ResolveUDP(addr, true);
  if (!ep || ep->port() == 0) {
    return {}; // the listener reports a bad address; port 0 is always a fresh one
  }
  // The workers share the port through SO_REUSEPORT, which would let them join another
  // process's group as well. A socket without it is refused while anyone holds the port.
  const int fd = ::socket(ep->protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return {};
  }
  const int rc = ::bind(fd, ep->data(), static_cast<socklen_t>(ep->size()));
  const int err = errno;
  ::close(fd);
  if (rc != 0 && err == EADDRINUSE) {
    return Fail(fmt::format("quic listen {}: address already in use by another process (is "
                            "another relay running?)",
                            addr));
  }
  return {}; // any other failure is the listener's to report
}

size_t QuicWorkerCount(int64_t configured) {
  if (configured > 0) {
    return static_cast<size_t>(
        std::min<int64_t>(configured, static_cast<int64_t>(quic::WorkerGroup::kMaxWorkers)));
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    return std::clamp<size_t>(static_cast<size_t>(CPU_COUNT(&set)), 1,
                              quic::WorkerGroup::kMaxWorkers);
  }
  return 1;
}

Result<std::unique_ptr<QuicRelay>>
startQuicRelay(std::stop_token lifetime, const config::Config& cfg, Hub& hub,
               metrics::Metrics* metrics, EventLogger* relayLogger, EventLogger* plainLogger) {
  auto tls = relayTLSConfig(cfg);
  if (!tls) {
    return Fail(tls.error());
  }
  const quic::QUICConfig quicCfg = relayQUICConfig(cfg);
  auto endpoint = quic::NewEndpoint(*tls, quicCfg);
  if (!endpoint) {
    return Fail(endpoint.error());
  }
  if (auto free = ProbeQUICAddress(cfg.QUICListenAddr); !free) {
    return Fail(free.error());
  }
  std::unique_ptr<QuicRelay> r(new QuicRelay(hub, metrics, relayLogger, plainLogger));
  r->streamBudgets_ = quicCfg.peerStreamBudgets;
  const size_t n = QuicWorkerCount(cfg.QUICWorkers);
  std::vector<asio::any_io_executor> executors;
  for (size_t i = 0; i < n; ++i) {
    r->workers_.push_back(std::make_unique<QuicRelay::Worker>());
    executors.push_back(r->workers_.back()->io.get_executor());
  }
  if (endpoint->Config().handshakeThread) {
    r->handshakes_ = std::make_unique<quic::HandshakeThread>();
  }
  auto listeners =
      endpoint->ListenWorkers(executors, cfg.QUICListenAddr, true, r->handshakes_.get());
  if (!listeners) {
    return Fail(listeners.error());
  }
  for (size_t i = 0; i < n; ++i) {
    r->workers_[i]->listener = (*listeners)[i];
  }
  r->tracker_ = newConnRateTracker(metrics, [plainLogger](std::string_view ip, int64_t connections,
                                                          int64_t windowSec) {
    if (plainLogger != nullptr) {
      firewall::LogSecurityEvent(*plainLogger, "connection_flood", ip, connRateTracker::kComponent,
                                 {{"connections", connections}, {"window_sec", windowSec}});
    }
  });

  for (auto& w : r->workers_) {
    AcceptLoopOps ops;
    ops.accept = [l = w->listener]() { return l->Accept(); };
    ops.backoff = [ex = w->io.get_executor(),
                   stop = r->stop_.get_token()](Duration d) -> asio::awaitable<void> {
      auto timer = std::make_shared<asio::steady_timer>(ex, d);
      std::stop_callback cancel(stop,
                                [ex, timer] { asio::post(ex, [timer] { timer->cancel(); }); });
      co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    };
    asio::co_spawn(
        w->io,
        acceptLoop(std::move(ops), r->stop_.get_token(), *r->tracker_, hub, metrics, relayLogger),
        asio::detached);
    w->work.emplace(w->io.get_executor());
  }
  for (size_t i = 0; i < r->workers_.size(); ++i) {
    r->workers_[i]->thread = std::thread([self = r.get(), w = r->workers_[i].get(), i] {
      SetThreadShard(i); // each worker counts on its own cache lines
      self->run(*w);
    });
  }
  r->onLifetimeStop_.emplace(lifetime, QuicRelay::StopRelay{r.get()});
  return r;
}

} // namespace kestal::relay
