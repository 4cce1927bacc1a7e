#include "app/heartbeat_hub.h"

namespace kestal::app {

std::vector<control::RelayPeerActivity> HubHeartbeatSource::GetPeerActivities() {
  std::vector<relay::RelayPeerActivity> records = hub_.GetPeerActivities();
  std::vector<control::RelayPeerActivity> out;
  out.reserve(records.size());
  for (auto& r : records) {
    out.push_back(control::RelayPeerActivity{std::move(r.RelayID), std::move(r.PeerNodeID),
                                             r.FirstSeen, r.LastSeen, r.TotalConnects, r.BytesIn,
                                             r.BytesOut, r.LastLatencyMs});
  }
  return out;
}

}  // namespace kestal::app
