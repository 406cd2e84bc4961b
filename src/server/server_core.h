#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/asio.h"
#include "server/admission.h"
#include "server/handler.h"
#include "server/link.h"
#include "server/memory_guard.h"
#include "server/server.h"

namespace relay::server {

class Link;

// What the server and its connections share. Connections hold it, so that it outlives the
// Server object if connections are still winding down.
struct ServerCore {
  using Clock = std::chrono::steady_clock;

  ServerCore(std::vector<asio::io_context*> contexts, ServerOptions options, Handler root);

  // Accepted connections are spread over these in turn; the acceptor lives on the first.
  const std::vector<asio::io_context*> contexts;
  std::atomic<size_t> next_context{0};
  asio::io_context& NextContext();
  const ServerOptions options;
  // The chain's entry; stays put for as long as any request runs.
  const Handler handler;

  // Zero means no limit.
  const Clock::duration read_timeout;
  const Clock::duration write_timeout;
  const Clock::duration idle_timeout;
  const uint64_t body_limit;
  const uint64_t stream_threshold;  // 0: bodies are never streamed
  const size_t header_limit;        // one request header

  // The process-wide bounds every connection reports to.
  Admission admission;
  MemoryGuard memory;

  // Set once a graceful stop began: replies close their connection.
  std::atomic<bool> shutting_down{false};

  // The acceptor is touched only on this strand.
  asio::strand<asio::io_context::executor_type> accept_strand;
  std::optional<asio::ip::tcp::acceptor> acceptor;
  std::atomic<uint16_t> port{0};
  // Wakes the accept loop when it waits for room under max_connections; on the accept strand.
  asio::steady_timer room_timer{accept_strand};

  // Returns false (and does not register) once the server is being destroyed.
  bool Register(const std::shared_ptr<Link>& connection);
  void Unregister(Link* connection);
  std::vector<std::shared_ptr<Link>> Snapshot();
  // Stops registering connections and returns those still open.
  std::vector<std::shared_ptr<Link>> StopAndSnapshot();

 private:
  std::mutex mu_;
  struct Registered {
    std::weak_ptr<Link> link;
    metrics::Gauge* gauge;  // the open-connections gauge of its protocol; may be null
  };
  metrics::Gauge* GaugeFor(std::string_view protocol) const;

  std::unordered_map<Link*, Registered> connections_;
  bool stopped_ = false;
};

}  // namespace relay::server
