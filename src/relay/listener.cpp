#include "relay/listener.h"

#include "common/fault.h"
#include "firewall/seclog.h"
#include "metrics/metrics.h"
#include "quic/endpoint.h"
#include "relay/conn_handler.h"
#include "relay/quic_adaptor.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>

namespace kestal::relay {

namespace {

// How long the destructor lets closing connections finish before it stops the loop.
constexpr auto kDrainLimit = std::chrono::seconds(3);

} // namespace

Result<std::shared_ptr<const quic::TLSConfig>> relayTLSConfig(const config::Config& cfg) {
  if (cfg.MeshCACert.empty() || cfg.MeshCert.empty() || cfg.MeshKey.empty()) {
    return Fail("quic requires mesh ca cert, mesh cert, and mesh key");
  }
  // A pair that does not load is the usual outcome of a half-finished manual renewal; say how
  // to recover, since the relay cannot serve agents until both files match.
  if (auto pair = quic::LoadCredentials("", cfg.MeshCert, cfg.MeshKey); !pair) {
    std::string text = "relay cert/key mismatch: " + pair.error().Message() +
                       " \u2014 recovery: re-mint BOTH cert and key via POST /v1/relay/cert-renew "
                       "on the coordinator (X-Kestal-Relay-Secret header from "
                       "/var/lib/kestal/relay/relay.state), write response.cert to " +
                       cfg.MeshCert + " and response.key to " + cfg.MeshKey +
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
  if (!thread_.joinable()) {
    return;
  }
  // Let closing connections send their close and their handlers leave the hub; the loop runs
  // out of work once every connection is gone.
  auto finished = std::make_shared<std::promise<void>>();
  auto fut = finished->get_future();
  asio::post(io_, [this, finished] {
    work_.reset();
    finished->set_value();
  });
  (void)fut.wait_for(kDrainLimit);
  const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
  while (!io_.stopped() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  io_.stop();
  thread_.join();
}

std::string QuicRelay::Addr() const {
  return listener_ ? listener_->Addr() : std::string();
}

void QuicRelay::closeOnDataPlane() {
  if (closed_) {
    return;
  }
  closed_ = true;
  if (listener_) {
    listener_->Close();
  }
  hub_.CloseAll();
}

void QuicRelay::Stop(Duration limit) {
  stop_.request_stop();
  if (!thread_.joinable() || io_.get_executor().running_in_this_thread()) {
    closeOnDataPlane();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  asio::post(io_, [this, done] {
    closeOnDataPlane();
    done->set_value();
  });
  // Waiting here keeps the close packets ahead of whatever the process does next on stop.
  (void)fut.wait_for(limit);
}

Result<std::unique_ptr<QuicRelay>>
startQuicRelay(std::stop_token lifetime, const config::Config& cfg, Hub& hub,
               metrics::Metrics* metrics, EventLogger* relayLogger, EventLogger* plainLogger) {
  auto tls = relayTLSConfig(cfg);
  if (!tls) {
    return Fail(tls.error());
  }
  auto endpoint = quic::NewEndpoint(*tls, relayQUICConfig(cfg));
  if (!endpoint) {
    return Fail(endpoint.error());
  }
  std::unique_ptr<QuicRelay> r(new QuicRelay(hub, metrics, relayLogger, plainLogger));
  auto listener = endpoint->Listen(r->io_.get_executor(), cfg.QUICListenAddr);
  if (!listener) {
    return Fail(listener.error());
  }
  r->listener_ = *listener;
  r->tracker_ = newConnRateTracker(metrics, [plainLogger](std::string_view ip, int64_t connections,
                                                          int64_t windowSec) {
    if (plainLogger != nullptr) {
      firewall::LogSecurityEvent(*plainLogger, "connection_flood", ip, connRateTracker::kComponent,
                                 {{"connections", connections}, {"window_sec", windowSec}});
    }
  });

  AcceptLoopOps ops;
  ops.accept = [l = r->listener_]() { return l->Accept(); };
  ops.backoff = [ex = r->io_.get_executor(),
                 stop = r->stop_.get_token()](Duration d) -> asio::awaitable<void> {
    auto timer = std::make_shared<asio::steady_timer>(ex, d);
    std::stop_callback cancel(stop, [ex, timer] { asio::post(ex, [timer] { timer->cancel(); }); });
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  };
  asio::co_spawn(
      r->io_,
      acceptLoop(std::move(ops), r->stop_.get_token(), *r->tracker_, hub, metrics, relayLogger),
      asio::detached);

  r->work_.emplace(r->io_.get_executor());
  r->thread_ = std::thread([self = r.get()] {
    for (;;) {
      try {
        self->io_.run();
        return;
      } catch (...) {
        // Every task guards itself; a fault that still escapes must not end the data plane.
        if (self->relayLogger_ != nullptr) {
          self->relayLogger_->Error("data_plane_panic",
                                    {{"error", FaultText(std::current_exception())}});
        }
      }
    }
  });
  r->onLifetimeStop_.emplace(lifetime, QuicRelay::StopRelay{r.get()});
  return r;
}

} // namespace kestal::relay
