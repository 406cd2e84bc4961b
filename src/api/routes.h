#pragma once

#include <memory>

#include "api/handlers/readiness.h"
#include "auth/google_client.h"
#include "common/asio.h"
#include "config/config.h"
#include "logger/logger.h"
#include "metrics/registry.h"
#include "server/handler.h"
#include "upstream/transport.h"

namespace relay::api {

// Everything the routes hold, built once at start-up and read-only afterwards.
class Routes {
 public:
  virtual ~Routes() = default;
  server::Handler handler;          // the root handler the server hands every request to
  auth::CredentialInfo credential;  // what the service's Google client says of its credentials
  // Ends the work the routes run in the background (the token refresh); call it while the
  // executor given to SetupRouter still runs.
  virtual void StopBackground() {}
  // GET /ready's state; the graceful stop calls BeginDrain on it.
  std::shared_ptr<handlers::Readiness> readiness;
};

// Builds the chain, the route table and their handlers. On the way it reads the credentials
// file (or looks at the metadata server, waiting on the calling thread); credentials that
// cannot be used end the process with a fatal record. With a `background` executor, the token is
// kept fresh ahead of its expiry there (and fetched at once when google.prefetch_token is set),
// and the sign-in key set is fetched there at once. With a `registry`, requests, store calls and
// tokens are counted in it (it must outlive the routes); without one nothing is counted.
std::unique_ptr<Routes> SetupRouter(const config::Config& cfg, const log::Logger& logger,
                                    upstream::Transport& transport,
                                    asio::any_io_executor background = {},
                                    metrics::Registry* registry = nullptr);

}  // namespace relay::api
