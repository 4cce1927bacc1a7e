#include "control/cert_lifecycle.h"

#include "common/strings.h"
#include "control/metrics_hooks.h"
#include "control/wire.h"
#include "pki/file_util.h"
#include "pki/pem_bundle.h"
#include "pki/x509.h"

#include <mutex>

namespace kestal::control {

namespace {

// Held from reading the state file to the last file write, so that the certificate and key on
// disk always come from the same response.
std::mutex& renewMutex() {
  static std::mutex mu;
  return mu;
}

std::optional<pki::Certificate> firstCertificate(const std::string& path) {
  auto content = pki::ReadFile(path);
  if (!content) {
    return std::nullopt;
  }
  auto block = pki::FirstPEMBlock(*content);
  if (!block || !block->valid) {
    return std::nullopt;
  }
  auto cert = pki::ParseCertificate(block->bytes);
  if (!cert) {
    return std::nullopt;
  }
  return *cert;
}

double secondsSince(Clock& clock, Clock::TimePoint start) {
  return std::chrono::duration<double>(clock.Now() - start).count();
}

std::string expectedIDFromFile(const std::string& statePath) {
  auto st = LoadState(statePath);
  return st ? std::string(TrimSpace(st->RelayID())) : std::string();
}

} // namespace

bool relayCertNeedsRenewal(const std::string& certPath, std::string_view expectedRelayID,
                           SystemTime now, Duration renewBefore) {
  auto cert = firstCertificate(certPath);
  if (!cert) {
    return true;
  }
  if (!expectedRelayID.empty() && cert->CommonName() != expectedRelayID) {
    return true;
  }
  return cert->NotAfter() - now < renewBefore;
}

void recordRelayCertExpiryDays(const config::Config& cfg, metrics::Metrics* m) {
  if (m == nullptr || cfg.MeshCert.empty()) {
    return;
  }
  auto cert = firstCertificate(cfg.MeshCert);
  if (!cert) {
    return;
  }
  auto left = cert->NotAfter() - std::chrono::system_clock::now();
  metric::CertExpiryDays(m, std::chrono::duration<double, std::ratio<3600>>(left).count() / 24);
}

Status renewRelayCert(std::stop_token ctx, const config::Config& cfg, const Runtime& rt) {
  std::lock_guard lock(renewMutex());
  const std::string base = BaseURL(cfg.CoordinatorURL);
  auto state = LoadState(cfg.RelayStatePath);
  if (!state) {
    return FailWrap("load relay state", state.error());
  }
  const std::string relayID = state->RelayID();
  const std::string secret = state->RelaySecret();
  if (TrimSpace(relayID).empty() || TrimSpace(secret).empty()) {
    return Fail("relay state missing relay identity");
  }
  auto body = Encode(CertRenewRequest{relayID});
  if (!body) {
    return FailWrap("marshal renewal request", body.error());
  }
  HttpRequest req{
      .url = base + std::string(kCertRenewPath),
      .headers = {{"Content-Type", "application/json"}, {std::string(kSecretHeader), secret}},
      .body = std::move(*body)};
  auto resp = HttpClient::Plain(rt.timing.renewTimeout).Post(ctx, req);
  if (!resp) {
    return std::unexpected(resp.error());
  }
  if (resp->status != 200) {
    return Fail("mesh-ca returned " + std::to_string(resp->status) + ": " +
                std::string(TrimSpace(resp->body)));
  }
  CertRenewResponse out;
  if (auto st = Decode(resp->body, out); !st) {
    return st;
  }
  if (out.Cert.empty() || out.Key.empty()) {
    return Fail("empty cert or key in response");
  }
  if (!cfg.MeshCACert.empty() && !out.CACert.empty()) {
    std::string pem = out.CACert;
    if (!out.CACertPrev.empty()) {
      pem += "\n" + out.CACertPrev;
    }
    if (auto st = pki::UpdateTrustBundleFile(cfg.MeshCACert, pem); !st) {
      return FailWrap("update ca trust bundle", st.error());
    }
  }
  // Both files are staged before either replaces its target: a certificate without its key
  // (the disk filled up between them) would fail every later handshake. A key left group- or
  // world-readable by an earlier hand is closed up on every renewal.
  if (auto st = pki::ReplaceFilesKeepingOwner({{cfg.MeshCert, out.Cert, std::nullopt, "write cert"},
                                               {cfg.MeshKey, out.Key, 0600, "write key"}});
      !st) {
    return st;
  }
  return {};
}

Status relayCertStartupCheck(std::stop_token ctx, const config::Config& cfg, const State* state,
                             metrics::Metrics* m, EventLogger* logger, const Runtime& rt) {
  if (cfg.CoordinatorURL.empty() || cfg.MeshCert.empty()) {
    return {};
  }
  const std::string expected =
      state != nullptr ? std::string(TrimSpace(state->RelayID())) : std::string();
  const bool renew = relayCertNeedsRenewal(cfg.MeshCert, expected, std::chrono::system_clock::now(),
                                           rt.timing.renewBefore);
  recordRelayCertExpiryDays(cfg, m);
  if (!renew) {
    return {};
  }
  if (logger != nullptr) {
    logger->Info("relay_cert_startup_renewing", {{"expected_id", expected}});
  }
  const auto start = rt.clock->Now();
  if (auto st = renewRelayCert(ctx, cfg, rt); !st) {
    if (logger != nullptr) {
      logger->Error("relay_cert_startup_renewal_error", {{"error", st.error()}});
    }
    metric::CertRenewal(m, "error");
    metric::CertRenewalDuration(m, "error", secondsSince(*rt.clock, start));
    return st;
  }
  if (logger != nullptr) {
    logger->Info("relay_cert_startup_renewed");
  }
  metric::CertRenewal(m, "success");
  metric::CertRenewalDuration(m, "success", secondsSince(*rt.clock, start));
  return {};
}

void relayCertRenewalLoop(std::stop_token ctx, const config::Config& cfg, metrics::Metrics* m,
                          EventLogger* logger, const Runtime& rt) {
  if (cfg.CoordinatorURL.empty() || cfg.MeshCert.empty()) {
    return;
  }
  Clock& clock = *rt.clock;
  const Duration interval = rt.timing.renewalInterval;
  const auto start = clock.Now();
  auto next = start + interval;
  while (clock.SleepUntil(ctx, next)) {
    const std::string expected = expectedIDFromFile(cfg.RelayStatePath);
    const bool renew = relayCertNeedsRenewal(
        cfg.MeshCert, expected, std::chrono::system_clock::now(), rt.timing.renewBefore);
    recordRelayCertExpiryDays(cfg, m);
    if (renew) {
      if (logger != nullptr) {
        logger->Info("relay_cert_renewing");
      }
      const auto began = clock.Now();
      if (auto st = renewRelayCert(ctx, cfg, rt); !st) {
        if (logger != nullptr) {
          logger->Error("relay_cert_renewal_error", {{"error", st.error()}});
        }
        metric::CertRenewal(m, "error");
        metric::CertRenewalDuration(m, "error", secondsSince(clock, began));
      } else {
        if (logger != nullptr) {
          logger->Info("relay_cert_renewed");
        }
        metric::CertRenewal(m, "success");
        metric::CertRenewalDuration(m, "success", secondsSince(clock, began));
      }
    }
    // Ticks missed during a slow renewal are not made up: continue on the original grid.
    const auto now = clock.Now();
    next += interval;
    if (next <= now) {
      next += ((now - next) / interval) * interval;
    }
  }
}

Result<HttpClient> getMTLSHttpClient(const config::Config& cfg, Duration timeout) {
  if (cfg.MeshCert.empty() || cfg.MeshKey.empty() || cfg.MeshCACert.empty()) {
    return Fail("missing mesh certificates for mTLS");
  }
  auto pair = pki::LoadKeyPairFiles(cfg.MeshCert, cfg.MeshKey);
  if (!pair) {
    return FailWrap("load node cert", pair.error());
  }
  auto bundle = pki::ReadFile(cfg.MeshCACert);
  if (!bundle) {
    return FailWrap("read ca cert", bundle.error());
  }
  std::vector<pki::Certificate> roots;
  for (const auto& block : pki::DecodePEMBlocks(*bundle)) {
    if (block.type != "CERTIFICATE" || !block.valid) {
      continue;
    }
    if (auto cert = pki::ParseCertificate(block.bytes); cert) {
      roots.push_back(std::move(*cert));
    }
  }
  if (roots.empty()) {
    return Fail("invalid ca cert");
  }
  return HttpClient::MutualTLS(timeout, std::move(*pair), std::move(roots));
}

} // namespace kestal::control
