/*
 * Runs a small HTTP/1.1 server on one background thread, with a coroutine for each connection.
 * Accept hands a new socket to Session::Run, which does the TLS handshake if wanted and lets Serve
 * loop: read a request, record it, ask the responder for a Reply, and let Write send it. Test
 * threads share the request list, the counters and the responder with the server thread under
 * mutex_, and changed_ wakes the waiting methods. A responder runs on the server thread, so one
 * that blocks holds up the other connections too.
 */
#include "support/tls_server.h"

#include <zlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "http/headers.h"
#include "http/status_text.h"

namespace relay::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Ten bytes become a\r\n, the bytes, \r\n, as the size is in hex. Empty data would give 0\r\n\r\n,
// the end of the body, so callers skip it.
std::string ChunkOf(std::string_view data) {
  char size[32];
  snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

bool HasHeader(const HeaderLines& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (http::EqualsIgnoreCase(n, name)) return true;
  }
  return false;
}

// Waits `d`, unless the peer sends something or goes away first (a client that gave up on the
// reply closes its connection); returns false then.
template <typename Stream>
asio::awaitable<bool> Pause(Stream& stream, std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return true;
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto& socket = beast::get_lowest_layer(stream).socket();
  // The first wait to finish cancels the other. as_tuple turns errors into values, so the
  // cancelled wait does not throw; index 0 means the timer came first. A closed connection also
  // makes the socket readable, which is how a departed client shows.
  auto first = co_await (
      timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
      socket.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)));
  co_return first.index() == 0;
}

}  // namespace

std::string_view RecordedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (http::EqualsIgnoreCase(n, name)) return v;
  }
  return {};
}

bool RecordedRequest::Has(std::string_view name) const { return Count(name) > 0; }

size_t RecordedRequest::Count(std::string_view name) const {
  size_t n = 0;
  for (const auto& h : headers) n += http::EqualsIgnoreCase(h.first, name) ? 1 : 0;
  return n;
}

Reply Reply::Text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "text/plain");
  return r;
}

Reply Reply::Redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  r.body = "redirecting";
  return r;
}

Reply& Reply::With(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

std::string GzipCompress(std::string_view data) {
  z_stream s{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  if (deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // Room for the worst case, so that one deflate call with Z_FINISH can take the whole input and
  // reach Z_STREAM_END.
  std::string out(deflateBound(&s, data.size()) + 32, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&s, Z_FINISH);
  out.resize(out.size() - s.avail_out);
  deflateEnd(&s);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

// One accepted connection: reads requests and writes the replies, one at a time.
struct TlsServer::Session {
  template <typename Stream>
  static asio::awaitable<void> Serve(TlsServer& server, Stream& stream, int connection) {
    // Lives across requests, since a read may already have fetched the start of the next one.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(uint64_t{1} << 32);
      parser.header_limit(1 << 20);
      // The header is read alone so that 100 Continue can go out before the body; a client that
      // asked for it may hold the body back until then. When the client closes between requests
      // this read throws, and Run ends the connection.
      co_await bhttp::async_read_header(stream, buffer, parser, asio::use_awaitable);
      if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(kContinue), asio::use_awaitable);
      }
      if (!parser.is_done())
        co_await bhttp::async_read(stream, buffer, parser, asio::use_awaitable);
      const auto& message = parser.get();

      RecordedRequest request;
      request.connection = connection;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      request.body = message.body();
      const bool keep_alive = message.keep_alive();
      // Recorded before the responder and the delay, so a test can wait for a request whose reply
      // is still held back.
      server.Record(request);
      Reply reply = server.Respond(request);

      if (!co_await Pause(stream, reply.delay)) break;
      bool closed = co_await Write(stream, request, reply);
      if (closed || reply.close || !keep_alive) break;
    }
  }

  // Writes one reply; true when the connection was closed on purpose in the middle.
  template <typename Stream>
  static asio::awaitable<bool> Write(Stream& stream, const RecordedRequest& request,
                                     const Reply& reply) {
    std::string body = reply.gzip ? GzipCompress(reply.body) : reply.body;
    // These statuses have no body, so neither Content-Length nor Transfer-Encoding is added for
    // them.
    const bool bodiless = reply.status == 204 || reply.status == 304 || reply.status < 200;
    std::string head =
        "HTTP/1.1 " + std::to_string(reply.status) + " " +
        (reply.reason.empty() ? std::string(http::StatusText(reply.status)) : reply.reason) +
        "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    if (reply.gzip) head += "Content-Encoding: gzip\r\n";
    // A Content-Length among the reply's own headers is sent as given, even if it differs from the
    // body's size.
    if (!bodiless && !HasHeader(reply.headers, "Content-Length")) {
      if (reply.chunked) {
        head += "Transfer-Encoding: chunked\r\n";
      } else if (!reply.no_length) {
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      }
    }
    if (reply.no_length || reply.close) head += "Connection: close\r\n";
    head += "\r\n";
    // Cleared only after the head is built, so a HEAD reply still states the length its body would
    // have.
    if (bodiless || request.method == "HEAD") body.clear();

    // For a 10-byte body, pause_at 4 splits it 4 and 6, and 50 is cut to 10; without pause_at all
    // of it goes first and second is empty.
    size_t split = std::min(reply.pause_at.value_or(body.size()), body.size());
    std::string_view first(body.data(), split);
    std::string_view second(body.data() + split, body.size() - split);
    std::string wire = head;
    if (reply.chunked && !bodiless) {
      if (!first.empty()) wire += ChunkOf(first);
    } else {
      wire.append(first);
    }
    co_await asio::async_write(stream, asio::buffer(wire), asio::use_awaitable);
    if (reply.pause_at) {
      if (reply.close_at_pause) {
        beast::get_lowest_layer(stream).socket().close();
        co_return true;
      }
      if (!co_await Pause(stream, reply.pause)) co_return true;
    }
    wire.clear();
    if (reply.chunked && !bodiless) {
      if (!second.empty()) wire += ChunkOf(second);
      wire += "0\r\n\r\n";
    } else {
      wire.append(second);
    }
    if (!wire.empty()) {
      co_await asio::async_write(stream, asio::buffer(wire), asio::use_awaitable);
    }
    // With no length sent, the close is what marks the end of the body.
    if (reply.no_length) {
      beast::get_lowest_layer(stream).socket().close();
      co_return true;
    }
    co_return false;
  }

  static asio::awaitable<void> Run(TlsServer& server, asio::ip::tcp::socket socket,
                                   int connection) {
    // The destructor lowers the open count however the coroutine ends: by return, by exception or
    // by being destroyed while suspended.
    struct Closed {
      TlsServer& server;
      ~Closed() { server.ConnectionClosed(); }
    } closed{server};
    try {
      if (server.options_.tls) {
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)),
                                                    server.ssl_);
        // A failed handshake throws: the connection then counts as accepted but leaves no recorded
        // request.
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        co_await Serve(server, stream, connection);
        boost::system::error_code ec;
        beast::get_lowest_layer(stream).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      } else {
        beast::tcp_stream stream(std::move(socket));
        co_await Serve(server, stream, connection);
        boost::system::error_code ec;
        stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      }
    } catch (const std::exception&) {
      // The peer went away or sent something unreadable: the connection just ends.
    }
  }
};

TlsServer::TlsServer(const TestCa& ca, TlsServerOptions options)
    : options_(std::move(options)), acceptor_(io_) {
  if (options_.tls) {
    const CertFiles& cert = options_.cert.cert.empty() ? ca.server() : options_.cert;
    ssl_.use_certificate_chain_file(cert.cert);
    ssl_.use_private_key_file(cert.key, asio::ssl::context::pem);
  }
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  // Port 0 lets the kernel choose, so the number is known only after bind.
  port_ = acceptor_.local_endpoint().port();
  // The first accept must be pending before the thread starts, since io_.run() returns at once
  // when there is no work.
  Accept();
  thread_ = std::thread([this] { io_.run(); });
}

TlsServer::~TlsServer() {
  // run() returns after its current handler, and the thread must be joined before the members it
  // uses go. Sessions still suspended are destroyed with io_.
  io_.stop();
  thread_.join();
}

void TlsServer::Accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket socket) {
    if (ec) return;
    int connection = 0;
    {
      // Counted before the session starts, so its end cannot bring open_ below zero.
      std::lock_guard lock(mutex_);
      connection = ++accepted_;
      ++open_;
    }
    changed_.notify_all();
    asio::co_spawn(io_, Session::Run(*this, std::move(socket), connection), asio::detached);
    Accept();
  });
}

std::string TlsServer::Origin(std::string_view host) const {
  return std::string(options_.tls ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(port_);
}

std::string TlsServer::Url(std::string_view path_and_query, std::string_view host) const {
  return Origin(host) + std::string(path_and_query);
}

void TlsServer::SetResponder(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

void TlsServer::Record(RecordedRequest request) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  changed_.notify_all();
}

Reply TlsServer::Respond(const RecordedRequest& request) {
  // Copied under the lock but called outside it, so a responder may itself call Requests() or
  // SetResponder() without a deadlock.
  Responder responder;
  {
    std::lock_guard lock(mutex_);
    responder = responder_;
  }
  return responder ? responder(request) : Reply::Text(200, "ok");
}

void TlsServer::ConnectionClosed() {
  {
    std::lock_guard lock(mutex_);
    --open_;
  }
  changed_.notify_all();
}

std::vector<RecordedRequest> TlsServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t TlsServer::RequestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

int TlsServer::ConnectionsAccepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

int TlsServer::ConnectionsOpen() const {
  std::lock_guard lock(mutex_);
  return open_;
}

bool TlsServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool TlsServer::WaitUntilNoConnection(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Also true before the first connection, as open_ starts at 0; a test that means a connection's
  // end should first see it accepted.
  return changed_.wait_for(lock, timeout, [&] { return open_ == 0; });
}

}  // namespace relay::testing
