#pragma once

// Per-connection and per-stream handling of agent connections: the datagram loop, the stream
// accept task, IDENTIFY and FORWARD.

#include "log/logger.h"
#include "relay/hub.h"
#include "relay/quic_view.h"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace kestal::metrics {
class Metrics;
}

namespace kestal::relay {

// ReadAhead is what the stream reader took from the stream beyond the stream message; it is
// the start of the data a FORWARD splice carries.
struct ReadAhead {
  std::vector<uint8_t> Bytes;
  // The message's terminating line feed has not arrived yet: drop it if it is the next byte.
  bool SkipLineFeed = false;
};

// handleRelayConn runs one added connection until its datagram loop ends, then removes it from
// the hub. Spawn it on the connection's executor; it never throws. `connID` is what Add
// returned; `lifetime` ends forwarded-stream opens and splices at shutdown.
asio::awaitable<void> handleRelayConn(Hub& hub, std::shared_ptr<QUICConn> conn, std::string connID,
                                      metrics::Metrics* metrics, EventLogger* logger,
                                      std::stop_token lifetime);

// handleRelayStream serves one stream the agent opened (IDENTIFY or FORWARD).
asio::awaitable<void> handleRelayStream(Hub& hub, std::shared_ptr<QUICConn> conn,
                                        std::shared_ptr<QUICStream> stream,
                                        metrics::Metrics* metrics, EventLogger* logger,
                                        std::stop_token lifetime);

// handleStreamForward opens a stream to `target`, replies on `ingress` and splices the two.
asio::awaitable<void> handleStreamForward(Hub& hub, std::shared_ptr<QUICStream> ingress,
                                          ReadAhead readAhead, std::string target,
                                          metrics::Metrics* metrics, EventLogger* logger,
                                          std::stop_token lifetime);

} // namespace kestal::relay
