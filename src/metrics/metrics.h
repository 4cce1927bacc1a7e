/*
 * Declares the service's metric families as public members, with exported names, help texts, label
 * names and bucket bounds, plus a few helpers that record under fixed label rules. The members are
 * built by their own initialisers, then NewWithRegistry hands their addresses to a registry, which
 * reads them when Exposition renders. Holders update a member directly or through a Record or Set
 * helper. Label values are matched to label names by position, so the order in a declaration is
 * part of the contract with its callers. The routed path set is separate state with its own lock.
 */
#pragma once

#include "common/error.h"
#include "metrics/metric.h"
#include "metrics/registry.h"
#include "metrics/vector.h"

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kestal::metrics {

// Metrics is the service metric set, built once by NewWithRegistry and shared read-only by
// every part that records a service metric (members are updated, never replaced). The record
// also carries families the relay never updates; they are exposed with their initial values.
class Metrics {
  // Constructor tag. It is private so that construction goes through NewWithRegistry, which also
  // performs the registration that the constructor leaves out.
  struct Key {};

public:
  // Content type of the exposition text served on /metrics.
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";
  // Label value recorded for request paths that have no route, and for request methods outside
  // the standard set, so that outside requests cannot create unbounded series.
  static constexpr std::string_view kOtherLabel = "other";

  // Public for the sake of make_unique. An object built this way has a valid Registry but renders
  // none of its members until registerAll has run.
  Metrics(Key, std::string service, MetricsRegistry* registry);
  // The registry holds pointers to the members of this one object, so a copy would have metrics
  // that no registry knows about.
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

private:
  // Must stay declared before Registry, whose initialiser reads it; members are initialised in
  // declaration order, so the other way round would read an unconstructed pointer. Being first
  // also means it is destroyed last, after the metrics.
  std::unique_ptr<MetricsRegistry> ownedRegistry_; // set when no registry was given

public:
  // Set once and not null after construction. When it points to a caller's registry, that registry
  // must live as long as this object is rendered, and this object must live as long as the
  // registry reads its metrics.
  MetricsRegistry* const Registry;

  // RecordHTTPRequest fills the labels in this order. Method and path are narrowed to known values
  // first, so the number of series is limited by methods, routes and status codes.
  CounterVec HTTPRequestsTotal{
      "kestal_http_requests_total", "Total number of HTTP requests.", {"method", "path", "status"}};
  // Carries the same labels as HTTPRequestsTotal and is observed right after it, so each recorded
  // request adds one to the counter and one observation here for the same label values.
  HistogramVec HTTPRequestDuration{"kestal_http_request_duration_seconds",
                                   "HTTP request duration in seconds.",
                                   {"method", "path", "status"},
                                   DefaultBuckets()};
  Counter EnrollsTotal{"kestal_enrolls_total", "Total number of successful enrollments."};
  Counter HeartbeatsTotal{"kestal_heartbeats_total", "Total number of successful heartbeats."};
  CounterVec AuthFailuresTotal{
      "kestal_auth_failures_total", "Total number of authentication failures.", {"reason"}};
  Counter QuicDatagramsInTotal{"kestal_quic_datagrams_in_total",
                               "Total number of QUIC datagrams received."};
  Counter QuicDatagramsOutTotal{"kestal_quic_datagrams_out_total",
                                "Total number of QUIC datagrams sent."};
  CounterVec QuicDatagramsDroppedTotal{
      "kestal_quic_datagrams_dropped_total", "Total number of QUIC datagrams dropped.", {"reason"}};
  Gauge QuicConnectionsActive{"kestal_quic_connections_active",
                              "Current number of active QUIC connections."};
  Counter QuicConnectionsTotal{"kestal_quic_connections_total",
                               "Total number of QUIC connections accepted over lifetime."};
  // Bounds in seconds, from one second to one day (86400). A connection of 45 seconds falls
  // between the 30 and 60 bounds, and one of two days lies above the last bound.
  Histogram QuicConnectionDuration{"kestal_quic_connection_duration_seconds",
                                   "Duration of QUIC connections in seconds.",
                                   {1, 5, 30, 60, 300, 900, 3600, 14400, 86400}};
  Counter QuicBytesInTotal{"kestal_quic_bytes_in_total", "Total bytes received via QUIC."};
  Counter QuicBytesOutTotal{"kestal_quic_bytes_out_total", "Total bytes sent via QUIC."};
  CounterVec QuicConnectionsRejectedTotal{"kestal_quic_connections_rejected_total",
                                          "Total number of rejected QUIC connections.",
                                          {"reason"}};
  // RecordRateLimitDecision writes "allowed" or "blocked" as the decision, so each component has
  // at most two series through that helper.
  CounterVec QuicRateLimitDecisionsTotal{"kestal_quic_rate_limit_decisions_total",
                                         "Total QUIC rate limiting decisions.",
                                         {"component", "decision"}};
  // Holds the latest size given to SetRateLimitTrackerSize for each component; a new call replaces
  // the value and does not add to it.
  GaugeVec QuicRateLimitTrackerSize{"kestal_quic_rate_limit_tracker_size",
                                    "Current size of rate limiter IP tracker map.",
                                    {"component"}};
  Gauge SSEConnections{"kestal_sse_connections", "Number of active SSE connections."};
  Counter MeshIngressStreamsTotal{"kestal_mesh_ingress_streams_total",
                                  "Total number of mesh ingress streams opened."};
  Counter MeshIngressProxyErrorsTotal{"kestal_mesh_ingress_proxy_errors_total",
                                      "Total number of mesh ingress proxy errors."};
  Counter MeshIngressHandshakeFailuresTotal{"kestal_mesh_ingress_handshake_failures_total",
                                            "Total number of mesh ingress handshake failures."};
  // The bounds are densest below one second. A latency of 0.3 seconds falls between 0.25 and 0.5,
  // and anything over 30 seconds lies above the last bound.
  HistogramVec HeartbeatLatency{"kestal_heartbeat_latency_seconds",
                                "Heartbeat round-trip latency by component and outcome.",
                                {"component", "status"},
                                {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30}};
  // The bounds reach 60 seconds, twice as far as those of HeartbeatLatency, so a renewal of 45
  // seconds can still be told from one that takes more than a minute.
  HistogramVec CertificateRenewalDuration{"kestal_certificate_renewal_duration_seconds",
                                          "Certificate renewal latency by component and outcome.",
                                          {"component", "status"},
                                          {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60}};
  GaugeVec CertificateExpiryDays{"kestal_certificate_expiry_days",
                                 "Days until certificate expiry by component.",
                                 {"component"}};
  // The database figures from here to the lock contention percentage are gauges, so a writer
  // stores the current reading of each one.
  Gauge DatabaseConnectionsActive{"kestal_db_connections_active",
                                  "Active database connections in use."};
  Gauge DatabaseConnectionsIdle{"kestal_db_connections_idle", "Idle database connections in pool."};
  Gauge DatabaseConnectionsMax{"kestal_db_connections_max",
                               "Maximum configured database connections."};
  // Cumulative by its help text yet exposed with type gauge, as is the wait time below. Its writer
  // has to supply the running total, not the increase since the last reading.
  Gauge DatabaseConnectionWaitCount{"kestal_db_connection_wait_count",
                                    "Cumulative number of waits for a database connection."};
  Gauge DatabaseConnectionWaitSeconds{"kestal_db_connection_wait_seconds",
                                      "Cumulative time spent waiting for a database connection."};
  Gauge DatabaseSQLiteReadOps{"kestal_db_sqlite_read_ops",
                              "Total SQLite read operations observed by the hybrid store."};
  Gauge DatabaseSQLiteWriteOps{"kestal_db_sqlite_write_ops",
                               "Total SQLite write operations observed by the hybrid store."};
  // The exported name ends in percent while the member name does not; values are percentages, not
  // fractions, so a quarter is 25.
  Gauge DatabaseSQLiteLockContention{"kestal_db_sqlite_lock_contention_percent",
                                     "Estimated SQLite lock contention percentage."};
  Gauge RelayCommandQueueDepth{"kestal_relay_command_queue_depth",
                               "Total pending relay control commands queued by the coordinator."};
  // The total, online and offline gauges are independent objects. Nothing in this class derives
  // one from another, so a writer that changes the peer counts has to set all of them.
  Gauge PeersTotal{"kestal_peers_total", "Current total number of peers known to the coordinator."};
  Gauge PeersOnline{"kestal_peers_online",
                    "Current number of peers considered online by the coordinator."};
  Gauge PeersOffline{"kestal_peers_offline",
                     "Current number of peers considered offline by the coordinator."};
  // Also stored as given and not computed from the peer gauges; the unit is percent, so 9 of 10
  // peers is 90.
  Gauge AvailabilityPercent{"kestal_availability_percent",
                            "Current coordinator peer availability percentage."};
  Counter QuicAcceptErrorsTotal{"kestal_quic_accept_errors_total",
                                "Total number of QUIC accept loop errors."};
  CounterVec RelayAgentIdentifyTotal{
      "kestal_relay_agent_identify_total", "Total agent identification attempts.", {"status"}};
  CounterVec RelayStreamForwardTotal{
      "kestal_relay_stream_forward_total", "Total stream forward attempts.", {"status"}};
  CounterVec RelayRedirectCommandsTotal{
      "kestal_relay_redirect_commands_total", "Total redirect commands processed.", {"status"}};
  CounterVec RelayCertRenewalTotal{
      "kestal_relay_cert_renewal_total", "Total certificate renewal attempts.", {"status"}};
  Counter RelayHeartbeatFailuresTotal{"kestal_relay_heartbeat_failures_total",
                                      "Total relay heartbeat failures."};
  Counter RelayRateLimitViolationsTotal{
      "kestal_relay_rate_limit_violations_total",
      "Total rate limit violations (datagrams dropped due to rate limiting)."};
  Counter RelaySendLoopTimeoutsTotal{"kestal_relay_send_loop_timeouts_total",
                                     "Total send loop timeouts due to QUIC flow control."};
  // For the AF_XDP counters the exported names differ from the members: receive errors appear as
  // rx_errors and dropped packets as drops. Dashboards depend on the exported string, so renaming
  // a member is harmless to them but editing the string is not.
  Counter AFXDPRecvErrorsTotal{"kestal_af_xdp_rx_errors_total",
                               "Total number of AF_XDP receive errors."};
  Counter AFXDPDroppedTotal{"kestal_af_xdp_drops_total", "Total number of AF_XDP packets dropped."};
  Counter AFXDPTxErrorsTotal{"kestal_af_xdp_tx_errors_total",
                             "Total number of AF_XDP transmit errors."};
  Gauge AFXDPReady{"kestal_af_xdp_ready", "AF_XDP readiness status."};
  CounterVec IngressRequestsTotal{"kestal_ingress_requests_total",
                                  "Total number of ingress requests per resource.",
                                  {"resource_id", "host", "mode", "status"}};
  // Has no status label, unlike IngressRequestsTotal, which keeps the number of histogram series
  // down. Durations therefore cannot be split by status.
  HistogramVec IngressRequestDuration{"kestal_ingress_request_duration_seconds",
                                      "Ingress request duration per resource.",
                                      {"resource_id", "host", "mode"},
                                      DefaultBuckets()};
  // The TCP relay families share resource_id, host and mode in this order, so their series can be
  // joined on the same labels. A caller that swaps two values still has the right number of labels
  // and would feed the wrong series.
  CounterVec TCPRelayStarted{"kestal_tcp_relay_started_total",
                             "Total number of TCP relay sessions started.",
                             {"resource_id", "host", "mode"}};
  // The member is named after the event and the exported family after what is measured: the
  // duration of a session in seconds. A session of 90 seconds falls between the 60 and 300 bounds;
  // one of two hours lies above the last bound.
  HistogramVec TCPRelayEnded{"kestal_tcp_relay_duration_seconds",
                             "Duration of TCP relay sessions.",
                             {"resource_id", "host", "mode"},
                             {0.1, 1, 10, 60, 300, 3600}};
  CounterVec TCPRelayBytesIn{"kestal_tcp_relay_bytes_in_total",
                             "Total bytes received via TCP relay.",
                             {"resource_id", "host", "mode"}};
  CounterVec TCPRelayBytesOut{"kestal_tcp_relay_bytes_out_total",
                              "Total bytes sent via TCP relay.",
                              {"resource_id", "host", "mode"}};
  CounterVec TCPRelayDialError{"kestal_tcp_relay_dial_errors_total",
                               "Total TCP relay dial errors.",
                               {"resource_id", "host", "mode"}};
  // Adds reason as a fourth label, so a value list made for the other TCP relay families is one
  // short here.
  CounterVec TCPRelayRejected{"kestal_tcp_relay_rejected_total",
                              "Total TCP relay rejections.",
                              {"resource_id", "host", "mode", "reason"}};
  CounterVec UDPRelayStarted{"kestal_udp_relay_started_total",
                             "Total number of UDP relay sessions started.",
                             {"resource_id", "host", "mode"}};
  // Uses the same bounds as TCPRelayEnded, so TCP and UDP session lengths can be compared bucket
  // by bucket.
  HistogramVec UDPRelayEnded{"kestal_udp_relay_duration_seconds",
                             "Duration of UDP relay sessions.",
                             {"resource_id", "host", "mode"},
                             {0.1, 1, 10, 60, 300, 3600}};
  CounterVec UDPRelayBytesIn{"kestal_udp_relay_bytes_in_total",
                             "Total bytes received via UDP relay.",
                             {"resource_id", "host", "mode"}};
  CounterVec UDPRelayBytesOut{"kestal_udp_relay_bytes_out_total",
                              "Total bytes sent via UDP relay.",
                              {"resource_id", "host", "mode"}};
  CounterVec UDPRelayDialError{"kestal_udp_relay_dial_errors_total",
                               "Total UDP relay dial errors.",
                               {"resource_id", "host", "mode"}};

  // RecordRateLimitDecision counts one admission decision: decision "allowed" or "blocked".
  void RecordRateLimitDecision(std::string_view component, bool allowed);
  // Stores size as the current value for component; call it again whenever the tracker grows or
  // shrinks.
  void SetRateLimitTrackerSize(std::string_view component, int64_t size);

  // Exposition renders the registry as the /metrics body (status 200, kContentType).
  std::string Exposition() const;

  // SetRoutedPaths fixes the request paths that have a route on the management server. Call it
  // while building the router, before requests are served.
  void SetRoutedPaths(const std::vector<std::string>& paths);
  // Takes the shared lock, so concurrent requests can look up paths together. It returns false for
  // every path until SetRoutedPaths has been called.
  bool IsRoutedPath(std::string_view path) const;

  // RecordHTTPRequest is what the request counting wrapper records once the inner handler has
  // returned: HTTPRequestsTotal += 1, then the elapsed seconds observed in HTTPRequestDuration,
  // for method, path and the decimal status. The path label is the path as received when
  // routed, else kOtherLabel; a non-standard method is recorded as kOtherLabel.
  void RecordHTTPRequest(std::string_view method, std::string_view path, bool routed, int status,
                         double seconds);
  // Same, with routed = IsRoutedPath(path).
  void RecordHTTPRequest(std::string_view method, std::string_view path, int status,
                         double seconds);

private:
  // A metric added to this class also needs a line here, or it will count without being rendered.
  // The order of the calls sets the order of output within each kind. A repeated call changes
  // nothing, since the names are already taken.
  void registerAll();

  // Guards routedPaths_ only. It is mutable because IsRoutedPath is const and still has to lock
  // it.
  mutable std::shared_mutex routedMu_;
  // The hash and the untyped equal_to allow lookup by string_view, which saves a string allocation
  // for each request.
  std::unordered_set<std::string, detail::StringHash, std::equal_to<>> routedPaths_;

  // Friendship gives the factory access to both Key and registerAll.
  friend std::unique_ptr<Metrics> NewWithRegistry(std::string service, MetricsRegistry* registry);
};

// NewWithRegistry creates the service metric set on registry (a private registry named after
// service when registry is nullptr) and registers all 61 members in order. A name already
// taken in the registry leaves the earlier metric registered; the member stays usable.
std::unique_ptr<Metrics> NewWithRegistry(std::string service, MetricsRegistry* registry);

} // namespace kestal::metrics
