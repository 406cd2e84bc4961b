/*
 * Builds the optional metrics side of the process: a registry with its gauges, and the server that
 * exposes it. With metrics_port 0 the registry stays null, so a caller must test it before asking
 * for the server, which takes the registry by reference.
 */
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
// A scraper that comes every 60 seconds keeps its connection; one that waits longer than five
// minutes between scrapes has to connect again.
constexpr int64_t kScraperIdleSeconds = 300;
constexpr uint64_t kNoBody = 4096;

}  // namespace

Metrics NewMetrics(const config::Config& cfg) {
  Metrics out;
  if (cfg.server.metrics_port == 0) return out;
  out.registry = std::make_unique<metrics::Registry>();
  metrics::AddProcessSeries(*out.registry);
  constexpr std::string_view kName = "dicomweb_relay_http_connections_open";
  constexpr std::string_view kHelp = "Viewer connections open, by protocol.";
  // The three gauges share one name and differ only in the protocol label. Returning the struct
  // moves the pointer to the registry, not the registry itself.
  out.open_connections.http1 = &out.registry->AddGauge(kName, kHelp, {{"protocol", "http/1.1"}});
  out.open_connections.http2 = &out.registry->AddGauge(kName, kHelp, {{"protocol", "h2"}});
  out.open_connections.pending = &out.registry->AddGauge(kName, kHelp, {{"protocol", "pending"}});
  return out;
}

std::unique_ptr<server::Server> NewMetricsServer(const config::Config& cfg,
                                                 const metrics::Registry& registry,
                                                 std::vector<asio::io_context*> contexts,
                                                 const log::Logger& logger) {
  server::ServerOptions o;
  // No host stands before the colon, so port 9000 gives ":9000", which means every address.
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
