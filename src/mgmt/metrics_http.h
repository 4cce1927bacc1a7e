#pragma once

// The service metric set on the management server: the request counting wrapper and the
// /metrics handler.

#include "metrics/metrics.h"
#include "mgmt/http.h"

namespace kestal::mgmt {

// WrapHandler counts every request that `next` served in HTTPRequestsTotal and observes its
// duration in HTTPRequestDuration (method, path, status). Paths without a route are counted
// under "other". With a null `m` it returns `next` unchanged.
Handler WrapHandler(metrics::Metrics* m, Handler next);

// MetricsHandler renders the registry of `m` as exposition text for any method; 503
// "metrics unavailable" when `m` or its registry is null.
Handler MetricsHandler(const metrics::Metrics* m);

} // namespace kestal::mgmt
