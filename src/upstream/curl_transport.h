#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "upstream/call_placement.h"
#include "upstream/proxy_config.h"
#include "upstream/transport.h"
#include "upstream/trust_store.h"

namespace relay::upstream {

class CurlEngine;
class H2Pool;

struct TransportOptions {
  // PEM file of roots trusted besides the system's; empty for the system's alone.
  std::string ca_file;
  std::string user_agent = "dicomweb-relay/" RELAY_VERSION;
  // False sends every call through libcurl, also to HTTP/2 servers (for comparisons).
  bool own_http2_client = true;
};

// The process's HTTPS client: proxies from the environment, redirects followed here, one pool of
// connections per io_context. Hops to an https server without a proxy go over our own HTTP/2
// client (H2Pool, H2Connection: libcurl's costs about twice the CPU per call) when the server
// chooses HTTP/2 by ALPN; every other hop goes through libcurl (HTTP/1.1, proxies, plain http).
//
// Each io_context has its own HTTP/2 pool and curl engine (multi handle, strand, connection
// cache). A call runs on those of the io_context its caller runs on, so with one io_context per
// I/O thread an upstream call never leaves its connection's thread, and a busy process holds one
// connection to the store per thread. A call marked `spread` may run on the least busy other
// io_context's HTTP/2 pool instead (CallPlacement), still one connection to the store per
// io_context; its hops through libcurl stay on the caller's engine.
class CurlTransport final : public Transport {
 public:
  // `contexts`: where calls come from; must not be empty. Calls from any other execution context
  // use the first one's engine. Throws std::runtime_error when `options.ca_file` cannot be
  // loaded. Must be destroyed while no thread runs the contexts' handlers.
  CurlTransport(const std::vector<asio::io_context*>& contexts, TransportOptions options);
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  asio::awaitable<CallResult> Do(Request request, asio::cancellation_slot cancel = {}) override;

 private:
  // Read from the environment at the first request.
  const ProxyConfig& Proxies();
  // The place of a call from `caller`: its own context, or for a spread call maybe another.
  CallPlacement::Ticket PlaceCall(const asio::execution_context& caller, bool spread);

  std::string user_agent_;
  bool own_http2_client_;
  TrustStore trust_;
  // Fixed at construction: looked up without a lock.
  std::vector<std::pair<const asio::execution_context*, std::shared_ptr<CurlEngine>>> engines_;
  std::vector<std::pair<const asio::execution_context*, std::unique_ptr<H2Pool>>> pools_;
  CallPlacement placement_;  // by index into engines_ and pools_
  std::once_flag proxies_read_;
  std::optional<ProxyConfig> proxies_;
};

}  // namespace relay::upstream
