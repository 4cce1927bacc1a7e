#pragma once

// Wire records exchanged with the coordinator. Encoding writes compact JSON with keys in a
// fixed order and leaves out the optional keys that hold empty values; decoding reads only the
// first JSON value of a body, ignores unknown keys and leaves missing keys empty.

#include "common/error.h"
#include "common/rfc3339.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestal::control {

inline constexpr std::string_view kRegisterPath = "/v1/relay/register";
inline constexpr std::string_view kHeartbeatPath = "/v1/relay/heartbeat";
inline constexpr std::string_view kCertRenewPath = "/v1/relay/cert-renew";
inline constexpr std::string_view kSecretHeader = "X-Kestal-Relay-Secret";
inline constexpr std::string_view kRedirectCommand = "redirect";

// ErrEmptyBody is returned by the decoders for a body with no JSON value at all.
inline const Error ErrEmptyBody{"decode: empty body"};

// BaseURL is the coordinator URL without any trailing "/".
std::string BaseURL(std::string_view coordinatorURL);

struct RelayRegisterRequest {
  std::string Token;   // omitted when empty
  std::string RelayID; // omitted when empty
  std::string Name;    // omitted when empty
  std::string PublicAddr;
  std::string Region;
  int64_t MaxConnections = 0;
  std::string Version;
};

struct RelayRegisterResponse {
  std::string RelayID;
  std::string RelaySecret;
};

struct RelayPeerActivity {
  std::string RelayID;
  std::string PeerNodeID;
  SystemTime FirstSeen{};
  SystemTime LastSeen{};
  int64_t TotalConnects = 0;
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  int64_t LastLatencyMs = 0;
};

struct RelayHeartbeatRequest {
  std::string RelayID;
  std::string Version;
  int64_t Connections = 0;
  int64_t MaxConnections = 0;
  int64_t DatagramsPerSecond = 0;
  int64_t UptimeSec = 0;
  std::string PublicAddr;
  std::string HTTPAddr;                          // omitted when empty
  std::vector<RelayPeerActivity> PeerActivities; // omitted when empty
  uint64_t BytesInTotal = 0;                     // omitted when zero (and the rest below)
  uint64_t BytesOutTotal = 0;
  uint64_t HandshakesTotal = 0;
  double P95Ms = 0;
  double P99Ms = 0;
};

struct RelayCommand {
  std::string Type;
  std::string AgentID;
  std::string Target;
};

struct RelayHeartbeatResponse {
  std::vector<RelayCommand> Commands;
  std::string MeshCACert;
};

struct CertRenewRequest {
  std::string RelayID;
};

struct CertRenewResponse {
  std::string CACert;
  std::string CACertPrev; // omitted when empty
  std::string Cert;
  std::string Key;
};

// Encoders fail only for numbers that have no JSON form (NaN, infinities).
Result<std::string> Encode(const RelayRegisterRequest& r);
Result<std::string> Encode(const RelayRegisterResponse& r);
Result<std::string> Encode(const RelayPeerActivity& r);
Result<std::string> Encode(const RelayHeartbeatRequest& r);
Result<std::string> Encode(const RelayCommand& r);
Result<std::string> Encode(const RelayHeartbeatResponse& r);
Result<std::string> Encode(const CertRenewRequest& r);
Result<std::string> Encode(const CertRenewResponse& r);

// Decoders fill `out` with every field they could read and return the first error met (a
// body that is not JSON, a key holding a value of the wrong kind). An empty body gives
// ErrEmptyBody.
Status Decode(std::string_view body, RelayRegisterRequest& out);
Status Decode(std::string_view body, RelayRegisterResponse& out);
Status Decode(std::string_view body, RelayHeartbeatRequest& out);
Status Decode(std::string_view body, RelayHeartbeatResponse& out);
Status Decode(std::string_view body, CertRenewRequest& out);
Status Decode(std::string_view body, CertRenewResponse& out);

} // namespace kestal::control
