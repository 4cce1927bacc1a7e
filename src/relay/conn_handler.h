#pragma once

// Per-connection and per-stream handling of agent connections: the datagram loop, the stream
// accept task, IDENTIFY and FORWARD.

#include "log/logger.h"
#include "relay/hub.h"
#include "relay/quic_view.h"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace kestal::metrics {
class Metrics;
}

namespace kestal::relay {

// ReadAhead is what the stream reader took from the stream beyond the stream message (and the
// line feed that ended it, if that came in the same read); it is the start of the data a
// FORWARD splice carries.
struct ReadAhead {
  std::vector<uint8_t> Bytes;
};

// EventThrottle lets one line of an event through per interval and counts the lines it holds
// back, so that a peer cannot turn its packets into log writes. One per connection and event;
// used on the connection's executor only.
class EventThrottle {
public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr Duration kInterval = std::chrono::seconds(1);

  // Admit says whether a line may be written at `now`; if so, `suppressed` is the number of
  // lines held back since the last written one.
  bool Admit(TimePoint now, uint64_t& suppressed) {
    if (wrote_ && now - last_ < kInterval) {
      ++held_;
      return false;
    }
    wrote_ = true;
    last_ = now;
    suppressed = std::exchange(held_, 0);
    return true;
  }

private:
  TimePoint last_{};
  bool wrote_ = false;
  uint64_t held_ = 0;
};

// SteadyNow reads the clock of the per-connection warning throttles (tests pass a fake one).
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// StreamLimits are the time limits of a connection's streams.
struct StreamLimits {
  // An agent sends its stream message as soon as it opens the stream; one that does not within
  // this time only holds a stream and its buffers.
  static constexpr Duration kFirstMessageLimit = std::chrono::seconds(10);
  // A splice direction whose write has not moved for this long (the receiving agent reads
  // nothing, or grants no credit) ends both directions; a splice with nothing to carry may stay
  // idle for as long as its agents like. Checked every kSpliceCheckEvery.
  static constexpr Duration kSpliceStuckLimit = std::chrono::seconds(60);
  static constexpr Duration kSpliceCheckEvery = std::chrono::seconds(10);

  Duration FirstMessage = kFirstMessageLimit;
  Duration SpliceStuck = kSpliceStuckLimit;
  Duration SpliceCheckEvery = kSpliceCheckEvery;
};

// handleRelayConn runs one added connection until its datagram loop ends, then removes it from
// the hub. Spawn it on the connection's executor; it never throws. `connID` is what Add
// returned; `lifetime` ends forwarded-stream opens and splices at shutdown. Warnings about
// dropped datagrams are written at most once per EventThrottle::kInterval per event, with the
// number of lines left out in `suppressed`; every drop is counted in the metrics.
asio::awaitable<void> handleRelayConn(Hub& hub, std::shared_ptr<QUICConn> conn, std::string connID,
                                      metrics::Metrics* metrics, EventLogger* logger,
                                      std::stop_token lifetime, SteadyNow now = {},
                                      StreamLimits limits = {});

// handleRelayStream serves one stream the agent opened (IDENTIFY or FORWARD).
asio::awaitable<void> handleRelayStream(Hub& hub, std::shared_ptr<QUICConn> conn,
                                        std::shared_ptr<QUICStream> stream,
                                        metrics::Metrics* metrics, EventLogger* logger,
                                        std::stop_token lifetime, StreamLimits limits = {});

// handleStreamForward opens a stream to `target`, replies on `ingress` and splices the two.
asio::awaitable<void> handleStreamForward(Hub& hub, std::shared_ptr<QUICStream> ingress,
                                          ReadAhead readAhead, std::string target,
                                          metrics::Metrics* metrics, EventLogger* logger,
                                          std::stop_token lifetime, StreamLimits limits = {});

} // namespace kestal::relay
