#pragma once

#include "metrics/registry.h"
#include "server/handler.h"

namespace relay::api::handlers {

// The root handler of the metrics listener: GET /metrics answers the registry's series in the
// Prometheus text format (0.0.4); every other path is 404 page not found. `registry` must
// outlive the handler.
server::Handler MetricsRoutes(const metrics::Registry& registry);

}  // namespace relay::api::handlers
