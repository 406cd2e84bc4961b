#pragma once

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/asio.h"
#include "common/error.h"
#include "http/limits.h"
#include "upstream/call_context.h"
#include "upstream/hop.h"
#include "upstream/hop_limits.h"
#include "upstream/request_headers.h"

namespace relay::upstream {

// One TLS connection speaking HTTP/2 (nghttp2 for the framing), carrying any number of
// exchanges at once. Everything touching the session runs on the connection's strand.
class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  struct ConnectFailure {
    Error error;
    bool refused_h2 = false;  // the server was reached but did not choose HTTP/2
  };
  using Connected = Result<std::shared_ptr<H2Connection>, ConnectFailure>;
  // Connects (at most kConnectTimeout for TCP and TLS together), verifies the server's
  // certificate for `host` and requires "h2" by ALPN.
  static asio::awaitable<Connected> Connect(asio::any_io_executor executor, asio::ssl::context& tls,
                                            std::string host, std::string port);
  // A connection without exchanges for this long is closed.
  static constexpr auto kIdleTimeout = std::chrono::seconds(90);
  // Only Connect can name the key: a connection exists solely as a shared one.
  class Key {
    friend class H2Connection;
    Key() = default;
  };
  H2Connection(Key, Strand strand, asio::ssl::context& tls);
  ~H2Connection();
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  // The call's cancellation resets the stream and fails the exchange with "context canceled";
  // its deadline does the same with "context deadline exceeded". May be awaited from any
  // executor: the exchange itself runs on the connection's strand.
  asio::awaitable<HopResult> Exchange(const Hop& hop, CallContext& context);
  // An exchange without cancellation or deadline.
  asio::awaitable<HopResult> Exchange(const Hop& hop);
  // Ends the connection: exchanges in flight fail, the reader stops.
  void Close();
  // False once the peer or a failure ended the connection: new exchanges need a new one.
  bool usable() const { return !closed_ && !draining_; }

 private:
  struct Stream;

  // These run on the strand.
  asio::awaitable<Status> Open(std::string host, std::string port, bool& refused_h2);
  asio::awaitable<void> Run(const Hop& hop, std::shared_ptr<Stream> stream,
                            std::chrono::milliseconds timeout);
  asio::awaitable<void> RunAndSettle(const Hop& hop, std::shared_ptr<Stream> stream,
                                     std::chrono::milliseconds timeout);
  asio::awaitable<void> Linger(std::shared_ptr<H2Connection> self, std::shared_ptr<Stream> stream);
  // The consumer of a paused streamed reply took its buffer: the server may send on.
  void Resume(Stream& stream);
  // A stream ends with bytes never consumed: the connection's window gets them back.
  void GiveBackUnconsumed(Stream& stream);
  // The next DATA of a body sent as it comes.
  ssize_t PullUpload(Stream& stream, uint8_t* buf, size_t length, uint32_t* data_flags);
  bool StartSession();
  void WatchIdle();
  void ArmIdle(std::chrono::steady_clock::time_point at);
  asio::awaitable<void> ReadLoop(std::shared_ptr<H2Connection> self);
  void Flush();
  asio::awaitable<void> WriteLoop(std::shared_ptr<H2Connection> self);
  void Fail(const std::string& cause);
  void Abort(int32_t id, Error cause);

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                      void* self);
  static int OnData(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data,
                    size_t len, void* self);
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int OnFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* self);
  static ssize_t ReadBody(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                          uint32_t* data_flags, nghttp2_data_source* source, void* self);

  Strand strand_;
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<Stream>> streams_;
  asio::steady_timer idle_;
  bool idle_armed_ = false;
  std::chrono::steady_clock::time_point idle_since_{};
  bool writing_ = false;
  // Read by the pool from other strands.
  std::atomic<bool> closed_{false};
  std::atomic<bool> draining_{false};  // a GOAWAY came: no new streams
  std::string closed_cause_;
};

}  // namespace relay::upstream
