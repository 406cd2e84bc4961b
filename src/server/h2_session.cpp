#include "server/h2_session.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <utility>

#include "logger/plain_stderr.h"
#include "server/h2_stream.h"
#include "server/handler.h"
#include "server/remote_address.h"
#include "server/server_core.h"
#include "server/texts.h"

// GCC 12 mistakes Asio's coroutine-frame allocator pair for a mismatch in large frames (as in
// connection.cpp).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace relay::server {
namespace {

using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr uint32_t kMaxConcurrentStreams = 100;
// The header list bound of HTTP/1.1 requests: 1 MiB of fields plus room for the request line.
constexpr size_t kMaxHeaderList = (size_t{1} << 20) + 4096;
// A header block's own bytes (HEADERS and its CONTINUATION frames) and frame count; past them
// the peer floods.
constexpr size_t kMaxHeaderBlockBytes = kMaxHeaderList;
constexpr size_t kMaxHeaderBlockFrames = 1024;
// The frames the peer may send: large enough that a header list as large as the bound fits in
// the HEADERS frame and the 8 CONTINUATION frames nghttp2 accepts after it.
constexpr uint32_t kMaxFrameSize = 128 * 1024;
// Decoded fields beyond this many times the list bound: HPACK used as an amplifier.
constexpr size_t kMaxDecodedFactor = 4;
// Each stream may have this much of its body in flight before its handler takes it; the
// connection as a whole this much.
constexpr int32_t kStreamWindow = 256 * 1024;
constexpr int32_t kConnectionWindow = 16 * 1024 * 1024;
// Rapid reset: a burst of this many resets, refilled at this rate per second. Stricter than
// nghttp2's own bound (1000, 33 a second, answered with INTERNAL_ERROR), so that the peer is
// told what it did.
constexpr double kResetBurst = 500;
constexpr double kResetsPerSecond = 33;
// Queued answers to pings and settings before the peer counts as flooding; settings entries in
// one frame.
constexpr size_t kMaxOutboundAck = 1000;
constexpr size_t kMaxSettings = 32;
// The bytes taken from the session for one write.
constexpr size_t kWriteBatch = 64 * 1024;
constexpr size_t kReadChunk = 16 * 1024;
// A session that is ending gets this long to send its last frames when writes have no time-out.
constexpr auto kEndingWriteLimit = std::chrono::seconds(10);
// After its last frames, a session reads (and drops) what the peer still sends this long, or
// until the peer closes.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

nghttp2_option* MakeOptions() {
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) return nullptr;
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_option_set_max_outbound_ack(option, kMaxOutboundAck);
  nghttp2_option_set_max_settings(option, kMaxSettings);
  nghttp2_option_set_max_deflate_dynamic_table_size(option, 4096);
  return option;
}

}  // namespace

struct Http2Session::Callbacks {
  static Http2Session& Of(void* user_data) { return *static_cast<Http2Session*>(user_data); }
  static H2Stream* StreamOf(nghttp2_session* session, int32_t id) {
    return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }

  static int OnBeginFrame(nghttp2_session* /*session*/, const nghttp2_frame_hd* hd,
                          void* user_data) {
    Http2Session& self = Of(user_data);
    if (hd->type == NGHTTP2_HEADERS) {
      self.block_bytes_ = hd->length;
      self.block_frames_ = 1;
    } else if (hd->type == NGHTTP2_CONTINUATION) {
      self.block_bytes_ += hd->length;
      ++self.block_frames_;
    } else {
      return 0;
    }
    if (self.block_bytes_ > kMaxHeaderBlockBytes || self.block_frames_ > kMaxHeaderBlockFrames) {
      self.Terminate(NGHTTP2_ENHANCE_YOUR_CALM);
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      return 0;
    }
    Http2Session& self = Of(user_data);
    auto stream = std::make_shared<H2Stream>(self, frame->hd.stream_id,
                                             self.core_->read_timeout > Clock::duration::zero()
                                                 ? Clock::now() + self.core_->read_timeout
                                                 : Clock::time_point::max());
    nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, stream.get());
    self.StreamOpened(stream);
    return 0;
  }

  static int OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t /*flags*/,
                      void* user_data) {
    H2Stream* stream = StreamOf(session, frame->hd.stream_id);
    if (stream == nullptr) return 0;
    if (!stream->CountHeader(namelen, valuelen, kMaxHeaderList)) {
      // Decoding goes on (the compression state is the connection's), the fields are dropped.
      // A block that decodes far beyond the bound is an attack on the decoder.
      if (stream->header_bytes() > kMaxDecodedFactor * kMaxHeaderList) {
        Of(user_data).Terminate(NGHTTP2_ENHANCE_YOUR_CALM);
        return NGHTTP2_ERR_CALLBACK_FAILURE;
      }
      return 0;
    }
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers: not kept
    stream->AddHeader({reinterpret_cast<const char*>(name), namelen},
                      {reinterpret_cast<const char*>(value), valuelen});
    return 0;
  }

  static int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    Http2Session& self = Of(user_data);
    const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        self.block_bytes_ = 0;
        self.block_frames_ = 0;
        H2Stream* stream = StreamOf(session, frame->hd.stream_id);
        if (stream == nullptr) return 0;
        if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
          if (ends) stream->OnBodyEnd();
          return 0;
        }
        auto it = self.streams_.find(frame->hd.stream_id);
        if (it == self.streams_.end()) return 0;
        if (stream->headers_too_large()) {
          stream->Refuse(431);
        } else if (!stream->FinishHead(ends)) {
          stream->Refuse(400);
        } else {
          asio::co_spawn(self.executor(), RunStream(self.shared_from_this(), it->second),
                         asio::detached);
        }
        return 0;
      }
      case NGHTTP2_DATA:
        if (ends) {
          if (H2Stream* stream = StreamOf(session, frame->hd.stream_id)) stream->OnBodyEnd();
        }
        return 0;
      case NGHTTP2_RST_STREAM:
        if (!self.CountReset()) {
          self.Terminate(NGHTTP2_ENHANCE_YOUR_CALM);
          return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
      default:
        return 0;
    }
  }

  static int OnDataChunk(nghttp2_session* session, uint8_t /*flags*/, int32_t stream_id,
                         const uint8_t* data, size_t len, void* user_data) {
    H2Stream* stream = StreamOf(session, stream_id);
    if (stream == nullptr) {
      Of(user_data).Consume(stream_id, len);
      return 0;
    }
    stream->OnData({reinterpret_cast<const char*>(data), len});
    return 0;
  }

  static int OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame,
                         void* /*user_data*/) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    // The reply is complete while the request body is still coming: the peer may stop.
    H2Stream* stream = StreamOf(session, frame->hd.stream_id);
    if (stream != nullptr && !stream->body_done()) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session* /*session*/, int32_t stream_id, uint32_t /*error_code*/,
                           void* user_data) {
    Of(user_data).StreamClosed(stream_id);
    return 0;
  }

  // The reply's bytes are not copied into the session's buffer: SendData writes them, after the
  // frame header, straight into the bytes of the next write.
  static ssize_t ReadData(nghttp2_session* /*session*/, int32_t /*stream_id*/, uint8_t* /*buf*/,
                          size_t length, uint32_t* data_flags, nghttp2_data_source* source,
                          void* /*user_data*/) {
    const auto* stream = static_cast<const H2Stream*>(source->ptr);
    bool eof = false;
    std::optional<size_t> n = stream->PeekReply(length, eof);
    if (!n) return NGHTTP2_ERR_DEFERRED;
    *data_flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (eof) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(*n);
  }

  static int SendData(nghttp2_session* /*session*/, nghttp2_frame* frame, const uint8_t* framehd,
                      size_t length, nghttp2_data_source* source, void* user_data) {
    std::string& out = Of(user_data).sending_;
    constexpr size_t kFrameHeader = 9;
    out.append(reinterpret_cast<const char*>(framehd), kFrameHeader);
    // No padding is asked for; should nghttp2 add some, it goes as the frame describes it.
    const size_t padlen = frame->data.padlen;
    if (padlen > 0) out.push_back(static_cast<char>(padlen - 1));
    static_cast<H2Stream*>(source->ptr)->SendReply(out, length);
    if (padlen > 1) out.append(padlen - 1, '\0');
    return 0;
  }
};

Http2Session::Http2Session(std::shared_ptr<ServerCore> core, ByteStream stream,
                           std::string_view received)
    : core_(std::move(core)),
      stream_(std::move(stream)),
      received_(received),
      write_timer_(stream_.get_executor()),
      idle_timer_(stream_.get_executor()),
      reset_tokens_(kResetBurst),
      reset_refilled_(Clock::now()) {
  error_code ec;
  asio::ip::tcp::socket& socket = stream_.socket();
  asio::ip::tcp::endpoint peer = socket.remote_endpoint(ec);
  if (!ec) remote_addr_ = FormatRemoteAddress(peer);
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, Callbacks::OnBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Callbacks::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::OnDataChunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, Callbacks::OnFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::OnStreamClose);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, Callbacks::SendData);
  nghttp2_option* option = MakeOptions();
  nghttp2_session* session = nullptr;
  nghttp2_session_server_new2(&session, callbacks, this, option);
  session_.reset(session);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
}

Http2Session::~Http2Session() = default;

void Http2Session::Start(std::shared_ptr<Http2Session> session) {
  auto executor = session->executor();
  asio::co_spawn(executor, ReadLoop(std::move(session)), asio::detached);
}

asio::awaitable<void> Http2Session::ReadLoop(std::shared_ptr<Http2Session> self) {
  if (!self->session_) {
    self->Close();
    co_return;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderList)},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize},
  };
  nghttp2_session* session = self->session_.get();
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  self->ArmIdle();
  std::string first = std::move(self->received_);
  if (!first.empty()) self->Receive(reinterpret_cast<const uint8_t*>(first.data()), first.size());
  self->Flush();
  std::vector<uint8_t> buffer(kReadChunk);
  while (!self->closed_) {
    auto [ec, n] = co_await self->stream_.async_read_some(asio::buffer(buffer), kTuple);
    if (self->closed_) co_return;
    if (ec) {
      self->Close();
      co_return;
    }
    // Once the session ends, what the peer still sends is read and dropped, so that the close
    // that follows the last frames is no reset that could destroy them on the way.
    if (self->terminating_) continue;
    self->Receive(buffer.data(), n);
    self->Flush();
  }
}

bool Http2Session::Receive(const uint8_t* data, size_t size) {
  receiving_ = true;
  ssize_t rv = nghttp2_session_mem_recv(session_.get(), data, size);
  receiving_ = false;
  if (rv >= 0) return !terminating_;
  if (rv == NGHTTP2_ERR_FLOODED || rv == NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
    // Nothing more is worth sending to this peer.
    Close();
    return false;
  }
  // nghttp2's own bound on CONTINUATION frames (8 after a HEADERS frame) is a flood too.
  if (!terminating_) {
    Terminate(rv == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS ? NGHTTP2_ENHANCE_YOUR_CALM
                                                       : NGHTTP2_PROTOCOL_ERROR);
  }
  return false;
}

asio::awaitable<void> Http2Session::RunStream(std::shared_ptr<Http2Session> self,
                                              std::shared_ptr<H2Stream> stream) {
  // A stream reset before its turn came costs nothing more.
  if (stream->closed() || self->closed_) co_return;
  bool aborted = false;
  stream->set_handler_running(true);
  try {
    co_await self->core_->handler(stream->writer(), stream->request());
  } catch (const AbortHandler&) {
    aborted = true;
  } catch (const std::exception& e) {
    std::string line(texts::kLogPanicServing);
    line.append(self->remote_addr_).append(": ").append(e.what());
    log::WritePlainStderr(line);
    aborted = true;
  } catch (...) {
    std::string line(texts::kLogPanicServing);
    line.append(self->remote_addr_);
    log::WritePlainStderr(line);
    aborted = true;
  }
  stream->set_handler_running(false);
  stream->cancellation().clear();
  if (stream->held().superfluous_status()) log::WritePlainStderr(texts::kLogSuperfluousStatus);
  stream->Finish(aborted);
  self->Flush();
}

bool Http2Session::SubmitReply(H2Stream& stream, const std::vector<H2Field>& head, bool body) {
  if (closed_) return false;
  std::vector<nghttp2_nv> nva;
  nva.reserve(head.size());
  for (const auto& [name, value] : head) {
    // nghttp2 copies names and values; it only reads through these pointers.
    nva.push_back({const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(name.data())),
                   const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(value.data())),
                   name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = Callbacks::ReadData;
  return nghttp2_submit_response(session_.get(), stream.id(), nva.data(), nva.size(),
                                 body ? &provider : nullptr) == 0;
}

void Http2Session::ResumeData(int32_t id) {
  if (closed_) return;
  nghttp2_session_resume_data(session_.get(), id);
}

void Http2Session::ResetStream(int32_t id, uint32_t code) {
  if (closed_) return;
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, code);
}

void Http2Session::Consume(int32_t id, size_t bytes) {
  if (closed_ || bytes == 0) return;
  nghttp2_session_consume(session_.get(), id, bytes);
}

void Http2Session::Flush() {
  if (closed_ || writing_ || receiving_) return;
  sending_.clear();
  while (sending_.size() < kWriteBatch) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
    if (n < 0) {
      Close();
      return;
    }
    if (n == 0) break;
    sending_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  if (sending_.empty()) {
    if (nghttp2_session_want_read(session_.get()) == 0 &&
        nghttp2_session_want_write(session_.get()) == 0) {
      Linger();
    }
    return;
  }
  writing_ = true;
  Clock::duration limit = core_->write_timeout;
  if (terminating_ && (limit <= Clock::duration::zero() || limit > kEndingWriteLimit)) {
    limit = kEndingWriteLimit;
  }
  if (limit > Clock::duration::zero()) {
    write_timer_.expires_after(limit);
    write_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec && self->writing_) self->Close();
    });
  }
  asio::async_write(stream_, asio::buffer(sending_),
                    [self = shared_from_this()](const error_code& ec, size_t /*n*/) {
                      self->writing_ = false;
                      self->write_timer_.cancel();
                      if (ec) {
                        self->Close();
                        return;
                      }
                      self->Flush();
                    });
}

void Http2Session::StreamOpened(const std::shared_ptr<H2Stream>& stream) {
  streams_.emplace(stream->id(), stream);
  ++idle_generation_;
  idle_timer_.cancel();
}

void Http2Session::StreamClosed(int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  std::shared_ptr<H2Stream> stream = std::move(it->second);
  streams_.erase(it);
  if (stream->OnClosed()) asio::post(executor(), [stream] { stream->Cancel(); });
  if (streams_.empty()) {
    if (draining_) {
      Terminate(NGHTTP2_NO_ERROR);
    } else {
      ArmIdle();
    }
  }
}

bool Http2Session::CountReset() {
  const Clock::time_point now = Clock::now();
  const double seconds = std::chrono::duration<double>(now - reset_refilled_).count();
  reset_refilled_ = now;
  reset_tokens_ = std::min(kResetBurst, reset_tokens_ + seconds * kResetsPerSecond);
  if (reset_tokens_ < 1) return false;
  reset_tokens_ -= 1;
  return true;
}

void Http2Session::Terminate(uint32_t code) {
  if (closed_ || terminating_) return;
  terminating_ = true;
  nghttp2_session_terminate_session(session_.get(), code);
}

void Http2Session::ArmIdle() {
  const Clock::duration idle = core_->idle_timeout;
  if (closed_ || idle <= Clock::duration::zero()) return;
  const uint64_t generation = ++idle_generation_;
  idle_timer_.expires_after(idle);
  idle_timer_.async_wait([self = shared_from_this(), generation](const error_code& ec) {
    if (ec || generation != self->idle_generation_ || !self->streams_.empty()) return;
    self->Terminate(NGHTTP2_NO_ERROR);
    self->Flush();
  });
}

void Http2Session::CloseIfIdle(Clock::duration /*new_grace*/) {
  asio::post(executor(), [self = shared_from_this()] {
    if (self->closed_ || self->terminating_) return;
    if (!self->draining_) {
      self->draining_ = true;
      nghttp2_session* session = self->session_.get();
      nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(session), NGHTTP2_NO_ERROR,
                            nullptr, 0);
    }
    if (self->streams_.empty()) self->Terminate(NGHTTP2_NO_ERROR);
    self->Flush();
  });
}

void Http2Session::ForceClose() {
  asio::post(executor(), [self = shared_from_this()] { self->Close(); });
}

void Http2Session::Linger() {
  if (closed_ || lingering_) return;
  lingering_ = true;
  terminating_ = true;
  error_code ignored;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  write_timer_.expires_after(kLingerTime);
  write_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (!ec) self->Close();
  });
}

void Http2Session::Close() {
  if (closed_) return;
  closed_ = true;
  ++idle_generation_;
  idle_timer_.cancel();
  write_timer_.cancel();
  error_code ignored;
  asio::ip::tcp::socket& socket = stream_.socket();
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  for (auto& [id, stream] : streams_) {
    if (stream->OnClosed()) asio::post(executor(), [s = stream] { s->Cancel(); });
  }
  streams_.clear();
  core_->Unregister(this);
}

}  // namespace relay::server
