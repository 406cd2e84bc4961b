#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_ca.h"

namespace relay::testing {

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

// One request as the server read it.
struct RecordedRequest {
  int connection = 0;  // 1, 2, ... in the order the connections were accepted
  std::string method;
  std::string target;
  HeaderLines headers;  // names as sent, in order
  std::string body;

  // First value, names compared without regard to letter case; "" when absent.
  std::string_view Header(std::string_view name) const;
  bool Has(std::string_view name) const;
  size_t Count(std::string_view name) const;
};

// How the server answers one request.
struct Reply {
  int status = 200;
  std::string reason;  // empty: the standard phrase
  HeaderLines headers;
  std::string body;
  bool gzip = false;                   // send the body gzip-compressed, with Content-Encoding: gzip
  bool chunked = false;                // chunked transfer coding instead of a Content-Length
  bool no_length = false;              // neither: the body ends when the connection closes
  std::chrono::milliseconds delay{0};  // before the status line
  // After this many bytes of the (encoded) body: wait `pause`, or close the connection.
  std::optional<size_t> pause_at;
  std::chrono::milliseconds pause{0};
  bool close_at_pause = false;
  bool close = false;  // close the connection after the reply

  static Reply Text(int status, std::string body);
  static Reply Redirect(int status, std::string location);
  Reply& With(std::string name, std::string value);
};

using Responder = std::function<Reply(const RecordedRequest&)>;

struct TlsServerOptions {
  bool tls = true;  // false: plain HTTP
  CertFiles cert;   // empty: the CA's server certificate
};

// An HTTP/1.1 server on 127.0.0.1 (TLS by default) with keep-alive, run on its own thread. It
// records every request and answers as the test's responder says (200 "ok" by default).
class TlsServer {
 public:
  explicit TlsServer(const TestCa& ca = TestCa::Shared(), TlsServerOptions options = {});
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>" (or http://), with the host given.
  std::string Origin(std::string_view host = "127.0.0.1") const;
  std::string Url(std::string_view path_and_query, std::string_view host = "127.0.0.1") const;

  void SetResponder(Responder responder);

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  int ConnectionsAccepted() const;
  int ConnectionsOpen() const;
  // Waits (at most `timeout`) until `n` requests have arrived / until no connection is open.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitUntilNoConnection(std::chrono::milliseconds timeout) const;

 private:
  struct Session;
  void Accept();
  void Record(RecordedRequest request);
  Reply Respond(const RecordedRequest& request);
  void ConnectionClosed();

  // Declared before io_: the sessions still pending when io_ goes use them.
  TlsServerOptions options_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Responder responder_;
  std::vector<RecordedRequest> requests_;
  int accepted_ = 0;
  int open_ = 0;
  boost::asio::ssl::context ssl_{boost::asio::ssl::context::tls_server};

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// gzip-compresses a text (for replies and for comparing bodies).
std::string GzipCompress(std::string_view data);

}  // namespace relay::testing
