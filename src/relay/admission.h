#pragma once

// Admission of new agent connections: the per-address flood limiter and the decision the
// accept loop takes for each handshaken connection.

#include "common/duration.h"
#include "common/strings.h"
#include "log/logger.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kestal::metrics {
class Metrics;
}

namespace kestal::relay {

class Hub;

// RemoteIPOf returns the IP of an address text: "192.0.2.1:443" -> "192.0.2.1",
// "[2001:db8::1]:443" -> "2001:db8::1". Text without a port is returned unchanged.
std::string RemoteIPOf(std::string_view remoteAddr);

// connRateTracker limits how many connection attempts one source IP may make within any
// 10-second window. Keyed by IP alone: every new QUIC connection comes from a fresh source port.
//
// The window slides in 100 ms steps: each address keeps its attempts (refused ones too) in 100
// buckets, so an address stays refused while it keeps above the limit and is admitted again as
// soon as its attempts of the last 10 s fall back under it. An address below the limit is never
// refused however long it keeps connecting.
class connRateTracker {
public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // FloodReporter writes the "connection_flood" security event for ip.
  using FloodReporter =
      std::function<void(std::string_view ip, int64_t connections, int64_t windowSec)>;

  static constexpr Duration kWindow = std::chrono::seconds(10);
  static constexpr Duration kStep = std::chrono::milliseconds(100);
  static constexpr size_t kSteps = kWindow / kStep;
  static constexpr int64_t kMaxConns = 50;
  static constexpr size_t kMaxSize = 10000;
  static constexpr std::string_view kComponent = "relay";

  connRateTracker(metrics::Metrics* metrics, FloodReporter reportFlood, Clock clock = {});

  // Allow counts one attempt from ip and says whether it may proceed: refused when the attempts
  // of the last 10 s, this one and refused ones included, exceed 50. With a logger,
  // memory-pressure clean-ups are logged and floods are reported.
  bool Allow(std::string_view ip, EventLogger* logger);
  size_t Size() const;

  // AdmitFullLine says whether a "relay full" refusal may be logged now: at most one line per
  // kFullLineInterval. If so, `suppressed` is the number of refusals held back since the last.
  static constexpr Duration kFullLineInterval = std::chrono::seconds(10);
  bool AdmitFullLine(uint64_t& suppressed);

private:
  // ipConnCount is one address's attempts per 100 ms step of the last 10 s: steps_[i % kSteps]
  // holds step i, for the kSteps steps up to and including lastStep.
  struct ipConnCount {
    int64_t lastStep = 0; // step of the latest attempt
    int64_t count = 0;    // sum of steps
    std::array<uint16_t, kSteps> steps{};
  };

  int64_t stepOf(std::chrono::steady_clock::time_point t) const;
  static void advance(ipConnCount& c, int64_t step);
  void dropExpired(int64_t step);

  metrics::Metrics* const metrics_; // may be null
  const FloodReporter reportFlood_; // may be empty
  const Clock clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, ipConnCount, StringHash, std::equal_to<>>
      ipCounts_;          // guarded by mu_
  int64_t lastSweep_ = 0; // step of the latest expiry sweep; guarded by mu_
  std::optional<std::chrono::steady_clock::time_point> lastFullLine_; // guarded by mu_
  uint64_t fullHeld_ = 0;                                             // guarded by mu_
};

std::unique_ptr<connRateTracker> newConnRateTracker(metrics::Metrics* metrics,
                                                    connRateTracker::FloodReporter reportFlood);

// AdmissionDecision is what the accept loop does with one handshaken connection.
struct AdmissionDecision {
  bool Admit = false;
  // For a refused connection: the application close and the rejection reason label.
  uint64_t CloseCode = 0;
  std::string_view CloseReason;
  std::string_view RejectReason;
};

// DecideAdmission applies the flood limit to the connection's source IP, then the hub's
// capacity (AcquireConn). A refusal is counted in QuicConnectionsRejectedTotal; with a logger,
// "relay full" refusals are also reported by the warning "relay_full", at most once per
// connRateTracker::kFullLineInterval.
AdmissionDecision DecideAdmission(connRateTracker& tracker, Hub& hub, std::string_view remoteAddr,
                                  metrics::Metrics* metrics, EventLogger* logger);

// Accept-loop error handling: waits after the n-th consecutive error (n counted from 0) and
// the number of consecutive errors after which the loop gives up.
Duration AcceptBackoff(int previousErrors);
inline constexpr int kMaxConsecutiveAcceptErrors = 100;

} // namespace kestal::relay
