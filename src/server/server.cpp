#include "server/server.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <thread>
#include <utility>

#include "http/limits.h"
#include "logger/plain_stderr.h"
#include "server/connection.h"
#include "server/listener.h"
#include "server/overload_watch.h"
#include "server/protocol_select.h"
#include "server/server_core.h"
#include "server/texts.h"

namespace relay::server {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A connection that has sent nothing at all this long after its accept counts as idle when
// shutting down (one that has sent a request's first bytes is busy).
constexpr auto kNewConnectionGrace = 5s;
// At most this many connections waiting in the listening socket's queue are taken at a graceful
// stop (the kernel's own queue is at most SOMAXCONN, 4096 on Linux).
constexpr int kBacklogTakeLimit = 4096;

Clock::duration Seconds(int64_t seconds) {
  if (seconds <= 0) return Clock::duration::zero();
  // Far beyond any sensible setting, and safe from overflow when added to now().
  constexpr int64_t kCap = int64_t{100} * 365 * 24 * 3600;
  return std::chrono::seconds(std::min(seconds, kCap));
}

Clock::duration IdleTimeout(const ServerOptions& options) {
  if (options.idle_timeout_seconds == 0) return Seconds(options.read_timeout_seconds);
  return Seconds(options.idle_timeout_seconds);
}

// Accept failures that stop the loop: the listening socket itself is unusable. Everything
// else (descriptor limits, memory, peers resetting early) passes and is retried.
bool Fatal(const boost::system::error_code& ec) {
  return ec == asio::error::bad_descriptor || ec == asio::error::not_socket ||
         ec == asio::error::invalid_argument || ec == asio::error::operation_not_supported;
}

std::string FormatDelay(std::chrono::milliseconds delay) {
  if (delay >= 1s && delay % 1s == 0ms) return std::to_string(delay / 1s) + "s";
  return std::to_string(delay.count()) + "ms";
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<ServerCore> core) {
  std::chrono::milliseconds delay{0};
  asio::steady_timer pause(core->accept_strand);
  for (;;) {
    if (!core->acceptor || !core->acceptor->is_open()) co_return;
    co_await AwaitRoom(core);
    if (!core->acceptor->is_open()) co_return;
    auto [ec, socket] =
        co_await core->acceptor->async_accept(asio::make_strand(core->NextContext()), kTuple);
    if (!ec) {
      delay = 0ms;
      StartAccepted(core, tcp::socket(std::move(socket)));
      continue;
    }
    if (ec == asio::error::operation_aborted || !core->acceptor->is_open()) co_return;
    if (ec == asio::error::connection_aborted) continue;  // the peer left before we took it
    boost::system::error_code ignored;
    std::string where = "accept tcp ";
    tcp::endpoint local = core->acceptor->local_endpoint(ignored);
    where.append(local.address().is_v6() ? "[" + local.address().to_string() + "]"
                                         : local.address().to_string());
    where.append(":").append(std::to_string(local.port())).append(": accept4: ");
    where.append(SystemErrorText(ec));
    if (Fatal(ec)) {
      Error error(where);
      if (core->options.on_serve_failure) {
        core->options.on_serve_failure(error);
      } else {
        log::WritePlainStderr(std::string(texts::kLogAcceptError) + where);
      }
      co_return;
    }
    delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
    log::WritePlainStderr(std::string(texts::kLogAcceptError) + where +
                          std::string(texts::kLogRetryingIn) + FormatDelay(delay));
    pause.expires_after(delay);
    co_await pause.async_wait(kTuple);
  }
}

void CloseAcceptor(ServerCore& core) {
  if (!core.acceptor) return;
  boost::system::error_code ignored;
  core.acceptor->close(ignored);
}

// Takes the connections the kernel has already completed but the accept loop has not taken yet,
// so that closing the listening socket for a graceful stop does not reset them: they are served
// as new connections, with their grace period. Bounded like the accept loop by
// server.max_connections; on the accept strand, and never waits.
void TakeBacklog(const std::shared_ptr<ServerCore>& core) {
  if (!core->acceptor || !core->acceptor->is_open()) return;
  boost::system::error_code ec;
  core->acceptor->non_blocking(true, ec);
  if (ec) return;
  for (int taken = 0; taken < kBacklogTakeLimit && core->admission.MakeRoom(); ++taken) {
    tcp::socket socket(asio::make_strand(core->NextContext()));
    core->acceptor->accept(socket, ec);
    if (ec == asio::error::connection_aborted) continue;
    if (ec) return;  // would_block: none left; anything else: the stop goes on without them
    StartAccepted(core, std::move(socket));
  }
}

}  // namespace

ServerCore::ServerCore(std::vector<asio::io_context*> io_contexts, ServerOptions server_options,
                       Handler root)
    : contexts(std::move(io_contexts)),
      options(std::move(server_options)),
      handler(std::move(root)),
      read_timeout(Seconds(options.read_timeout_seconds)),
      write_timeout(Seconds(options.write_timeout_seconds)),
      idle_timeout(IdleTimeout(options)),
      body_limit(options.max_request_body_bytes == 0 ? http::kDefaultMaxBodyBytes
                                                     : options.max_request_body_bytes),
      stream_threshold(options.stream_request_threshold_bytes),
      header_limit(options.max_header_bytes == 0 ? kDefaultHeaderLimit : options.max_header_bytes),
      admission(Admission::Limits{.max_connections = options.max_connections,
                                  .max_connections_per_client = options.max_connections_per_client,
                                  .header_memory_bytes = options.header_memory_bytes}),
      memory(options.memory_limit_bytes),
      accept_strand(asio::make_strand(*contexts.at(0))) {}

asio::io_context& ServerCore::NextContext() {
  return *contexts[next_context.fetch_add(1, std::memory_order_relaxed) % contexts.size()];
}

metrics::Gauge* ServerCore::GaugeFor(std::string_view protocol) const {
  if (protocol == protocols::kHttp2) return options.open_connections.http2;
  if (protocol == protocols::kPending) return options.open_connections.pending;
  return options.open_connections.http1;
}

bool ServerCore::Register(const std::shared_ptr<Link>& connection) {
  metrics::Gauge* gauge = GaugeFor(connection->protocol());
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  connections_.emplace(connection.get(), Registered{connection, gauge});
  if (gauge != nullptr) gauge->Increment();
  return true;
}

void ServerCore::Unregister(Link* connection) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(connection);
  if (it == connections_.end()) return;
  if (it->second.gauge != nullptr) it->second.gauge->Decrement();
  connections_.erase(it);
}

std::vector<std::shared_ptr<Link>> ServerCore::Snapshot() {
  std::vector<std::shared_ptr<Link>> out;
  std::lock_guard lock(mu_);
  out.reserve(connections_.size());
  for (auto& [key, registered] : connections_) {
    if (auto strong = registered.link.lock()) out.push_back(std::move(strong));
  }
  return out;
}

std::vector<std::shared_ptr<Link>> ServerCore::StopAndSnapshot() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  return Snapshot();
}

Server::Server(asio::io_context& io, ServerOptions options, Handler root)
    : Server(std::vector<asio::io_context*>{&io}, std::move(options), std::move(root)) {}

Server::Server(std::vector<asio::io_context*> contexts, ServerOptions options, Handler root)
    : core_(
          std::make_shared<ServerCore>(std::move(contexts), std::move(options), std::move(root))) {}

// Only std::bad_alloc can escape (the snapshot and the posted handler allocate), and it ends the
// process either way.
Server::~Server() {  // NOLINT(bugprone-exception-escape)
  core_->shutting_down = true;
  for (auto& connection : core_->StopAndSnapshot()) connection->ForceClose();
  asio::post(core_->accept_strand, [core = core_] { CloseAcceptor(*core); });
}

Status Server::Listen() {
  if (core_->acceptor)
    return Error(std::string(texts::kListenPrefix) + core_->options.address +
                 std::string(texts::kAlreadyListening));
  Result<tcp::acceptor> acceptor = OpenListener(core_->accept_strand, core_->options.address);
  if (!acceptor) return acceptor.error();
  boost::system::error_code ec;
  core_->port = acceptor->local_endpoint(ec).port();
  // The accept loop is not running yet, so nothing else touches the acceptor here.
  core_->acceptor.emplace(std::move(*acceptor));
  asio::co_spawn(core_->accept_strand, AcceptLoop(core_), asio::detached);
  if (NeedsOverloadWatch(*core_)) {
    asio::co_spawn(core_->accept_strand, WatchOverload(core_), asio::detached);
  }
  return {};
}

uint16_t Server::port() const { return core_->port; }

const Admission& Server::admission() const { return core_->admission; }

Status Server::Shutdown(std::chrono::nanoseconds deadline) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point end =
      deadline > std::chrono::hours(24 * 365) ? Clock::time_point::max() : start + deadline;
  core_->shutting_down = true;

  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> acceptor_closed = closed->get_future();
  asio::post(core_->accept_strand, [core = core_, closed] {
    TakeBacklog(core);
    CloseAcceptor(*core);
    closed->set_value();
  });
  const Error exceeded{std::string(texts::kDeadlineExceeded)};
  if (end == Clock::time_point::max()) {
    acceptor_closed.wait();
  } else if (acceptor_closed.wait_until(end) != std::future_status::ready) {
    return exceeded;
  }

  // Idle connections are closed again on every round: busy ones turn idle (and close by
  // themselves) as their replies go out, new ones age past their grace period.
  auto interval = 1ms;
  for (;;) {
    std::vector<std::shared_ptr<Link>> open = core_->Snapshot();
    if (open.empty()) return {};
    for (auto& connection : open) connection->CloseIfIdle(kNewConnectionGrace);
    open.clear();
    Clock::time_point now = Clock::now();
    if (now >= end) return exceeded;
    std::this_thread::sleep_for(std::min<Clock::duration>(interval, end - now));
    interval = std::min<std::chrono::milliseconds>(interval * 2, 500ms);
  }
}

}  // namespace relay::server
