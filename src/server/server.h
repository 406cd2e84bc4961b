#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/asio.h"
#include "common/error.h"
#include "metrics/counter.h"
#include "server/admission.h"
#include "server/handler.h"

namespace relay::server {

struct ServerCore;
class TlsContextHolder;  // server/tls_context.h

struct ServerOptions {
  // ":" + port listens on every local address (IPv4 and IPv6); "ip:port" on one address.
  std::string address = ":0";
  // Whole seconds; a value of zero or less means no limit. An idle time-out of zero means
  // "use the read time-out"; a negative one means none.
  int64_t read_timeout_seconds = 0;   // one whole request, header and body, from its start
  int64_t write_timeout_seconds = 0;  // from the end of the request header to the reply sent
  int64_t idle_timeout_seconds = 0;   // a kept-alive connection waiting for its next request
  // Bound on a request body read whole (Request::body_limit); 0 means 1 GiB.
  uint64_t max_request_body_bytes = 0;
  // A body larger than this (declared, or grown past it when chunked) is handed to a handler
  // that asks with Request::ReadOrStreamBody in pieces instead of whole; 0 holds every body.
  uint64_t stream_request_threshold_bytes = 0;
  // Set: the port speaks TLS (1.2 and 1.3) with the context it holds at each accept.
  std::shared_ptr<const TlsContextHolder> tls;
  // HTTP/2 beside HTTP/1.1: offered by ALPN over TLS, and taken with prior knowledge (a
  // connection that opens with the HTTP/2 preface) on a cleartext port.
  bool http2 = true;
  // Process-wide bounds (see admission.h); 0 means none, unless said otherwise.
  size_t max_connections = 0;  // at the limit: idle ones close, oldest first, then accepting waits
  size_t max_connections_per_client = 0;  // by client address; beyond it, closed at accept
  size_t max_header_bytes = 0;            // one request header; 0: 1 MiB + 4096; past it, 431
  uint64_t header_memory_bytes = 0;       // all unfinished headers; the largest close first
  // Memory-pressure guard: above 90 % of this resident size, requests get 503 with Retry-After
  // and idle connections close; below 80 % service resumes. 0: off.
  uint64_t memory_limit_bytes = 0;
  // A path served under memory pressure too (a health check). Empty: none.
  std::string memory_exempt_path;
  // Called on each change of the memory-pressure state, with the resident size sampled. May be
  // empty: the changes are then written to standard error.
  std::function<void(bool under_pressure, uint64_t resident_bytes)> on_memory_pressure;
  // Called every few seconds from an I/O thread, to give freed memory back to the system. May
  // be empty.
  std::function<void()> release_memory;
  // Called once if the accept loop stops for a reason other than Shutdown (errors worth a
  // retry are retried and only written to standard error). May be empty.
  std::function<void(const Error&)> on_serve_failure;
  // Count the connections open, one gauge per protocol; each may be null. Must outlive the
  // server. `pending` holds those still in the TLS handshake or before their first bytes tell
  // HTTP/1.1 from HTTP/2.
  struct ConnectionGauges {
    metrics::Gauge* http1 = nullptr;
    metrics::Gauge* http2 = nullptr;
    metrics::Gauge* pending = nullptr;
  };
  ConnectionGauges open_connections;
};

// Plain HTTP/1.1 and 1.0 server. Connections are coroutines on the caller's io_contexts, each on
// its own strand; the io_contexts are run by the caller's threads. With one io_context per
// thread, a connection's work (and the upstream calls it makes) stays on one thread.
class Server {
 public:
  Server(asio::io_context& io, ServerOptions options, Handler root);
  // Accepted connections go to `contexts` in turn; the listening socket lives on the first.
  // `contexts` must not be empty.
  Server(std::vector<asio::io_context*> contexts, ServerOptions options, Handler root);
  // Stops accepting and closes every connection still open (in-flight handlers see their
  // request cancelled). Call Shutdown first for a graceful stop.
  ~Server();  // NOLINT(bugprone-exception-escape): only std::bad_alloc, see server.cpp
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket and starts accepting. Returns the listening error, if any.
  Status Listen();
  // The bound port (useful with port 0); 0 before Listen succeeded.
  uint16_t port() const;
  // The connection bounds and their counters (for the metrics).
  const Admission& admission() const;

  // Graceful stop, blocking: takes the connections waiting in the listening socket's queue and
  // closes it, closes idle connections, lets busy ones finish their reply and close, until none
  // is left. A connection is busy from the first byte of a request until its reply is out; a
  // request that began before the stop is read to its end, answered with "Connection: close",
  // and the connection closes. Fails with "context deadline exceeded" when `deadline` passes
  // first; connections still busy are left running. Must not be called from a thread that runs
  // the io_context.
  Status Shutdown(std::chrono::nanoseconds deadline);

 private:
  std::shared_ptr<ServerCore> core_;
};

}  // namespace relay::server
