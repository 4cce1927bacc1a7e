#pragma once

// Null-safe recording of the control plane's service metrics (an absent set records nothing).

#include "metrics/metrics.h"

#include <string_view>

namespace kestal::control::metric {

inline void HeartbeatLatency(metrics::Metrics* m, std::string_view status, double seconds) {
  if (m != nullptr) {
    m->HeartbeatLatency.WithLabelValues({"relay", status}).Observe(seconds);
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
  }
}

} // namespace kestal::control::metric
