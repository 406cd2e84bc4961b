#include "upstream/h2_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <optional>

#include "http/headers.h"
#include "upstream/call_errors.h"
#include "upstream/reply_assembler.h"
#include "upstream/threshold_sink.h"

// GCC 12 mistakes Asio's coroutine-frame allocator pair (aligned_alloc inlined into the
// frame's operator new, free behind its operator delete) for a mismatch in large frames.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace relay::upstream {
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Large windows, so that flow control never holds a held reply back: it is read whole anyway.
// Every stream starts with the small window a streamed reply keeps (what the server may send
// beyond what the consumer took); a stream whose reply is held whole is widened as it opens.
constexpr int32_t kStreamWindow = 32 << 20;
constexpr int32_t kStreamedWindow = 1 << 20;
constexpr int32_t kConnectionWindow = 256 << 20;
constexpr size_t kReadBuffer = 64 * 1024;
constexpr size_t kWriteBatch = 64 * 1024;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Headers that have no place on an HTTP/2 request.
bool ConnectionSpecific(std::string_view lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" ||
         lower_name == "proxy-connection" || lower_name == "transfer-encoding" ||
         lower_name == "upgrade" || lower_name == "host" || lower_name == "content-length";
}

nghttp2_nv Nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

struct H2Connection::Stream final : CancelHook, std::enable_shared_from_this<Stream> {
  Stream(const Strand& strand, std::weak_ptr<H2Connection> owner, ReplyAssembler::Options options,
         const StreamOptions* stream_options)
      : threshold(stream_options != nullptr ? std::make_unique<ThresholdSink>(*stream_options)
                                            : nullptr),
        assembler(options, threshold ? static_cast<ReplySink&>(*threshold) : held),
        done(strand, asio::steady_timer::time_point::max()),
        connection(std::move(owner)) {}

  // From the thread that cancels the call: the reset happens on the connection's strand.
  void Cancel() override {
    auto c = connection.lock();
    if (!c) return;
    asio::dispatch(c->strand_, [c, target = weak_from_this()] {
      auto s = target.lock();
      if (!s) return;
      if (s->id == 0) {
        s->cancelled = true;
      } else {
        c->Abort(s->id, CanceledError());
      }
    });
  }

  // The stream ended without a usable reply. Only the final reply's head makes it a failure of
  // the body.
  void Failed(Error cause) {
    closed = true;
    held.Clear();
    // A stream already handed over reports the failure to its consumer.
    if (threshold) threshold->Fail(cause);
    failed = HopFailure{std::move(cause), assembler.head_complete() && !assembler.redirect()};
  }
  void Succeeded() {
    closed = true;
    reply.status = assembler.status();
    reply.redirect = assembler.redirect();
    reply.headers = assembler.TakeHeaders();
    reply.body = threshold ? threshold->TakeHeld() : held.Take();
  }
  // The reply proved large: the exchange returns its head and stream while the transfer goes on.
  void HandOver(const Strand& strand, std::weak_ptr<H2Connection> owner) {
    handed_over = true;
    reply.status = assembler.status();
    reply.headers = assembler.headers();
    reply.stream = threshold->stream();
    reply.stream->Attach(BodyStream::Producer{strand,
                                              [owner, target = weak_from_this()] {
                                                auto c = owner.lock();
                                                auto s = target.lock();
                                                if (c && s) c->Resume(*s);
                                              },
                                              [target = weak_from_this()] {
                                                if (auto s = target.lock()) s->Cancel();
                                              }});
    done.cancel();
  }
  bool streaming() const { return threshold && threshold->streaming(); }

  // On the strand, when the exchange returns: what it returns. A streamed reply's transfer goes
  // on after this, touching only the stream.
  void Settle() {
    if (failed) {
      result.emplace(std::move(*failed));
    } else {
      result.emplace(std::move(reply));
    }
  }
  HopResult Take() { return std::move(*result); }

  HopReply reply;
  std::optional<HopFailure> failed;  // set when the stream ended without a usable reply
  std::optional<HopResult> result;   // what the exchange returns
  HeldBody held;
  std::unique_ptr<ThresholdSink> threshold;  // for a call that may stream its reply
  ReplyAssembler assembler;
  std::optional<Error> failure;  // what our callbacks found wrong with the reply
  const std::string* body = nullptr;
  BodySource* source = nullptr;  // a body sent as it comes, instead of `body`
  size_t sent = 0;
  int32_t id = 0;          // 0 until submitted
  bool cancelled = false;  // cancelled before it was submitted
  bool closed = false;
  bool handed_over = false;  // the exchange returned the stream; the transfer goes on
  // Bytes of a paused streamed reply not yet given back to the server's window.
  size_t unconsumed = 0;
  bool paused = false;
  asio::steady_timer done;  // cancelled when the stream ends or is handed over
  std::weak_ptr<H2Connection> connection;
};

H2Connection::H2Connection(Key, Strand strand, asio::ssl::context& tls)
    : strand_(std::move(strand)), stream_(strand_, tls), idle_(strand_) {}

H2Connection::~H2Connection() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

asio::awaitable<H2Connection::Connected> H2Connection::Connect(asio::any_io_executor executor,
                                                               asio::ssl::context& tls,
                                                               std::string host, std::string port) {
  auto self = std::make_shared<H2Connection>(Key{}, asio::make_strand(executor), tls);
  bool refused_h2 = false;
  Status opened = co_await asio::co_spawn(
      self->strand_, self->Open(std::move(host), std::move(port), refused_h2), asio::use_awaitable);
  if (!opened.ok()) co_return ConnectFailure{opened.error(), refused_h2};
  co_return self;
}

asio::awaitable<Status> H2Connection::Open(std::string host, std::string port, bool& refused_h2) {
  // One bound for resolving, connecting and the handshake: closing the socket ends whichever
  // step is under way.
  auto resolver = std::make_shared<asio::ip::tcp::resolver>(strand_);
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer limit(strand_, kConnectTimeout);
  limit.async_wait([self = shared_from_this(), resolver, timed_out](boost::system::error_code ec) {
    if (ec) return;
    *timed_out = true;
    resolver->cancel();
    boost::system::error_code ignored;
    self->stream_.next_layer().close(ignored);
  });
  auto fail = [&](std::string cause) {
    return Status(Error(*timed_out ? "connect: timed out" : std::move(cause)));
  };

  auto [resolve_ec, endpoints] = co_await resolver->async_resolve(host, port, kTuple);
  if (resolve_ec || *timed_out) co_return fail("lookup " + host + ": " + resolve_ec.message());
  auto [connect_ec, endpoint] =
      co_await asio::async_connect(stream_.next_layer(), endpoints, kTuple);
  (void)endpoint;
  if (connect_ec || *timed_out) {
    co_return fail("dial tcp " + host + ":" + port + ": " + connect_ec.message());
  }
  auto& socket = stream_.next_layer();
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  // Dead peers behind a silent network are noticed, as for the general client.
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int seconds = 30;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);

  SSL* ssl = stream_.native_handle();
  SSL_set_tlsext_host_name(ssl, host.c_str());
  SSL_set1_host(ssl, host.c_str());
  static const unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn);
  stream_.set_verify_mode(asio::ssl::verify_peer);
  auto [handshake_ec] = co_await stream_.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (handshake_ec || *timed_out) co_return fail("tls: " + handshake_ec.message());
  limit.cancel();
  const unsigned char* chosen = nullptr;
  unsigned int chosen_len = 0;
  SSL_get0_alpn_selected(ssl, &chosen, &chosen_len);
  if (chosen_len != 2 || chosen[0] != 'h' || chosen[1] != '2') {
    refused_h2 = true;
    socket.close(ignored);
    co_return fail("the server did not choose HTTP/2");
  }
  if (!StartSession()) co_return fail("failed to start the HTTP/2 session");
  asio::co_spawn(strand_, ReadLoop(shared_from_this()), asio::detached);
  Flush();
  WatchIdle();
  co_return Status();
}

bool H2Connection::StartSession() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Connection::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Connection::OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Connection::OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Connection::OnFrame);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &H2Connection::OnFrameSent);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  // The window is given back as the body is consumed: at once for a held reply, as its consumer
  // pulls for a streamed one.
  nghttp2_option_set_no_auto_window_update(option, 1);
  const int rv = nghttp2_session_client_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return false;
  const std::array<nghttp2_settings_entry, 2> settings{{
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamedWindow)},
  }};
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) {
    return false;
  }
  return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) ==
         0;
}

asio::awaitable<HopResult> H2Connection::Exchange(const Hop& hop) {
  CallContext unbounded({}, std::chrono::milliseconds(0));
  co_return co_await Exchange(hop, unbounded);
}

asio::awaitable<HopResult> H2Connection::Exchange(const Hop& hop, CallContext& context) {
  auto stream =
      std::make_shared<Stream>(strand_, weak_from_this(),
                               ReplyAssembler::Options{.head_request = hop.method == "HEAD",
                                                       .asked_gzip = hop.decode_gzip,
                                                       .max_body_bytes = hop.max_body_bytes},
                               hop.stream);
  // Attached on the caller's executor, for as long as the stream runs.
  AttachedHook hook(context, *stream);
  if (!hook.attached()) co_return HopFailure{CanceledError()};
  co_await asio::co_spawn(strand_, RunAndSettle(hop, stream, context.Remaining()),
                          asio::use_awaitable);
  co_return stream->Take();
}

asio::awaitable<void> H2Connection::RunAndSettle(const Hop& hop, std::shared_ptr<Stream> stream,
                                                 std::chrono::milliseconds timeout) {
  co_await Run(hop, stream, timeout);
  stream->Settle();
}

asio::awaitable<void> H2Connection::Run(const Hop& hop, std::shared_ptr<Stream> stream,
                                        std::chrono::milliseconds timeout) {
  [[maybe_unused]] auto self = shared_from_this();
  if (stream->cancelled) {
    stream->failed = HopFailure{CanceledError()};
    co_return;
  }
  if (closed_) {
    // Nothing was sent on this connection for it.
    stream->failed =
        HopFailure{Error(closed_cause_.empty() ? "connection closed" : closed_cause_), false, true};
    co_return;
  }
  const ParsedUrl& url = *hop.url;
  const std::string scheme = "https";
  const std::string authority = url.host + (url.port.empty() ? "" : ":" + url.port);
  std::string path = url.RequestTarget();
  if (path.empty()) path = "/";
  const std::string* body = hop.method == "HEAD" ? nullptr : hop.body;
  BodySource* source = hop.method == "HEAD" ? nullptr : hop.body_source;
  std::vector<std::pair<std::string, std::string>> lines;
  lines.reserve(hop.headers->size() + 8);
  lines.emplace_back(":method", hop.method);
  lines.emplace_back(":scheme", scheme);
  lines.emplace_back(":authority", authority);
  lines.emplace_back(":path", std::move(path));
  bool has_user_agent = false;
  for (const auto& [name, value] : *hop.headers) {
    std::string lower = Lower(name);
    if (ConnectionSpecific(lower)) continue;
    has_user_agent = has_user_agent || lower == "user-agent";
    lines.emplace_back(std::move(lower), value);
  }
  if (!has_user_agent && hop.user_agent != nullptr) {
    lines.emplace_back("user-agent", *hop.user_agent);
  }
  if (hop.decode_gzip) lines.emplace_back("accept-encoding", "gzip");
  if (!hop.referer.empty()) lines.emplace_back("referer", hop.referer);
  if (source != nullptr) {
    if (std::optional<uint64_t> length = source->length()) {
      lines.emplace_back("content-length", std::to_string(*length));
    }
  } else if (body != nullptr) {
    lines.emplace_back("content-length", std::to_string(body->size()));
  }
  std::vector<nghttp2_nv> nva;
  nva.reserve(lines.size());
  for (const auto& [name, value] : lines) nva.push_back(Nv(name, value));

  stream->body = body;
  stream->source = source;
  nghttp2_data_provider provider{};
  provider.read_callback = &H2Connection::ReadBody;
  const bool has_body = source != nullptr || (body != nullptr && !body->empty());
  const int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                            has_body ? &provider : nullptr, nullptr);
  if (id < 0) {
    const bool refused =
        id == NGHTTP2_ERR_START_STREAM_NOT_ALLOWED || id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE;
    stream->failed =
        HopFailure{Error(std::string("submit: ") + nghttp2_strerror(id)), false, refused};
    co_return;
  }
  stream->id = id;
  streams_.emplace(id, stream);
  std::optional<asio::steady_timer> deadline;
  if (timeout.count() > 0) {
    deadline.emplace(strand_, timeout);
    deadline->async_wait([weak = weak_from_this(), id](boost::system::error_code ec) {
      if (ec) return;
      if (auto c = weak.lock()) {
        c->Abort(id, DeadlineExceededError());
      }
    });
  }
  Flush();
  while (!stream->closed && !stream->handed_over) co_await stream->done.async_wait(kTuple);
  // The call's time limit ends with the head of a streamed reply: its consumer sets the pace.
  if (deadline) deadline->cancel();
  if (!stream->closed) {
    asio::co_spawn(strand_, Linger(shared_from_this(), std::move(stream)), asio::detached);
    co_return;
  }
  streams_.erase(id);
  if (streams_.empty()) WatchIdle();
}

asio::awaitable<void> H2Connection::Linger([[maybe_unused]] std::shared_ptr<H2Connection> self,
                                           std::shared_ptr<Stream> stream) {
  while (!stream->closed) co_await stream->done.async_wait(kTuple);
  streams_.erase(stream->id);
  if (streams_.empty()) WatchIdle();
}

void H2Connection::Resume(Stream& stream) {
  if (closed_ || stream.closed || !stream.paused) return;
  stream.paused = false;
  stream.threshold->Resumed();
  nghttp2_session_consume(session_, stream.id, std::exchange(stream.unconsumed, 0));
  Flush();
}

ssize_t H2Connection::PullUpload(Stream& stream, uint8_t* buf, size_t length,
                                 uint32_t* data_flags) {
  auto wake = [weak = weak_from_this(), id = stream.id] {
    auto c = weak.lock();
    if (!c) return;
    asio::post(c->strand_, [c, id] {
      if (c->closed_ || c->streams_.find(id) == c->streams_.end()) return;
      nghttp2_session_resume_data(c->session_, id);
      c->Flush();
    });
  };
  BodySource::Pulled pulled =
      stream.source->Pull(std::span<char>(reinterpret_cast<char*>(buf), length), std::move(wake));
  if (!pulled.error.empty()) {
    stream.failure = Error(std::move(pulled.error));
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
  }
  if (pulled.end) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  // Nothing at hand: the provider waits for the source's wake-up.
  if (pulled.size == 0 && !pulled.end) return NGHTTP2_ERR_DEFERRED;
  return static_cast<ssize_t>(pulled.size);
}

void H2Connection::GiveBackUnconsumed(Stream& stream) {
  if (stream.unconsumed == 0 || session_ == nullptr) return;
  nghttp2_session_consume_connection(session_, std::exchange(stream.unconsumed, 0));
}

void H2Connection::WatchIdle() {
  // Armed once per idle period rather than at each exchange's end: on expiry it sleeps again for
  // whatever is left since the last exchange ended.
  idle_since_ = std::chrono::steady_clock::now();
  if (!idle_armed_) ArmIdle(idle_since_ + kIdleTimeout);
}

void H2Connection::ArmIdle(std::chrono::steady_clock::time_point at) {
  if (closed_) return;
  idle_armed_ = true;
  idle_.expires_at(at);
  idle_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto c = weak.lock();
    if (!c) return;
    c->idle_armed_ = false;
    // Busy: the last exchange to end arms it again.
    if (ec || c->closed_ || !c->streams_.empty()) return;
    const auto due = c->idle_since_ + kIdleTimeout;
    if (std::chrono::steady_clock::now() >= due) {
      c->Fail("connection closed after being idle");
    } else {
      c->ArmIdle(due);
    }
  });
}

void H2Connection::Flush() {
  if (writing_ || closed_) return;
  if (nghttp2_session_want_write(session_) == 0) return;
  writing_ = true;
  asio::co_spawn(strand_, WriteLoop(shared_from_this()), asio::detached);
}

asio::awaitable<void> H2Connection::WriteLoop([[maybe_unused]] std::shared_ptr<H2Connection> self) {
  std::string out;
  for (;;) {
    out.clear();
    while (out.size() < kWriteBatch) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        writing_ = false;
        Fail(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
        co_return;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (out.empty()) break;
    auto [ec, written] = co_await asio::async_write(stream_, asio::buffer(out), kTuple);
    (void)written;
    if (ec) {
      writing_ = false;
      Fail("write: " + ec.message());
      co_return;
    }
  }
  writing_ = false;
}

asio::awaitable<void> H2Connection::ReadLoop([[maybe_unused]] std::shared_ptr<H2Connection> self) {
  std::vector<uint8_t> buffer(kReadBuffer);
  while (!closed_) {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer), kTuple);
    if (ec) {
      Fail(ec == asio::error::eof ? "connection closed by the server" : "read: " + ec.message());
      co_return;
    }
    const ssize_t used = nghttp2_session_mem_recv(session_, buffer.data(), n);
    if (used < 0) {
      Fail(std::string("http2: ") + nghttp2_strerror(static_cast<int>(used)));
      co_return;
    }
    Flush();
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
      Fail("the server ended the connection");
      co_return;
    }
  }
}

void H2Connection::Abort(int32_t id, Error cause) {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second->closed) return;
  std::shared_ptr<Stream> stream = it->second;
  stream->Failed(std::move(cause));
  GiveBackUnconsumed(*stream);
  // The stream's callbacks find nothing from here on; the reset tells the server to stop.
  streams_.erase(it);
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  stream->done.cancel();
  Flush();
}

void H2Connection::Close() {
  asio::dispatch(strand_, [self = shared_from_this()] { self->Fail("connection closed"); });
}

void H2Connection::Fail(const std::string& cause) {
  if (closed_) return;
  closed_ = true;
  closed_cause_ = cause;
  for (auto& [id, stream] : streams_) {
    if (stream->closed) continue;
    stream->Failed(Error(cause));
    stream->done.cancel();
  }
  idle_.cancel();
  boost::system::error_code ignored;
  stream_.next_layer().close(ignored);
}

int H2Connection::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                           size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                           void* self) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* connection = static_cast<H2Connection*>(self);
  auto it = connection->streams_.find(frame->hd.stream_id);
  if (it == connection->streams_.end()) return 0;
  Stream& stream = *it->second;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  Status added;
  if (n == ":status") {
    added = stream.assembler.BeginHead(v);
  } else if (!n.starts_with(':')) {
    added = stream.assembler.AddHeader(n, v);
  }
  if (added.ok()) return 0;
  stream.failure = added.error();
  return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
}

int H2Connection::OnData(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                         size_t len, void* self) {
  auto* connection = static_cast<H2Connection*>(self);
  nghttp2_session* session = connection->session_;
  auto it = connection->streams_.find(stream_id);
  if (it == connection->streams_.end() || it->second->failure) {
    nghttp2_session_consume(session, stream_id, len);
    return 0;
  }
  Stream& stream = *it->second;
  Status taken = stream.assembler.Body(std::string_view(reinterpret_cast<const char*>(data), len));
  if (!taken.ok()) {
    nghttp2_session_consume(session, stream_id, len);
    stream.failure = taken.error();
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
  }
  if (stream.streaming()) {
    if (!stream.handed_over) stream.HandOver(connection->strand_, connection->weak_from_this());
    // A full buffer keeps these bytes out of the window: the server waits for the consumer.
    if (stream.paused || stream.threshold->full()) {
      stream.paused = true;
      stream.unconsumed += len;
      return 0;
    }
  }
  nghttp2_session_consume(session, stream_id, len);
  return 0;
}

int H2Connection::OnFrame(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
  auto* connection = static_cast<H2Connection*>(self);
  if (frame->hd.type == NGHTTP2_GOAWAY) connection->draining_ = true;
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto it = connection->streams_.find(frame->hd.stream_id);
  if (it == connection->streams_.end()) return 0;
  Stream& stream = *it->second;
  if (stream.failure) return 0;
  if (Status ended = stream.assembler.EndHead(); !ended.ok()) {
    stream.failure = ended.error();
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_CANCEL);
  } else if (stream.streaming() && !stream.handed_over) {
    // Its length already shows the reply is large: the head goes to the caller now.
    stream.HandOver(connection->strand_, connection->weak_from_this());
  }
  return 0;
}

int H2Connection::OnFrameSent(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* connection = static_cast<H2Connection*>(self);
  auto it = connection->streams_.find(frame->hd.stream_id);
  if (it == connection->streams_.end() || it->second->threshold) return 0;
  // A reply held whole gets the large window as its stream opens.
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                        kStreamWindow);
  return 0;
}

int H2Connection::OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                                void* self) {
  auto* connection = static_cast<H2Connection*>(self);
  auto it = connection->streams_.find(stream_id);
  if (it == connection->streams_.end()) return 0;
  Stream& stream = *it->second;
  connection->GiveBackUnconsumed(stream);
  ReplyAssembler& assembler = stream.assembler;
  if (assembler.redirect()) {
    // Only its head matters: however its body ended, the redirect is followed.
    stream.Succeeded();
  } else if (stream.failure) {
    stream.Failed(std::move(*stream.failure));
  } else if (error_code == NGHTTP2_NO_ERROR && assembler.head_complete()) {
    if (Status ended = assembler.End(); ended.ok()) {
      stream.Succeeded();
    } else {
      stream.Failed(ended.error());
    }
  } else {
    const bool refused = error_code == NGHTTP2_REFUSED_STREAM && assembler.status() == 0;
    // A server that refuses streams is winding the connection down (nginx may refuse before its
    // GOAWAY arrives): new streams go elsewhere.
    if (refused) connection->draining_ = true;
    stream.Failed(Error(std::string("stream error: ") + nghttp2_http2_strerror(error_code)));
    stream.failed->refused = refused;
  }
  stream.done.cancel();
  return 0;
}

ssize_t H2Connection::ReadBody(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                               uint32_t* data_flags, nghttp2_data_source*, void* self) {
  // Looked up by id: a stream aborted by its caller is gone from the map while nghttp2 may still
  // ask for its data before the reset goes out.
  auto* connection = static_cast<H2Connection*>(self);
  auto it = connection->streams_.find(stream_id);
  if (it == connection->streams_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  Stream& stream = *it->second;
  if (stream.source != nullptr) return connection->PullUpload(stream, buf, length, data_flags);
  const size_t left = stream.body->size() - stream.sent;
  const size_t n = std::min(left, length);
  std::copy_n(stream.body->data() + stream.sent, n, buf);
  stream.sent += n;
  if (stream.sent == stream.body->size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

}  // namespace relay::upstream
