#include "app/lifecycle.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/routes.h"
#include "app/allocator.h"
#include "app/config_warnings.h"
#include "app/io_threads.h"
#include "app/overload_series.h"
#include "app/metrics_listener.h"
#include "app/texts.h"
#include "config/config.h"
#include "http/limits.h"
#include "logger/logger.h"
#include "logger/plain_stderr.h"
#include "server/server.h"
#include "server/tls_context.h"
#include "server/texts.h"
#include "store/client.h"
#include "upstream/curl_transport.h"

namespace relay::app {
namespace {

// Far beyond any real drain; keeps the conversion to nanoseconds from overflowing.
constexpr int64_t kMaxShutdownSeconds = int64_t{1} << 32;
constexpr std::chrono::seconds kMetricsShutdownDeadline{1};

std::chrono::seconds ShutdownDeadline(int64_t configured) {
  return std::chrono::seconds(std::clamp<int64_t>(configured, 1, kMaxShutdownSeconds));
}

// "host:port" for the listener: an IPv6 address in brackets; no host: every address.
std::string ListenAddress(const std::string& host, int64_t port) {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return out.append(":").append(std::to_string(port));
}

// The memory unfinished request headers may hold together when the configuration sets none.
constexpr uint64_t kDefaultHeaderMemoryBytes = uint64_t{256} << 20;

uint64_t Positive(int64_t configured) {
  return configured > 0 ? static_cast<uint64_t>(configured) : 0;
}

server::ServerOptions ServerOptionsFrom(const config::Config& cfg, const log::Logger& logger,
                                        MemoryReleaser& releaser) {
  server::ServerOptions o;
  o.address = ListenAddress(cfg.server.address, cfg.server.port);
  o.read_timeout_seconds = cfg.server.read_timeout_seconds;
  o.write_timeout_seconds = cfg.server.write_timeout_seconds;
  o.idle_timeout_seconds = cfg.server.idle_timeout_seconds;
  o.max_request_body_bytes = http::BodyBound(cfg.server.max_request_body_bytes);
  o.stream_request_threshold_bytes = http::StreamThreshold(cfg.server.stream_threshold_bytes);
  o.http2 = cfg.server.http2;
  o.max_connections = cfg.server.max_connections > 0
                          ? static_cast<size_t>(cfg.server.max_connections)
                          : server::DefaultMaxConnections();
  o.max_connections_per_client = Positive(cfg.server.max_connections_per_client);
  o.max_header_bytes = Positive(cfg.server.max_header_bytes);
  o.header_memory_bytes = cfg.server.header_memory_bytes > 0
                              ? static_cast<uint64_t>(cfg.server.header_memory_bytes)
                              : kDefaultHeaderMemoryBytes;
  o.memory_limit_bytes = Positive(cfg.server.memory_limit_bytes);
  o.memory_exempt_path = std::string(texts::kHealthPath);
  o.on_memory_pressure = [&logger, limit = o.memory_limit_bytes](bool on, uint64_t resident) {
    const auto rss = static_cast<int64_t>(resident);
    const auto bound = static_cast<int64_t>(limit);
    if (on) {
      logger.Warn(server::texts::kLogMemoryPressure, {log::Int(texts::kKeyResidentBytes, rss),
                                                      log::Int(texts::kKeyLimitBytes, bound)});
    } else {
      logger.Info(server::texts::kLogMemoryPressureOver, {log::Int(texts::kKeyResidentBytes, rss),
                                                          log::Int(texts::kKeyLimitBytes, bound)});
    }
  };
  o.release_memory = [&releaser] { releaser.ReleaseIfWorthIt(); };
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
// stay pending and are never read: they no longer end the process. With `on_hangup`, SIGHUP
// (blocked by the caller) calls it and the wait goes on.
int WaitForSignal(const std::function<void()>& on_hangup = {}) {
  sigset_t set = StopSignals();
  if (on_hangup) sigaddset(&set, SIGHUP);
  for (;;) {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    if (sig != SIGHUP) return sig;
    on_hangup();
  }
}

// Blocks SIGHUP in the calling thread and in every thread it starts afterwards.
void BlockHangup() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The certificate and key of the port, read now; null when the port speaks cleartext.
std::shared_ptr<server::TlsContextHolder> LoadTls(const config::Config& cfg,
                                                  const log::Logger& logger) {
  if (cfg.server.tls_cert_file.empty()) return nullptr;
  auto tls = std::make_shared<server::TlsContextHolder>(cfg.server.tls_cert_file,
                                                        cfg.server.tls_key_file, cfg.server.http2);
  if (Status loaded = tls->Reload(); !loaded.ok()) {
    logger.Fatal(texts::kLogTlsFailed, {log::Err(loaded.error())});
  }
  return tls;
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

  // Before any thread starts: SIGHUP waits for the wait below instead of ending the process.
  std::shared_ptr<server::TlsContextHolder> tls = LoadTls(*cfg, logger);
  if (tls) BlockHangup();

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
  auto routes = api::SetupRouter(*cfg, logger, *transport,
                                 io_threads.contexts().front()->get_executor(),
                                 metrics.registry.get());

  MemoryReleaser releaser(io_threads.contexts());  // before the server, whose watch calls it
  server::ServerOptions server_options = ServerOptionsFrom(*cfg, logger, releaser);
  server_options.tls = tls;
  server_options.open_connections = metrics.open_connections;
  server::Server server(io_threads.contexts(), std::move(server_options), routes->handler);
  std::unique_ptr<server::Server> metrics_server;
  if (metrics.registry) {
    AddOverloadSeries(*metrics.registry, server.admission());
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

  std::function<void()> reload_tls;
  if (tls) {
    reload_tls = [&tls, &logger] {
      if (Status reloaded = tls->Reload(); !reloaded.ok()) {
        logger.Warn(texts::kLogTlsReloadFailed, {log::Err(reloaded.error())});
      } else {
        logger.Info(texts::kLogTlsReloaded);
      }
    };
  }
  WaitForSignal(reload_tls);
  serving.join();  // opening the socket takes moments; the accept loop runs on the I/O threads
  // Not ready from here on; the metrics stay served until the requests in flight are done.
  routes->readiness->BeginDrain();
  logger.Info(texts::kLogShuttingDown);
  if (Status stopped = server.Shutdown(ShutdownDeadline(cfg->server.shutdown_timeout_seconds));
      !stopped.ok()) {
    logger.Fatal(texts::kLogServerFailed, {log::Err(stopped.error())});
  }
  // A scrape in progress has moments to finish; the listener closes either way.
  if (metrics_server) (void)metrics_server->Shutdown(kMetricsShutdownDeadline);
  logger.Info(texts::kLogServerExiting);
  routes->StopBackground();
  io_threads.Stop();
  (void)logger.Flush();
  return 0;
}

}  // namespace relay::app
