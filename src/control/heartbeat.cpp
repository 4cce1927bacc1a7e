#include "control/heartbeat.h"

#include "buildinfo.h"
#include "common/strings.h"
#include "config/address.h"
#include "control/cert_lifecycle.h"
#include "control/http_client.h"
#include "control/metrics_hooks.h"
#include "control/registration.h"
#include "pki/file_util.h"
#include "pki/pem_bundle.h"

#include <optional>

namespace kestal::control {

namespace {

constexpr int kReregisterAfter = 5;

double secondsSince(Clock& clock, Clock::TimePoint start) {
  return std::chrono::duration<double>(clock.Now() - start).count();
}

// Loop holds the state that lives across heartbeats.
class Loop {
public:
  Loop(std::stop_token ctx, const config::Config& cfg, HeartbeatHub* hub, State* state,
       metrics::Metrics* m, EventLogger* logger, const Runtime& rt)
      : ctx_(std::move(ctx)), cfg_(cfg), hub_(hub), state_(state), m_(m), log_(logger), rt_(rt),
        url_(BaseURL(cfg.CoordinatorURL) + std::string(kHeartbeatPath)),
        publicAddr_(PublicAddr(cfg)),
        mtlsConfigured_(!cfg.MeshCert.empty() && !cfg.MeshKey.empty() && !cfg.MeshCACert.empty()) {}

  void Run() {
    Clock& clock = *rt_.clock;
    const Duration interval = rt_.timing.heartbeatInterval;
    auto next = clock.Now() + interval;
    while (clock.SleepUntil(ctx_, next)) {
      saveStateIfPending();
      beat();
      // At most one missed tick stays pending; the rhythm continues on the original grid.
      const auto now = clock.Now();
      next += interval;
      if (next <= now) {
        next += ((now - next) / interval) * interval;
      }
    }
  }

private:
  void info(std::string_view msg, const Fields& f = {}) {
    if (log_ != nullptr) {
      log_->Info(msg, f);
    }
  }
  void warn(std::string_view msg, const Fields& f = {}) {
    if (log_ != nullptr) {
      log_->Warn(msg, f);
    }
  }
  void error(std::string_view msg, const Fields& f = {}) {
    if (log_ != nullptr) {
      log_->Error(msg, f);
    }
  }

  std::string relayID() const { return state_ != nullptr ? state_->RelayID() : std::string(); }
  std::string secret() const { return state_ != nullptr ? state_->RelaySecret() : std::string(); }

  HttpRequest buildRequest(const std::string& body) const {
    HttpRequest req{.url = url_, .headers = {{"Content-Type", "application/json"}}, .body = body};
    if (std::string s = secret(); !s.empty()) {
      req.headers.emplace_back(kSecretHeader, std::move(s));
    }
    return req;
  }

  void beat() {
    RelayHeartbeatRequest hb;
    hb.RelayID = relayID();
    hb.Version = buildinfo::kVersion;
    hb.MaxConnections = cfg_.RelayMaxConns;
    hb.PublicAddr = publicAddr_;
    hb.HTTPAddr = HeartbeatHTTPAddr(publicAddr_, cfg_.ListenAddr);
    if (hub_ != nullptr) {
      hb.Connections = hub_->ConnectionCount();
      hb.PeerActivities = hub_->GetPeerActivities();
      const auto t = hub_->TelemetrySnapshot();
      hb.UptimeSec = static_cast<int64_t>(t.UptimeSec);
      hb.BytesInTotal = t.BytesIn;
      hb.BytesOutTotal = t.BytesOut;
      hb.HandshakesTotal = t.Handshakes;
      hb.P95Ms = t.P95Ms;
      hb.P99Ms = t.P99Ms;
    }
    auto body = Encode(hb);
    if (!body) {
      error("heartbeat_marshal_error", {{"error", body.error()}});
      return;
    }
    HttpRequest req = buildRequest(*body);

    std::optional<HttpClient> mtls;
    if (mtlsConfigured_ && !mtlsDisabled_) {
      auto client = getMTLSHttpClient(cfg_, rt_.timing.heartbeatTimeout);
      if (client) {
        mtls = std::move(*client);
      } else {
        warn("mtls_client_init_failed",
             {{"error", client.error()},
              {"hint", "heartbeats will use plain HTTP until mTLS certs are available"}});
      }
    }
    const HttpClient plain = HttpClient::Plain(rt_.timing.heartbeatTimeout);

    Clock& clock = *rt_.clock;
    const auto start = clock.Now();
    auto resp = (mtls ? *mtls : plain).Post(ctx_, req);
    if (!resp && mtls && isTLSVerifyError(&resp.error())) {
      warn("heartbeat_mtls_unsupported_falling_back",
           {{"error", resp.error()},
            {"hint", "coordinator endpoint presents a non-mesh certificate; using "
                     "secret-authenticated plain HTTPS from now on"}});
      mtlsDisabled_ = true;
      resp = plain.Post(ctx_, buildRequest(*body));
    }
    if (!resp) {
      error("heartbeat_failed", {{"error", resp.error()}});
      metric::HeartbeatFailure(m_);
      metric::HeartbeatLatency(m_, "error", secondsSince(clock, start));
      return;
    }

    RelayHeartbeatResponse out;
    if (auto st = Decode(resp->body, out); !st && !st.error().Is(ErrEmptyBody)) {
      warn("heartbeat_decode_error", {{"error", st.error()}});
    }

    if (!out.MeshCACert.empty() && !cfg_.MeshCACert.empty() &&
        !meshCABundleCovers(cfg_.MeshCACert, out.MeshCACert)) {
      info("mesh_ca_rotated_detected",
           {{"hint", "coordinator returned mesh CA cert(s) not on disk; re-enrolling now to avoid "
                     "grace-window rejection"}});
      if (auto st = renewRelayCert(ctx_, cfg_, rt_); !st) {
        error("mesh_ca_rotation_renew_failed",
              {{"error", st.error()},
               {"hint", "relay cert is still signed by the old CA; will retry on next heartbeat"}});
        metric::CertRenewal(m_, "error");
      } else {
        info("mesh_ca_rotation_renew_succeeded",
             {{"hint", "relay cert is now signed by the current mesh CA"}});
        metric::CertRenewal(m_, "success");
      }
    }

    const int status = resp->status;
    if (status == 200 || status == 204) {
      metric::HeartbeatLatency(m_, "success", secondsSince(clock, start));
      metric::HeartbeatAccepted(m_);
      for (const auto& cmd : out.Commands) {
        if (cmd.Type != kRedirectCommand) {
          continue;
        }
        if (hub_ != nullptr) {
          hub_->SignalRedirect(cmd.AgentID, cmd.Target);
        }
        metric::RedirectSent(m_);
      }
      consecutive401_ = 0;
      return;
    }
    if (status >= 400 && status <= 499) {
      metric::HeartbeatLatency(m_, "unauthorized", secondsSince(clock, start));
      if (status != 401) {
        warn("heartbeat_invalid_status", {{"status", status}});
        return;
      }
      ++consecutive401_;
      warn("heartbeat_unauthorized",
           {{"status", status}, {"consecutive_auth_errors", consecutive401_}});
      if (consecutive401_ < kReregisterAfter) {
        return;
      }
      if (auto st = reregisterRelay(ctx_, cfg_, state_, log_, rt_); !st) {
        error("heartbeat_reregister_failed",
              {{"consecutive_auth_errors", consecutive401_},
               {"error", st.error()},
               {"hint", "operator may need to verify coordinator-side state"}});
      } else {
        info("heartbeat_reregister_succeeded", {{"relay_id", relayID()}});
      }
      consecutive401_ = 0;
      noteUnsavedSecret();
      return;
    }
    // A coordinator (or a proxy in front of it) answering 5xx for hours must show in the log,
    // not only in a histogram.
    metric::HeartbeatLatency(m_, "error", secondsSince(clock, start));
    warn("heartbeat_invalid_status", {{"status", status}});
  }

  // A re-registration whose new secret could not be saved (a full disk) leaves the file with
  // the old one, which the certificate renewal reads: every renewal would then be refused
  // until a restart. The save is tried again on every tick until it succeeds.
  void noteUnsavedSecret() {
    if (state_ == nullptr || cfg_.RelayStatePath.empty()) {
      return;
    }
    auto onDisk = LoadState(cfg_.RelayStatePath);
    unsavedSecret_ = !onDisk || onDisk->RelaySecret() != state_->RelaySecret();
  }
  void saveStateIfPending() {
    if (!unsavedSecret_) {
      return;
    }
    if (auto st = SaveState(cfg_.RelayStatePath, *state_); !st) {
      error("relay_state_save_failed",
            {{"error", st.error()}, {"hint", "the new relay secret is kept in memory only"}});
      return;
    }
    unsavedSecret_ = false;
    info("relay_state_saved", {{"relay_id", relayID()}});
  }

  std::stop_token ctx_;
  const config::Config& cfg_;
  HeartbeatHub* hub_;
  State* state_;
  metrics::Metrics* m_;
  EventLogger* log_;
  const Runtime& rt_;
  const std::string url_;
  const std::string publicAddr_;
  const bool mtlsConfigured_;
  int consecutive401_ = 0;
  bool mtlsDisabled_ = false;  // set for good after a verification failure on mutual TLS
  bool unsavedSecret_ = false; // the secret in memory is not the one in the state file
};

} // namespace

std::string HeartbeatHTTPAddr(std::string_view publicAddr, std::string_view listenAddr) {
  auto pub = config::SplitHostPort(publicAddr);
  auto listen = config::SplitHostPort(listenAddr);
  if (!pub || !listen) {
    return std::string(listenAddr);
  }
  std::string host(pub->first);
  if (host.find(':') != std::string::npos) {
    return "[" + host + "]:" + std::string(listen->second);
  }
  return host + ":" + std::string(listen->second);
}

bool meshCABundleCovers(const std::string& onDiskPath, std::string_view newPEM) {
  if (onDiskPath.empty()) {
    return false;
  }
  auto content = pki::ReadFile(onDiskPath);
  if (!content || TrimSpace(*content).empty()) {
    return false;
  }
  return pki::BundleContainsAllCerts(*content, newPEM);
}

void relayHeartbeatLoop(std::stop_token ctx, const config::Config& cfg, HeartbeatHub* hub,
                        State* state, metrics::Metrics* m, EventLogger* logger, const Runtime& rt) {
  Loop(std::move(ctx), cfg, hub, state, m, logger, rt).Run();
}

Result<RelayLifecycle> handleRelayLifecycle(std::stop_token ctx, const config::Config& cfg,
                                            HeartbeatHub* hub, metrics::Metrics* m,
                                            EventLogger* logger, const Runtime& rt) {
  RelayLifecycle lc;
  auto loaded = LoadState(cfg.RelayStatePath);
  if (loaded) {
    lc.state = std::make_shared<State>(*loaded);
  } else if (!Is(loaded.error(), pki::ErrNotExist)) {
    return FailWrap("load state", loaded.error());
  } else {
    if (cfg.RelayRegToken.empty()) {
      return Fail("no relay identity found and no registration token provided");
    }
    auto registered = registerRelay(ctx, cfg, logger, rt);
    if (!registered) {
      return FailWrap("registration", registered.error());
    }
    if (auto st = SaveState(cfg.RelayStatePath, *registered); !st) {
      return FailWrap("save state", st.error());
    }
    if (logger != nullptr) {
      logger->Info("relay_registered", {{"id", registered->RelayID()}});
    }
    lc.state = std::make_shared<State>(*registered);
  }
  // The task keeps its own copy of the configuration; it stops on either the process stop or
  // the stop of the returned thread handle.
  lc.heartbeat =
      std::jthread([ctx, cfg, hub, state = lc.state, m, logger, &rt](std::stop_token own) {
        std::stop_source both;
        std::stop_callback a(ctx, [&both] { both.request_stop(); });
        std::stop_callback b(own, [&both] { both.request_stop(); });
        relayHeartbeatLoop(both.get_token(), cfg, hub, state.get(), m, logger, rt);
      });
  return lc;
}

} // namespace kestal::control
