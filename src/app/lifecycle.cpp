#include "app/lifecycle.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/routes.h"
#include "app/allocator.h"
#include "app/config_warnings.h"
#include "app/io_threads.h"
#include "app/metrics_listener.h"
#include "app/texts.h"
#include "config/config.h"
#include "http/limits.h"
#include "logger/logger.h"
#include "logger/plain_stderr.h"
#include "server/server.h"
#include "store/client.h"
#include "upstream/curl_transport.h"

namespace relay::app {
namespace {

constexpr std::chrono::seconds kShutdownDeadline{10};
constexpr std::chrono::seconds kMetricsShutdownDeadline{1};

server::ServerOptions ServerOptionsFrom(const config::Config& cfg, const log::Logger& logger) {
  server::ServerOptions o;
  o.address = ":" + std::to_string(cfg.server.port);
  o.read_timeout_seconds = cfg.server.read_timeout_seconds;
  o.write_timeout_seconds = cfg.server.write_timeout_seconds;
  o.idle_timeout_seconds = cfg.server.idle_timeout_seconds;
  o.max_request_body_bytes = http::BodyBound(cfg.server.max_request_body_bytes);
  o.stream_request_threshold_bytes = http::StreamThreshold(cfg.server.stream_threshold_bytes);
  // The accept loop stopped for good: the service can no longer serve.
  o.on_serve_failure = [&logger](const Error& err) {
    logger.Fatal(texts::kLogServerFailed, {log::Err(err)});
  };
  return o;
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Blocks SIGINT and SIGTERM in the calling thread, and in every thread it starts afterwards, so
// that they wait for WaitForSignal instead of ending the process.
void BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Waits for the first SIGINT or SIGTERM (blocked by BlockStopSignals). Signals that arrive later
// stay pending and are never read: they no longer end the process.
int WaitForSignal() {
  const sigset_t set = StopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

// As ALLOWED_ORIGINS is written: comma-separated; empty when every origin is allowed.
std::string JoinOrigins(const std::vector<std::string>& origins) {
  std::string out;
  for (const auto& origin : origins) {
    if (!out.empty()) out.push_back(',');
    out.append(origin);
  }
  return out;
}

}  // namespace

int Run() {
  // First of all, so that every thread started later inherits the mask (the serving thread, the
  // I/O threads, a resolver thread of a start-up lookup): a stop signal during start-up waits
  // for the graceful stop.
  BlockStopSignals();
  // A peer that goes away must fail a write, not end the process.
  signal(SIGPIPE, SIG_IGN);
  TuneAllocator();
  auto cfg = config::Load();
  if (!cfg.ok()) {
    log::WritePlainStderr(std::string(texts::kFailedToLoadConfig) + cfg.error().message());
    return 1;
  }
  const log::Logger logger = log::Logger::New(cfg->log_level);
  LogConfigWarnings(logger, cfg->warnings);

  // Declared first, so that the io_contexts outlive everything that queues work on them.
  IoThreads io_threads(ThreadCount(cfg->server.threads));
  std::unique_ptr<upstream::CurlTransport> transport;
  try {
    transport = std::make_unique<upstream::CurlTransport>(
        io_threads.contexts(), upstream::TransportOptions{.ca_file = cfg->google.ca_file});
  } catch (const std::exception& e) {
    // An unusable google.ca_file: no upstream call could ever be verified.
    logger.Fatal(texts::kLogHttpsClientFailed, {log::Err(e.what())});
  }
  // Before the routes and the servers, which count into it.
  const Metrics metrics = NewMetrics(*cfg);
  auto routes = api::SetupRouter(*cfg, logger, *transport, metrics.registry.get());

  server::ServerOptions options = ServerOptionsFrom(*cfg, logger);
  options.open_connections = metrics.open_connections;
  server::Server server(io_threads.contexts(), std::move(options), routes->handler);
  std::unique_ptr<server::Server> metrics_server;
  if (metrics.registry) {
    metrics_server = NewMetricsServer(*cfg, *metrics.registry, io_threads.contexts(), logger);
  }
  const std::string store_url = store::DicomWebBase(cfg->google);
  const std::string origins = JoinOrigins(cfg->allowed_origins);

  // The serving task: opens the listening sockets and names the port bound (the kernel's choice
  // for port 0; the configured one when the socket could not be opened), and only then starts
  // the I/O threads, so no request is served before that record.
  std::thread serving([&] {
    const Status listened = server.Listen();
    // The metrics listener opens before the record too, so that it can be scraped once the
    // record is out.
    const Status scrape_listened =
        listened.ok() && metrics_server ? metrics_server->Listen() : Status{};
    logger.Info(
        texts::kLogStartingServer,
        {log::Int("port", listened.ok() ? server.port() : cfg->server.port),
         log::Text(texts::kKeyVersion, RELAY_VERSION), log::Text(texts::kKeyStoreUrl, store_url),
         log::Text(texts::kKeyCredentialKind, routes->credential.kind),
         log::Text(texts::kKeyAllowedOrigins, origins)});
    if (!listened.ok()) logger.Fatal(texts::kLogServerFailed, {log::Err(listened.error())});
    if (!scrape_listened.ok()) {
      logger.Fatal(texts::kLogServerFailed, {log::Err(scrape_listened.error())});
    }
    io_threads.Start();
  });

  WaitForSignal();
  serving.join();  // opening the socket takes moments; the accept loop runs on the I/O threads
  // Not ready from here on; the metrics stay served until the requests in flight are done.
  routes->readiness->BeginDrain();
  logger.Info(texts::kLogShuttingDown);
  if (Status stopped = server.Shutdown(kShutdownDeadline); !stopped.ok()) {
    logger.Fatal(texts::kLogServerFailed, {log::Err(stopped.error())});
  }
  // A scrape in progress has moments to finish; the listener closes either way.
  if (metrics_server) (void)metrics_server->Shutdown(kMetricsShutdownDeadline);
  logger.Info(texts::kLogServerExiting);
  io_threads.Stop();
  (void)logger.Flush();
  return 0;
}

}  // namespace relay::app
