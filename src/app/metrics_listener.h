#pragma once

#include <memory>
#include <vector>

#include "common/asio.h"
#include "config/config.h"
#include "logger/logger.h"
#include "metrics/counter.h"
#include "metrics/registry.h"
#include "server/server.h"

namespace relay::app {

// The metrics of one process, when server.metrics_port is set: the registry (the process series
// already in it) and the open-connections gauges of the main listener. All null when it is not.
struct Metrics {
  std::unique_ptr<metrics::Registry> registry;
  server::ServerOptions::ConnectionGauges open_connections;
};
Metrics NewMetrics(const config::Config& cfg);

// The second listener, on server.metrics_port and the same I/O threads, serving GET /metrics
// only. `registry` and `logger` must outlive it; a failure of its accept loop is fatal, as the
// main listener's is.
std::unique_ptr<server::Server> NewMetricsServer(const config::Config& cfg,
                                                 const metrics::Registry& registry,
                                                 std::vector<asio::io_context*> contexts,
                                                 const log::Logger& logger);

}  // namespace relay::app
