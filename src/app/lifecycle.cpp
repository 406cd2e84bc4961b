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
  auto routes = api::SetupRouter(*cfg, logger, *transport);

  server::Server server(io_threads.contexts(), ServerOptionsFrom(*cfg, logger), routes->handler);
  const std::string store_url = store::DicomWebBase(cfg->google);
  const std::string origins = JoinOrigins(cfg->allowed_origins);

  // The serving task: opens the listening socket and names the port bound (the kernel's choice
  // for port 0; the configured one when the socket could not be opened), and only then starts
  // the I/O threads, so no request is served before that record.
  std::thread serving([&] {
    const Status listened = server.Listen();
    logger.Info(
        texts::kLogStartingServer,
        {log::Int("port", listened.ok() ? server.port() : cfg->server.port),
         log::Text(texts::kKeyVersion, RELAY_VERSION), log::Text(texts::kKeyStoreUrl, store_url),
         log::Text(texts::kKeyCredentialKind, routes->credential.kind),
         log::Text(texts::kKeyAllowedOrigins, origins)});
    if (!listened.ok()) logger.Fatal(texts::kLogServerFailed, {log::Err(listened.error())});
    routes->StartBackground(io_threads.contexts().front()->get_executor());
    io_threads.Start();
  });

  WaitForSignal();
  serving.join();  // opening the socket takes moments; the accept loop runs on the I/O threads
  logger.Info(texts::kLogShuttingDown);
  if (Status stopped = server.Shutdown(kShutdownDeadline); !stopped.ok()) {
    logger.Fatal(texts::kLogServerFailed, {log::Err(stopped.error())});
  }
  logger.Info(texts::kLogServerExiting);
  io_threads.Stop();
  (void)logger.Flush();
  return 0;
}

}  // namespace relay::app
