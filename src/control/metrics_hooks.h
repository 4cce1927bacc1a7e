#pragma once

// Null-safe recording of the control plane's service metrics (an absent set records nothing).

#include "metrics/metrics.h"
#include "metrics/relay_metrics.h"

#include <string_view>

namespace kestal::control::metric {

inline void HeartbeatLatency(metrics::Metrics* m, std::string_view status, double seconds) {
  if (m != nullptr) {
    m->HeartbeatLatency.WithLabelValues({"relay", status}).Observe(seconds);
  }
}
// The relay family's age of the last accepted heartbeat (kestal_relay_last_heartbeat_seconds).
inline void HeartbeatAccepted(metrics::Metrics* m) {
  if (m != nullptr) {
    metrics::RelayFamily().RecordHeartbeatSuccess();
  }
}
inline void HeartbeatFailure(metrics::Metrics* m) {
  if (m != nullptr) {
    m->RelayHeartbeatFailuresTotal.Inc();
  }
}
inline void RedirectSent(metrics::Metrics* m) {
  if (m != nullptr) {
    m->RelayRedirectCommandsTotal.WithLabelValues({"sent"}).Inc();
  }
}
inline void CertRenewal(metrics::Metrics* m, std::string_view status) {
  if (m != nullptr) {
    m->RelayCertRenewalTotal.WithLabelValues({status}).Inc();
  }
}
inline void CertRenewalDuration(metrics::Metrics* m, std::string_view status, double seconds) {
  if (m != nullptr) {
    m->CertificateRenewalDuration.WithLabelValues({"relay", status}).Observe(seconds);
  }
}
inline void CertExpiryDays(metrics::Metrics* m, double days) {
  if (m != nullptr) {
    m->CertificateExpiryDays.WithLabelValues({"relay"}).Set(days);
    // The relay family's own gauge (kestal_relay_cert_expiry_days) shows the same figure.
    metrics::RelayFamily().CertExpiryDays.Set(days);
  }
}

} // namespace kestal::control::metric
