/*
 * Assembles the service at start-up: the shared request steps, the Google and store clients, the
 * optional sign-in verifier, and the health, readiness, DICOMweb and auth routes. SetupRouter
 * builds the pieces as locals, then moves them into one heap-allocated ServiceRoutes, because
 * route handlers, metric callbacks and background work keep references to them. Work that needs
 * those references is therefore set up only after the move. The returned object must outlive
 * requests and scrapes that use it.
 */
#include "api/routes.h"

#include <utility>

#include "api/cors.h"
#include "api/handlers/auth.h"
#include "api/handlers/dicom.h"
#include "api/handlers/healthcheck.h"
#include "api/middleware/client_address.h"
#include "api/middleware/logging.h"
#include "api/middleware/recovery.h"
#include "api/middleware/request_id.h"
#include "api/middleware/request_metrics.h"
#include "api/middleware/sign_in.h"
#include "api/middleware/trailing_slash.h"
#include "api/texts.h"
#include "api/token_series.h"
#include "http/limits.h"
#include "server/router.h"
#include "signin/settings.h"
#include "signin/verifier.h"
#include "store/client.h"

namespace relay::api {
namespace {

// Owner of what the handlers refer to. It is filled in the constructor and stays at one heap
// address, so references taken from its accessors remain valid while SetupRouter hands the owning
// pointer to its caller.
class ServiceRoutes final : public Routes {
 public:
  ServiceRoutes(std::unique_ptr<store::CallMetrics> call_metrics,
                std::unique_ptr<auth::GoogleClient> google_auth, store::Client client,
                const config::Config& cfg, const log::Logger& logger,
                uint64_t stream_threshold_bytes, std::unique_ptr<signin::Verifier> verifier)
      : call_metrics_(std::move(call_metrics)),
        google_auth_(std::move(google_auth)),
        client_(std::move(client)),
        store_urls_(cfg),
        dicom_(handlers::NewDicomHandler(client_, logger, stream_threshold_bytes,
                                         store_urls_.enabled() ? &store_urls_ : nullptr)),
        verifier_(std::move(verifier)) {}

  const handlers::DicomHandler& dicom() const { return dicom_; }
  auth::GoogleClient& google_auth() { return *google_auth_; }
  void StopBackground() override { google_auth_->StopRefreshing(); }

  // Owns the object that the CountRequests step was given by reference, so it has to live as long
  // as requests are served. Null without a registry.
  std::unique_ptr<middleware::RequestMetrics> request_metrics;

  // Null when no sign-in mode is on.
  const signin::Verifier* verifier() const { return verifier_.get(); }

 private:
  // Declaration order matters: members are built from top to bottom and destroyed in reverse.
  // dicom_ is constructed from client_ and may get a pointer to store_urls_, so both must stand
  // above it, and the client goes before the Google client and the metrics it was made with.
  std::unique_ptr<store::CallMetrics> call_metrics_;
  std::unique_ptr<auth::GoogleClient> google_auth_;
  store::Client client_;
  handlers::StoreUrlRewrite store_urls_;
  handlers::DicomHandler dicom_;
  std::unique_ptr<signin::Verifier> verifier_;
};

// Absent from the configuration: every peer's forwarding headers are believed.
std::optional<middleware::TrustedProxies> TrustedProxiesOf(const config::Config& cfg,
                                                           const log::Logger& logger) {
  if (!cfg.server.trusted_proxies) return std::nullopt;
  auto trusted = middleware::TrustedProxies::Parse(*cfg.server.trusted_proxies);
  if (!trusted.ok()) logger.Fatal(texts::kLogTrustedProxiesInvalid, {log::Err(trusted.error())});
  // Reached only with a parsed list, since the fatal record above ends the process. An empty
  // configured list yields an engaged optional that trusts nobody, unlike an absent one.
  return std::move(trusted).value();
}

}  // namespace

std::unique_ptr<Routes> SetupRouter(const config::Config& cfg, const log::Logger& logger,
                                    upstream::Transport& transport,
                                    asio::any_io_executor background, metrics::Registry* registry) {
  auto request_metrics =
      registry != nullptr ? std::make_unique<middleware::RequestMetrics>(*registry) : nullptr;
  auto call_metrics =
      registry != nullptr ? std::make_unique<store::CallMetrics>(*registry) : nullptr;
  auto router = std::make_shared<server::Router>();
  // The step is given the object itself, not the local pointer, so moving request_metrics into the
  // routes later leaves this reference valid.
  if (request_metrics) router->Use(middleware::CountRequests(*request_metrics));
  router->Use(middleware::RequestId());
  router->Use(middleware::ClientAddress(TrustedProxiesOf(cfg, logger)));
  router->Use(middleware::Recoverer());
  router->Use(middleware::StripSlashes());
  router->Use(middleware::Logger(logger));
  router->Use(Cors(cfg.allowed_origins));

  router->Get("/health", handlers::HealthCheck);

  auto google_auth = auth::NewGoogleClientFor(cfg.google.credentials_source,
                                              cfg.google.credentials_path, transport);
  if (!google_auth.ok()) {
    logger.Fatal(texts::kLogGoogleAuthFailed, {log::Err(google_auth.error())});
  }
  // Resolved once and passed to both the store client and the DICOM handler, so the two work with
  // the same threshold.
  const uint64_t stream_threshold = http::StreamThreshold(cfg.server.stream_threshold_bytes);
  const store::ReplyOptions reply_options{
      .max_body_bytes = http::BodyBound(cfg.server.max_response_body_bytes),
      .stream_threshold_bytes = stream_threshold};
  // Made from the pointees of google_auth and call_metrics. Moving those unique_ptrs below changes
  // their owner, not the objects' addresses.
  auto client =
      store::NewClient(**google_auth, cfg.google, transport, reply_options, cfg.log_request_urls,
                       call_metrics.get());
  // Must be read before google_auth is moved from.
  auth::CredentialInfo credential = (*google_auth)->Describe();
  const signin::Settings signin_settings = signin::SettingsFrom(cfg.auth);
  // Stays null when no mode is on; that null later selects AuditLog instead of SignIn.
  std::unique_ptr<signin::Verifier> verifier;
  if (signin_settings.mode != signin::Mode::kNone) {
    verifier = std::make_unique<signin::Verifier>(signin_settings, transport, logger);
  }
  auto routes = std::make_unique<ServiceRoutes>(
      std::move(call_metrics), std::move(google_auth).value(), std::move(client), cfg, logger,
      stream_threshold, std::move(verifier));
  routes->credential = std::move(credential);
  // An empty executor tests false, so without one no refresh is started here.
  if (background) routes->google_auth().StartRefreshing(background, cfg.google.prefetch_token);
  routes->request_metrics = std::move(request_metrics);
  // Refers to the client the routes now own; the token series and the readiness check below both
  // read it through this reference.
  const auth::GoogleClient& google = routes->google_auth();
  if (registry != nullptr) AddTokenSeries(*registry, google);

  // The token is required for readiness only when it is fetched at start-up.
  routes->readiness = std::make_shared<handlers::Readiness>(
      cfg.google.prefetch_token, [&google] { return google.token_status(); });
  // The lambda holds its own shared_ptr, so the readiness state is shared with routes->readiness,
  // where a drain is begun.
  router->Get("/ready",
              [readiness = routes->readiness](server::ResponseWriter& w, server::Request& r) {
                return readiness->Serve(w, r);
              });

  auto dicom_router = std::make_shared<server::Router>();
  // Only the DICOMweb routes need a signed-in viewer: /health, /ready, /auth/* and the
  // cross-origin preflights (answered by the step above) never do.
  if (const signin::Verifier* v = routes->verifier()) {
    if (background) v->Start(background);
    dicom_router->Use(middleware::SignIn(*v, signin_settings.mode, logger));
  } else {
    dicom_router->Use(middleware::AuditLog(logger));
  }
  // Taken from the routes rather than built here: the handler below captures it by reference and
  // is called long after this function returns.
  const handlers::DicomHandler& dicom = routes->dicom();
  dicom_router->Handle("/*", [&dicom](server::ResponseWriter& w, server::Request& r) {
    return dicom.ForwardRequest(w, r);
  });
  router->Mount("/dicomWeb", dicom_router);

  auto auth_router = std::make_shared<server::Router>();
  auto auth_handler = handlers::NewAuthHandler(logger);
  auth_router->Post("/login", [auth_handler](server::ResponseWriter& w, server::Request& r) {
    return auth_handler->Login(w, r);
  });
  auth_router->Post("/logout", [auth_handler](server::ResponseWriter& w, server::Request& r) {
    return auth_handler->Logout(w, r);
  });
  router->Mount("/auth", auth_router);

  // Taken last, after the steps, routes and both mounts are registered.
  routes->handler = router->handler();
  return routes;
}

}  // namespace relay::api
