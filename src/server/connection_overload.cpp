// The parts of a connection that answer to the process-wide bounds (admission.h) and the
// viewer's half-close.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>

#include "server/connection.h"
#include "server/server_core.h"
#include "server/texts.h"

// GCC 12 mistakes Asio's coroutine-frame allocator pair for a mismatch (see connection.cpp).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace relay::server {
namespace {

using boost::system::error_code;

// How soon a half-closed viewer is looked at again, at first and at most.
constexpr std::chrono::milliseconds kHalfCloseFirstCheck{10};
constexpr std::chrono::milliseconds kHalfCloseMaxCheck{200};

// Whether the peer answered our last bytes with a reset: the kernel's connection state has
// gone from CLOSE-WAIT to closed.
bool PeerReset(int fd) {
  ::tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return true;
  return info.tcpi_state == TCP_CLOSE;
}

}  // namespace

bool Connection::Admit() {
  ticket_ = core_->admission.Admit(client_, weak_from_this());
  return static_cast<bool>(ticket_);
}

void Connection::AdoptTicket(Admission::Ticket ticket) {
  ticket_ = std::move(ticket);
  ticket_.Rebind(weak_from_this());
}

void Connection::EvictIdle() { CloseIfIdle(Clock::duration::zero()); }

void Connection::EvictHeader() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->closed_ || !self->reading_head_ || self->header_evicted_) return;
    self->header_evicted_ = true;
    // The pending read ends; ReadHead answers.
    error_code ignored;
    self->socket_.cancel(ignored);
  });
}

asio::awaitable<bool> Connection::RefuseForBudget() {
  // The memory goes back before the reply is written and the rest drained.
  buffer_.clear();
  buffer_.shrink_to_fit();
  if (core_->memory.under_pressure()) co_return co_await Refuse(503, texts::kRetryAfterLine);
  co_return co_await Refuse(431);
}

bool Connection::OnHalfClose() {
  Exchange& exchange = *exchange_;
  half_closed_ = true;
  // An HTTP/1.0 viewer may not be sent an interim reply: its reply goes out whether it waits
  // for it or not.
  if (exchange.request.version != 11) return true;
  // Over TLS the probe's bytes would break the record stream: the reply simply goes out.
  if (stream_.tls()) return true;
  // With the reply's head out, the next write of the stream finds a departed viewer.
  if (streamed_ == exchange.generation) return false;
  // A viewer that only shut its sending side and one that closed the connection both sent an
  // end of stream; only bytes sent to it tell them apart: a closed socket answers with a reset.
  // An interim "100 Continue" is such bytes, and any HTTP/1.1 client reads past it.
  const std::string_view probe = texts::kContinue;
  const ssize_t sent =
      ::send(socket_.native_handle(), probe.data(), probe.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent != static_cast<ssize_t>(probe.size())) {
    // A part went out: no reply could be read after it. Nothing went out: a departure too.
    if (sent > 0) CloseSocket();
    return false;
  }
  exchange.watching = true;
  CheckHalfClosed(exchange.generation, kHalfCloseFirstCheck);
  return true;
}

void Connection::CheckHalfClosed(uint64_t generation, std::chrono::milliseconds next) {
  half_close_check_.expires_after(next);
  half_close_check_.async_wait([self = shared_from_this(), generation, next](const error_code& ec) {
    if (ec || self->closed_ || !self->exchange_ || self->exchange_->generation != generation ||
        !self->exchange_->watching || !self->exchange_->handler_running) {
      return;
    }
    if (PeerReset(self->socket_.native_handle())) {
      self->exchange_->watching = false;
      self->EmitCancel();
      return;
    }
    self->CheckHalfClosed(generation, std::min(next * 2, kHalfCloseMaxCheck));
  });
}

}  // namespace relay::server
