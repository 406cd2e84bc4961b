#include "server/protocol_select.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "server/admission.h"
#include "server/byte_stream.h"
#include "server/connection.h"
#include "server/h2_session.h"
#include "server/link.h"
#include "server/remote_address.h"
#include "server/server_core.h"
#include "server/tls_context.h"

namespace relay::server {
namespace {

using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// A TLS handshake never legitimately takes long, even where requests have no read time-out.
constexpr auto kHandshakeLimit = std::chrono::seconds(30);

// A connection between its accept and the protocol it speaks.
class Opening final : public Link, public Evictable, public std::enable_shared_from_this<Opening> {
 public:
  Opening(std::shared_ptr<ServerCore> core, tcp::socket socket)
      : core_(std::move(core)),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        accepted_at_(Clock::now()) {}

  static void Start(const std::shared_ptr<Opening>& self) {
    auto executor = self->socket_.get_executor();
    asio::co_spawn(executor, Run(self), asio::detached);
  }

  void CloseIfIdle(Clock::duration new_grace) override {
    asio::post(timer_.get_executor(), [self = shared_from_this(), new_grace] {
      if (self->done_ || !self->received_.empty()) return;
      if (Clock::now() - self->accepted_at_ < new_grace) return;
      // Bytes on their way up from the socket begin a request, even if not read yet.
      error_code ec;
      if (self->socket_.is_open() && self->socket_.available(ec) != 0) return;
      self->Close();
    });
  }
  void ForceClose() override {
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }
  std::string_view protocol() const override { return protocols::kPending; }

  // Evictable: an opening has received no request yet, so both close it.
  void EvictIdle() override { ForceClose(); }
  void EvictHeader() override { ForceClose(); }

  // Takes a place among the process's connections; false when the client holds its share.
  bool Admit(const std::string& client) {
    ticket_ = core_->admission.Admit(client, weak_from_this());
    return static_cast<bool>(ticket_);
  }

 private:
  static asio::awaitable<void> Run(std::shared_ptr<Opening> self) {
    co_await self->Open();
    self->done_ = true;
    self->timer_.cancel();
    self->core_->Unregister(self.get());
  }

  asio::awaitable<void> Open() {
    const Clock::duration read_timeout = core_->read_timeout;
    const std::shared_ptr<const TlsContextHolder>& tls = core_->options.tls;
    std::shared_ptr<asio::ssl::context> context = tls ? tls->Current() : nullptr;
    if (tls && !context) co_return;
    if (context) {
      Clock::duration limit = read_timeout > Clock::duration::zero()
                                  ? std::min<Clock::duration>(read_timeout, kHandshakeLimit)
                                  : kHandshakeLimit;
      Arm(accepted_at_ + limit);
      ByteStream::Tls stream(std::move(socket_), *context);
      tls_socket_ = &stream.next_layer();
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
      tls_socket_ = nullptr;
      if (ec || closed_ || fired_) co_return;
      const bool h2 = NegotiatedProtocol(stream.native_handle()) == "h2";
      ByteStream bytes(std::move(stream), std::move(context));
      timer_.cancel();
      if (h2) {
        Hand(std::make_shared<Http2Session>(core_, std::move(bytes), std::string_view{}));
      } else {
        Hand(std::make_shared<Connection>(core_, std::move(bytes), std::string_view{}));
      }
      co_return;
    }
    // Cleartext: the first bytes tell the HTTP/2 preface from an HTTP/1.1 request.
    if (read_timeout > Clock::duration::zero()) Arm(accepted_at_ + read_timeout);
    std::array<char, 4096> chunk{};
    for (;;) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), kTuple);
      if (ec || closed_ || fired_) co_return;
      received_.append(chunk.data(), n);
      const size_t compared = std::min(received_.size(), kPreface.size());
      if (std::string_view(received_).substr(0, compared) != kPreface.substr(0, compared)) break;
      if (received_.size() >= kPreface.size()) {
        timer_.cancel();
        Hand(std::make_shared<Http2Session>(core_, ByteStream(std::move(socket_)), received_));
        co_return;
      }
    }
    timer_.cancel();
    Hand(std::make_shared<Connection>(core_, ByteStream(std::move(socket_)), received_));
  }

  template <typename Successor>
  void Hand(std::shared_ptr<Successor> successor) {
    if (closed_) return;
    successor->AdoptTicket(std::move(ticket_));
    if (!core_->Register(successor)) return;
    Successor::Start(std::move(successor));
  }

  void Arm(Clock::time_point at) {
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec || self->done_) return;
      self->fired_ = true;
      self->Close();
    });
  }

  void Close() {
    if (closed_ || done_) return;
    closed_ = true;
    error_code ignored;
    // Before the handshake moved it, the socket is ours; afterwards the stream's socket is the
    // one that the pending operation uses, and cancelling it ends that operation.
    if (socket_.is_open()) {
      socket_.cancel(ignored);
      socket_.close(ignored);
    } else if (tls_socket_ != nullptr) {
      tls_socket_->cancel(ignored);
      tls_socket_->close(ignored);
    }
  }

  std::shared_ptr<ServerCore> core_;
  tcp::socket socket_;
  tcp::socket* tls_socket_ = nullptr;  // the socket inside the TLS stream while it handshakes
  asio::steady_timer timer_;
  Clock::time_point accepted_at_;
  std::string received_;
  Admission::Ticket ticket_;  // handed to the successor
  bool closed_ = false;
  bool fired_ = false;
  bool done_ = false;
};

}  // namespace

void StartAccepted(const std::shared_ptr<ServerCore>& core, tcp::socket socket) {
  if (!core->options.tls && !core->options.http2) {
    // HTTP/1.1 alone: nothing to choose.
    auto connection = std::make_shared<Connection>(core, std::move(socket));
    // Refused for its client's count: closed at once, as the connection goes.
    if (!connection->Admit()) return;
    if (core->Register(connection)) Connection::Start(std::move(connection));
    return;
  }
  error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  // As a connection names its client: the peer's address without the port.
  const std::string client = ec ? std::string() : ClientOf(FormatRemoteAddress(peer));
  auto opening = std::make_shared<Opening>(core, std::move(socket));
  // Counted from the accept on, so that connections still opening count against the bounds.
  if (!opening->Admit(client)) return;
  if (core->Register(opening)) Opening::Start(opening);
}

}  // namespace relay::server
