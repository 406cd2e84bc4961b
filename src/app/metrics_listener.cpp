#include "app/metrics_listener.h"

#include <string>
#include <utility>

#include "api/handlers/metrics_endpoint.h"
#include "app/texts.h"
#include "metrics/process_series.h"

namespace relay::app {
namespace {

// A scrape is small and quick; a scraper keeps its connection between scrapes.
constexpr int64_t kScrapeTimeoutSeconds = 30;
constexpr int64_t kScraperIdleSeconds = 300;
constexpr uint64_t kNoBody = 4096;

}  // namespace

Metrics NewMetrics(const config::Config& cfg) {
  Metrics out;
  if (cfg.server.metrics_port == 0) return out;
  out.registry = std::make_unique<metrics::Registry>();
  metrics::AddProcessSeries(*out.registry);
  out.open_connections =
      &out.registry->AddGauge("dicomweb_relay_http_connections_open",
                              "Viewer connections open, by protocol.", {{"protocol", "http/1.1"}});
  return out;
}

std::unique_ptr<server::Server> NewMetricsServer(const config::Config& cfg,
                                                 const metrics::Registry& registry,
                                                 std::vector<asio::io_context*> contexts,
                                                 const log::Logger& logger) {
  server::ServerOptions o;
  o.address = ":" + std::to_string(cfg.server.metrics_port);
  o.read_timeout_seconds = kScrapeTimeoutSeconds;
  o.write_timeout_seconds = kScrapeTimeoutSeconds;
  o.idle_timeout_seconds = kScraperIdleSeconds;
  o.max_request_body_bytes = kNoBody;
  o.on_serve_failure = [&logger](const Error& err) {
    logger.Fatal(texts::kLogServerFailed, {log::Err(err)});
  };
  return std::make_unique<server::Server>(std::move(contexts), std::move(o),
                                          api::handlers::MetricsRoutes(registry));
}

}  // namespace relay::app
