/*
 * Builds the service metric set, puts its members into a registry, and records into them under
 * controlled label values. NewWithRegistry constructs the object first and then registers the
 * addresses of its metric members; Exposition later renders through the same registry pointer.
 * HTTP recording narrows method and path to a bounded set of labels before it updates a counter
 * and a histogram. The routed path set behind that narrowing is guarded by its own lock, and it
 * must be filled by SetRoutedPaths before the four-argument RecordHTTPRequest can recognise a
 * path.
 */
#include "metrics/metrics.h"

#include <array>
#include <charconv>
#include <mutex>

namespace kestal::metrics {

namespace {

// Upper case only, because HTTP method names are case-sensitive and the lookup compares them byte
// for byte.
constexpr std::array<std::string_view, 9> kStandardMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

// Returns the view held in the table, not the argument, so the label never refers to the caller's
// buffer. "GET" gives "GET", while "get" or an empty method gives kOtherLabel.
std::string_view methodLabel(std::string_view method) {
  for (std::string_view m : kStandardMethods) {
    if (m == method) {
      return m;
    }
  }
  return Metrics::kOtherLabel;
}

} // namespace

// With a given registry, ownedRegistry_ stays null and service is not used; otherwise service is
// moved into a new private registry. Nothing is registered at this point.
Metrics::Metrics(Key, std::string service, MetricsRegistry* registry)
    : ownedRegistry_(registry == nullptr ? NewMetricsRegistry(std::move(service)) : nullptr),
      Registry(registry == nullptr ? ownedRegistry_.get() : registry) {}

std::unique_ptr<Metrics> NewWithRegistry(std::string service, MetricsRegistry* registry) {
  // make_unique needs a public constructor, so that constructor takes a Key; this function can
  // name the private type because it is a friend.
  auto m = std::make_unique<Metrics>(Metrics::Key{}, std::move(service), registry);
  // Registration waits until the object sits at its final heap address, because the registry keeps
  // pointers to the members.
  m->registerAll();
  return m;
}

// Registration errors (a name already taken) are ignored on purpose: the member stays usable
// by its holders and the metric registered first under that name is the one rendered.
void Metrics::registerAll() {
  (void)Registry->RegisterCounterVec(&HTTPRequestsTotal);
  (void)Registry->RegisterHistogramVec(&HTTPRequestDuration);
  (void)Registry->RegisterCounter(&EnrollsTotal);
  (void)Registry->RegisterCounter(&HeartbeatsTotal);
  (void)Registry->RegisterCounterVec(&AuthFailuresTotal);
  (void)Registry->RegisterCounter(&QuicDatagramsInTotal);
  (void)Registry->RegisterCounter(&QuicDatagramsOutTotal);
  (void)Registry->RegisterCounterVec(&QuicDatagramsDroppedTotal);
  (void)Registry->RegisterGauge(&QuicConnectionsActive);
  (void)Registry->RegisterCounter(&QuicConnectionsTotal);
  (void)Registry->RegisterHistogram(&QuicConnectionDuration);
  (void)Registry->RegisterCounter(&QuicBytesInTotal);
  (void)Registry->RegisterCounter(&QuicBytesOutTotal);
  (void)Registry->RegisterCounterVec(&QuicConnectionsRejectedTotal);
  (void)Registry->RegisterCounterVec(&QuicRateLimitDecisionsTotal);
  (void)Registry->RegisterGaugeVec(&QuicRateLimitTrackerSize);
  (void)Registry->RegisterGauge(&SSEConnections);
  (void)Registry->RegisterCounter(&MeshIngressStreamsTotal);
  (void)Registry->RegisterCounter(&MeshIngressProxyErrorsTotal);
  (void)Registry->RegisterCounter(&MeshIngressHandshakeFailuresTotal);
  (void)Registry->RegisterHistogramVec(&HeartbeatLatency);
  (void)Registry->RegisterHistogramVec(&CertificateRenewalDuration);
  (void)Registry->RegisterGaugeVec(&CertificateExpiryDays);
  (void)Registry->RegisterGauge(&DatabaseConnectionsActive);
  (void)Registry->RegisterGauge(&DatabaseConnectionsIdle);
  (void)Registry->RegisterGauge(&DatabaseConnectionsMax);
  (void)Registry->RegisterGauge(&DatabaseConnectionWaitCount);
  (void)Registry->RegisterGauge(&DatabaseConnectionWaitSeconds);
  (void)Registry->RegisterGauge(&DatabaseSQLiteReadOps);
  (void)Registry->RegisterGauge(&DatabaseSQLiteWriteOps);
  (void)Registry->RegisterGauge(&DatabaseSQLiteLockContention);
  (void)Registry->RegisterGauge(&RelayCommandQueueDepth);
  (void)Registry->RegisterGauge(&PeersTotal);
  (void)Registry->RegisterGauge(&PeersOnline);
  (void)Registry->RegisterGauge(&PeersOffline);
  (void)Registry->RegisterGauge(&AvailabilityPercent);
  (void)Registry->RegisterCounter(&QuicAcceptErrorsTotal);
  (void)Registry->RegisterCounterVec(&RelayAgentIdentifyTotal);
  (void)Registry->RegisterCounterVec(&RelayStreamForwardTotal);
  (void)Registry->RegisterCounterVec(&RelayRedirectCommandsTotal);
  (void)Registry->RegisterCounterVec(&RelayCertRenewalTotal);
  (void)Registry->RegisterCounter(&RelayHeartbeatFailuresTotal);
  (void)Registry->RegisterCounter(&RelayRateLimitViolationsTotal);
  (void)Registry->RegisterCounter(&RelaySendLoopTimeoutsTotal);
  (void)Registry->RegisterCounter(&AFXDPRecvErrorsTotal);
  (void)Registry->RegisterCounter(&AFXDPDroppedTotal);
  (void)Registry->RegisterCounter(&AFXDPTxErrorsTotal);
  (void)Registry->RegisterGauge(&AFXDPReady);
  (void)Registry->RegisterCounterVec(&IngressRequestsTotal);
  (void)Registry->RegisterHistogramVec(&IngressRequestDuration);
  (void)Registry->RegisterCounterVec(&TCPRelayStarted);
  (void)Registry->RegisterHistogramVec(&TCPRelayEnded);
  (void)Registry->RegisterCounterVec(&TCPRelayBytesIn);
  (void)Registry->RegisterCounterVec(&TCPRelayBytesOut);
  (void)Registry->RegisterCounterVec(&TCPRelayDialError);
  (void)Registry->RegisterCounterVec(&TCPRelayRejected);
  (void)Registry->RegisterCounterVec(&UDPRelayStarted);
  (void)Registry->RegisterHistogramVec(&UDPRelayEnded);
  (void)Registry->RegisterCounterVec(&UDPRelayBytesIn);
  (void)Registry->RegisterCounterVec(&UDPRelayBytesOut);
  (void)Registry->RegisterCounterVec(&UDPRelayDialError);
}

void Metrics::RecordRateLimitDecision(std::string_view component, bool allowed) {
  // Values are matched to label names by position, so component must come before the decision, as
  // in the declaration of the family.
  QuicRateLimitDecisionsTotal.WithLabelValues({component, allowed ? "allowed" : "blocked"}).Inc();
}

void Metrics::SetRateLimitTrackerSize(std::string_view component, int64_t size) {
  // Gauges hold doubles; the conversion is exact for sizes up to 2^53.
  QuicRateLimitTrackerSize.WithLabelValues({component}).Set(static_cast<double>(size));
}

std::string Metrics::Exposition() const {
  return Registry->RenderPrometheus();
}

void Metrics::SetRoutedPaths(const std::vector<std::string>& paths) {
  std::unique_lock lock(routedMu_);
  // The new list replaces the old one and duplicates collapse. Clearing and refilling under one
  // exclusive lock keeps readers from seeing a half-filled set.
  routedPaths_.clear();
  routedPaths_.insert(paths.begin(), paths.end());
}

bool Metrics::IsRoutedPath(std::string_view path) const {
  std::shared_lock lock(routedMu_);
  // The match is exact, so "/a" and "/a/" are different paths. The lookup takes the view directly,
  // without building a temporary string.
  return routedPaths_.contains(path);
}

void Metrics::RecordHTTPRequest(std::string_view method, std::string_view path, bool routed,
                                int status, double seconds) {
  // Sixteen characters hold any 32-bit int, whose longest form "-2147483648" takes 11, so the
  // conversion has room for every status.
  char statusBuf[16];
  auto res = std::to_chars(statusBuf, statusBuf + sizeof(statusBuf), status);
  // to_chars writes no terminating null, so the length has to come from the returned end pointer.
  const std::string_view statusText(statusBuf, static_cast<size_t>(res.ptr - statusBuf));
  const std::string_view pathLabel = routed ? path : kOtherLabel;
  const std::string_view methodText = methodLabel(method);
  // Both families get the same three labels in the declared order. For example "get" on an
  // unrouted "/x" with status 404 is recorded as other, other, 404.
  HTTPRequestsTotal.WithLabelValues({methodText, pathLabel, statusText}).Inc();
  HTTPRequestDuration.WithLabelValues({methodText, pathLabel, statusText}).Observe(seconds);
}

void Metrics::RecordHTTPRequest(std::string_view method, std::string_view path, int status,
                                double seconds) {
  // The shared lock is released when IsRoutedPath returns, so it is not held while the metrics are
  // updated.
  RecordHTTPRequest(method, path, IsRoutedPath(path), status, seconds);
}

} // namespace kestal::metrics
