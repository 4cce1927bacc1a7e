/*
 * Decides whether a newly handshaken connection may take a place on the relay. DecideAdmission
 * cuts the port off the address text, lets the tracker count the attempt for that IP, and asks the
 * hub for a place only if the tracker agrees, so a flooding address takes no capacity. The tracker
 * keeps a sliding window per IP in one table under one mutex and bounds that table by expiry
 * sweeps and, under pressure, by dropping half of it. AcceptBackoff separately paces the accept
 * loop after errors.
 */
#include "relay/admission.h"

#include "metrics/metrics.h"
#include "relay/hub.h"

#include <limits>
#include <utility>

namespace kestal::relay {

std::string RemoteIPOf(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    // For "[::1]:443" the bracket closes at index 4, so three characters from index 1 give "::1".
    // Text with an opening bracket but no closing one is returned whole.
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

// Dividing two durations gives a whole number, rounded down: 12,345 ms after the clock's epoch is
// step 123.
int64_t connRateTracker::stepOf(std::chrono::steady_clock::time_point t) const {
  return t.time_since_epoch() / kStep;
}

// advance moves c's window forward to step, forgetting the steps that fall out of it.
void connRateTracker::advance(ipConnCount& c, int64_t step) {
  if (step <= c.lastStep) {
    return; // same step (or a clock that went back: count into the latest step)
  }
  // A full window has passed since the last attempt, so no bucket is still valid and clearing them
  // together replaces the walk below.
  if (step - c.lastStep >= static_cast<int64_t>(kSteps)) {
    c.steps.fill(0);
    c.count = 0;
  } else {
    // Each step entered reuses the bucket of the step 100 before it. Going from step 250 to 253
    // clears buckets 51, 52 and 53, which held steps 151 to 153, and takes their attempts off the
    // sum.
    for (int64_t s = c.lastStep + 1; s <= step; ++s) {
      auto& slot = c.steps[static_cast<size_t>(s) % kSteps];
      c.count -= slot;
      slot = 0;
    }
  }
  c.lastStep = step;
}

void connRateTracker::dropExpired(int64_t step) {
  // This is the same bound at which advance clears a whole window, so an entry dropped here had no
  // attempt left to count.
  std::erase_if(ipCounts_, [&](const auto& kv) {
    return step - kv.second.lastStep >= static_cast<int64_t>(kSteps);
  });
  lastSweep_ = step;
}

bool connRateTracker::Allow(std::string_view ip, EventLogger* logger) {
  std::lock_guard lock(mu_);
  const int64_t step = stepOf(clock_());
  // Addresses with no attempt in the window are forgotten; sweeping once a second keeps the cost
  // per attempt independent of the table's size.
  constexpr int64_t kSweepEvery = std::chrono::seconds(1) / kStep;
  if (step - lastSweep_ >= kSweepEvery) {
    dropExpired(step);
  }

  // The size is tested before the insert below, so the table can reach 10,001 entries. The next
  // attempt then sweeps at once, even within a second of the last sweep.
  if (ipCounts_.size() > kMaxSize) {
    dropExpired(step);
  }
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
  if (it == ipCounts_.end()) {
    it = ipCounts_.emplace(std::string(ip), ipConnCount{.lastStep = step}).first;
  }
  ipConnCount& c = it->second;
  // The bucket is chosen by c.lastStep rather than step, because advance leaves a later lastStep
  // in place when the clock reading is older.
  advance(c, step);
  // Refused attempts count too, so an address that keeps hammering stays above the limit.
  auto& slot = c.steps[static_cast<size_t>(c.lastStep) % kSteps];
  // A full bucket stops at 65,535 and the sum stops with it; otherwise advance would later
  // subtract less than had been added.
  if (slot < std::numeric_limits<uint16_t>::max()) {
    ++slot;
    ++c.count;
  }
  // The 50th attempt in the window passes and the 51st is refused. The reporter runs with mu_
  // held, so it must not call back into this tracker.
  if (c.count > kMaxConns) {
    if (logger != nullptr && reportFlood_) {
      reportFlood_(it->first, c.count,
                   std::chrono::duration_cast<std::chrono::seconds>(kWindow).count());
    }
    if (metrics_ != nullptr) {
      metrics_->RecordRateLimitDecision(kComponent, false);
    }
    return false;
  }
  if (metrics_ != nullptr) {
    metrics_->RecordRateLimitDecision(kComponent, true);
    metrics_->SetRateLimitTrackerSize(kComponent, static_cast<int64_t>(ipCounts_.size()));
  }
  return true;
}

bool connRateTracker::AdmitFullLine(uint64_t& suppressed) {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  if (lastFullLine_ && now - *lastFullLine_ < kFullLineInterval) {
    ++fullHeld_;
    return false;
  }
  lastFullLine_ = now;
  // Written only when a line is allowed; the held count restarts from zero for the next interval.
  suppressed = std::exchange(fullHeld_, 0);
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
    // Agents retry, so a full relay refuses many; one line now and then says it is happening.
    if (uint64_t suppressed = 0; logger != nullptr && tracker.AdmitFullLine(suppressed)) {
      const HealthStatus h = hub.HealthSnapshot();
      logger->Warn("relay_full", {{"connections", h.Connections},
                                  {"max_connections", h.MaxConnections},
                                  {"refused_since_last_line", suppressed},
                                  {"hint", "raise -max-connections or add relays"}});
    }
  }
  if (metrics != nullptr) {
    metrics->QuicConnectionsRejectedTotal.WithLabelValues({d.RejectReason}).Inc();
  }
  return d;
}

// The wait doubles from 100 ms: 3.2 s after five earlier errors, 6.4 s after six. Doubling stops
// once 5 s is passed, so 6.4 s is the ceiling and no error count can overflow it.
Duration AcceptBackoff(int previousErrors) {
  Duration d = std::chrono::milliseconds(100);
  for (int i = 0; i < previousErrors && d < std::chrono::seconds(5); ++i) {
    d *= 2;
  }
  return d;
}

} // namespace kestal::relay
