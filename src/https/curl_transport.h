#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "https/proxy_config.h"
#include "https/transport.h"
#include "https/trust_store.h"

namespace relay::https {

class CurlEngine;

struct TransportOptions {
  // PEM file of roots trusted besides the system's; empty for the system's alone.
  std::string ca_file;
  std::string user_agent = "dicomweb-relay/" RELAY_VERSION;
};

// The Transport on libcurl: HTTP/2 by ALPN (HTTP/1.1 otherwise), one pool of connections for the
// process, proxies from the environment, redirects followed here rather than by curl.
//
// The pool is split into one curl engine (multi handle, strand, connection cache) per I/O thread
// that makes calls, made on the thread's first call, so that upstream work is spread over the
// threads instead of queuing on one strand; a busy process holds about one connection to the
// store per I/O thread.
class CurlTransport final : public Transport {
 public:
  // Throws std::runtime_error when `options.ca_file` cannot be loaded. Must be destroyed while no
  // thread runs `io`'s handlers.
  CurlTransport(asio::io_context& io, TransportOptions options);
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  asio::awaitable<Outcome> Do(Request request, asio::cancellation_slot cancel = {}) override;

 private:
  // Read from the environment at the first request.
  const ProxyConfig& Proxies();
  // The engine for the next call.
  std::shared_ptr<CurlEngine> Engine();

  asio::io_context& io_;
  std::string user_agent_;
  TrustStore trust_;
  std::mutex engines_mu_;
  std::vector<std::thread::id> engine_threads_;  // the threads that have made calls
  std::vector<std::shared_ptr<CurlEngine>> engines_;
  size_t next_engine_ = 0;
  std::once_flag proxies_read_;
  std::optional<ProxyConfig> proxies_;
};

}  // namespace relay::https
