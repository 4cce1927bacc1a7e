#pragma once

#include "control/heartbeat.h"
#include "metrics/relay_metrics.h"
#include "relay/hub.h"

namespace kestal::app {

// HubHeartbeatSource lets the heartbeat loop read the relay hub and the relay metric family.
class HubHeartbeatSource : public control::HeartbeatHub {
 public:
  HubHeartbeatSource(relay::Hub& hub, metrics::RelayMetrics& family) : hub_(hub), family_(family) {}

  int64_t ConnectionCount() override { return hub_.ConnectionCount(); }
  std::vector<control::RelayPeerActivity> GetPeerActivities() override;
  void SignalRedirect(const std::string& agentID, const std::string& target) override {
    hub_.SignalRedirect(agentID, target);
  }
  metrics::HostTelemetrySnapshot TelemetrySnapshot() override { return family_.TelemetrySnapshot(); }

 private:
  relay::Hub& hub_;
  metrics::RelayMetrics& family_;
};

}  // namespace kestal::app
