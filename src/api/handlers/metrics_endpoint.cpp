#include "api/handlers/metrics_endpoint.h"

#include <memory>
#include <string>

#include "server/router.h"

namespace relay::api::handlers {
namespace {

asio::awaitable<void> ServeMetrics(const metrics::Registry& registry, server::ResponseWriter& w) {
  std::string body = registry.Exposition();
  w.header().Set("Content-Type", std::string(metrics::kExpositionContentType));
  w.WriteHeader(200);
  w.Write(std::move(body));
  co_return;
}

}  // namespace

server::Handler MetricsRoutes(const metrics::Registry& registry) {
  auto router = std::make_shared<server::Router>();
  // Nothing to wait for: the awaitable is handed back as it is.
  router->Get("/metrics", [&registry](server::ResponseWriter& w, server::Request& /*r*/) {
    return ServeMetrics(registry, w);
  });
  return router->handler();
}

}  // namespace relay::api::handlers
