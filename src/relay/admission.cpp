#include "relay/admission.h"

#include "metrics/metrics.h"
#include "relay/hub.h"

namespace kestal::relay {

std::string RemoteIPOf(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close != std::string_view::npos) {
      return std::string(addr.substr(1, close - 1));
    }
    return std::string(addr);
  }
  auto colon = addr.rfind(':');
  // More than one colon without brackets is a bare IPv6 address.
  if (colon == std::string_view::npos || addr.find(':') != colon) {
    return std::string(addr);
  }
  return std::string(addr.substr(0, colon));
}

connRateTracker::connRateTracker(metrics::Metrics* metrics, FloodReporter reportFlood, Clock clock)
    : metrics_(metrics), reportFlood_(std::move(reportFlood)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::unique_ptr<connRateTracker> newConnRateTracker(metrics::Metrics* metrics,
                                                    connRateTracker::FloodReporter reportFlood) {
  return std::make_unique<connRateTracker>(metrics, std::move(reportFlood));
}

size_t connRateTracker::Size() const {
  std::lock_guard lock(mu_);
  return ipCounts_.size();
}

bool connRateTracker::Allow(std::string_view ip, EventLogger* logger) {
  std::lock_guard lock(mu_);
  const auto now = clock_();
  std::erase_if(ipCounts_, [&](const auto& kv) { return now - kv.second.lastSeen > kWindow; });

  if (ipCounts_.size() > kMaxSize) {
    const size_t sizeBefore = ipCounts_.size();
    const size_t toClear = sizeBefore / 2;
    size_t cleared = 0;
    for (auto it = ipCounts_.begin(); it != ipCounts_.end() && cleared < toClear; ++cleared) {
      it = ipCounts_.erase(it);
    }
    if (logger != nullptr) {
      logger->Warn("rate_tracker_memory_pressure", {{"action", "cleared_half_entries"},
                                                    {"size_before", sizeBefore},
                                                    {"size_after", ipCounts_.size()},
                                                    {"entries_cleared", cleared}});
    }
  }

  auto it = ipCounts_.find(ip);
  if (it != ipCounts_.end()) {
    it->second.count += 1;
    it->second.lastSeen = now;
    if (it->second.count > kMaxConns) {
      if (logger != nullptr && reportFlood_) {
        reportFlood_(it->first, it->second.count,
                     std::chrono::duration_cast<std::chrono::seconds>(kWindow).count());
      }
      if (metrics_ != nullptr) {
        metrics_->RecordRateLimitDecision(kComponent, false);
      }
      return false;
    }
  } else {
    ipCounts_.emplace(std::string(ip), ipConnCount{1, now});
  }
  if (metrics_ != nullptr) {
    metrics_->RecordRateLimitDecision(kComponent, true);
    metrics_->SetRateLimitTrackerSize(kComponent, static_cast<int64_t>(ipCounts_.size()));
  }
  return true;
}

AdmissionDecision DecideAdmission(connRateTracker& tracker, Hub& hub, std::string_view remoteAddr,
                                  metrics::Metrics* metrics, EventLogger* logger) {
  const std::string ip = RemoteIPOf(remoteAddr);
  AdmissionDecision d;
  if (!tracker.Allow(ip, logger)) {
    d.CloseReason = "rate limited";
    d.RejectReason = "rate_limited";
  } else if (hub.AcquireConn(ip)) {
    d.Admit = true;
    return d;
  } else {
    d.CloseReason = "relay full";
    d.RejectReason = "relay_full";
  }
  if (metrics != nullptr) {
    metrics->QuicConnectionsRejectedTotal.WithLabelValues({d.RejectReason}).Inc();
  }
  return d;
}

Duration AcceptBackoff(int previousErrors) {
  Duration d = std::chrono::milliseconds(100);
  for (int i = 0; i < previousErrors && d < std::chrono::seconds(5); ++i) {
    d *= 2;
  }
  return d;
}

} // namespace kestal::relay
