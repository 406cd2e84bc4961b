#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/asio.h"
#include "common/error.h"
#include "server/body_source.h"
#include "server/buffered_response.h"
#include "server/request.h"
#include "server/response_writer.h"

namespace relay::server {

class Http2Session;

// One HTTP/2 stream: the request the chain sees, its body as it arrives (taken by the handler
// through the same BodyReader and BodySource interfaces as on HTTP/1.1, the flow-control window
// reopened only as the handler takes bytes) and its reply (the same ResponseWriter: held whole,
// or streamed through the session's data provider, paced by the peer's window). Touched only on
// the session's strand.
class H2Stream {
 public:
  using Clock = std::chrono::steady_clock;

  H2Stream(Http2Session& session, int32_t id, Clock::time_point read_deadline);
  H2Stream(const H2Stream&) = delete;
  H2Stream& operator=(const H2Stream&) = delete;

  int32_t id() const { return id_; }
  Request& request() { return request_; }
  ResponseWriter& writer() { return reply_; }
  const BufferedResponse& held() const { return reply_.held(); }
  BufferedResponse& held() { return reply_.held(); }

  // Header list accounting: false once the fields exceed `limit` bytes (counted as HTTP/2
  // counts them: name, value and 32 per field).
  bool CountHeader(size_t name, size_t value, size_t limit);
  bool headers_too_large() const { return headers_too_large_; }
  size_t header_bytes() const { return header_bytes_; }
  void AddHeader(std::string_view name, std::string_view value);
  // The header block is complete; `ends_stream` when no body follows. Fills in what the
  // fields imply. False when the request is malformed (answered 400).
  bool FinishHead(bool ends_stream);

  // Body bytes arrived; the end of the body; the stream closed (reset by either side, or done).
  void OnData(std::string_view bytes);
  void OnBodyEnd();
  // Returns whether the handler must be cancelled (it runs and its reply is not complete).
  bool OnClosed();

  // The data provider's read: how many reply bytes (at most `length`) the next DATA frame
  // carries; they stay where they are until SendReply writes them out. Sets `eof` when the reply
  // is complete with these bytes; returns nullopt when no byte is ready yet (deferred).
  std::optional<size_t> PeekReply(size_t length, bool& eof) const;
  // Appends the next `length` reply bytes (those PeekReply counted) to `out` and takes them.
  void SendReply(std::string& out, size_t length);

  bool closed() const { return closed_; }
  bool body_done() const { return body_done_; }
  bool handler_running() const { return handler_running_; }
  void set_handler_running(bool running) { handler_running_ = running; }
  // Cancels the handler's work (once), as when an HTTP/1.1 viewer leaves.
  void Cancel();
  asio::cancellation_slot cancellation() { return cancel_.slot(); }
  // After the handler returned: sends a held reply, or cuts a streamed one not ended. `aborted`:
  // the handler threw; its stream is reset.
  void Finish(bool aborted);
  // Sends a reply the server makes itself: "<status> <reason>" as plain text.
  void Refuse(int status);

 private:
  class Body final : public BodyReader {
   public:
    explicit Body(H2Stream& stream) : stream_(stream) {}
    asio::awaitable<Status> ReadAll(std::string& out) override;
    asio::awaitable<Result<BodySource*>> ReadOrStream(std::string& out) override;

   private:
    H2Stream& stream_;
  };
  class Pieces final : public BodySource {
   public:
    explicit Pieces(H2Stream& stream) : stream_(stream) {}
    asio::awaitable<Result<std::string>> Next() override;
    void Stop() override;

   private:
    H2Stream& stream_;
  };
  class Reply final : public ResponseWriter {
   public:
    explicit Reply(H2Stream& stream) : stream_(stream) {}
    http::Headers& header() override { return held_.header(); }
    void WriteHeader(int status) override { held_.WriteHeader(status); }
    size_t Write(std::string_view data) override;
    size_t Write(std::string&& data) override;
    void Flush() override { held_.Flush(); }
    asio::awaitable<Status> StartStream(std::optional<uint64_t> length) override;
    asio::awaitable<Result<size_t>> WriteStream(std::string_view piece) override;
    asio::awaitable<Status> EndStream() override;
    void AbortStream(const Error& cause) override;

    BufferedResponse& held() { return held_; }
    const BufferedResponse& held() const { return held_; }

   private:
    H2Stream& stream_;
    BufferedResponse held_;
  };
  enum class ReplyState : uint8_t { kIdle, kOpen, kEnded, kCut };

  asio::awaitable<Status> ReadAll(std::string& out);
  asio::awaitable<Result<BodySource*>> ReadOrStream(std::string& out);
  // ReadAll, answered as ReadOrStream answers a body it holds.
  asio::awaitable<Result<BodySource*>> ReadHeld(std::string& out);
  asio::awaitable<Result<std::string>> NextPiece();
  // The consumer gave up on the body: what is held and what still comes is dropped (the window
  // stays open), a pending or later piece fails; the stream is reset once the reply is out.
  void StopBody();
  // Waits for the next body bytes, its end, or the stream's close, until `deadline`. False, with
  // the body's error set, when the stream closed before the body ended or the deadline passed.
  asio::awaitable<bool> AwaitBody(Clock::time_point deadline);
  // Moves received bytes (at most `most`) to `out`, reopening the window by as much.
  void TakeBody(std::string& out, size_t most = SIZE_MAX);

  asio::awaitable<Status> StartReply(std::optional<uint64_t> length);
  asio::awaitable<Result<size_t>> WriteReply(std::string_view piece);
  asio::awaitable<Status> EndReply();
  Error CutReply(Error cause);
  Error Gone() const;
  Clock::time_point After(Clock::duration limit) const;

  Http2Session& session_;
  const int32_t id_;
  Request request_;
  Body body_reader_{*this};
  Pieces pieces_{*this};
  Reply reply_{*this};

  // Request head.
  size_t header_bytes_ = 0;
  bool headers_too_large_ = false;
  std::string cookie_;
  bool has_host_header_ = false;

  // Request body.
  const Clock::time_point read_deadline_;
  bool has_body_ = false;
  bool body_done_ = false;
  bool body_streamed_ = false;
  std::string body_in_;  // received, not taken yet
  uint64_t body_received_ = 0;
  std::optional<Error> body_error_;
  std::string first_piece_;
  asio::steady_timer body_wait_;

  // Reply.
  ReplyState reply_state_ = ReplyState::kIdle;
  bool reply_submitted_ = false;
  bool reply_has_body_ = false;
  std::optional<uint64_t> reply_length_;
  uint64_t reply_sent_ = 0;
  std::string out_;  // reply bytes not yet taken by the session
  size_t out_taken_ = 0;
  bool out_ended_ = false;
  std::optional<Error> reply_failure_;
  asio::steady_timer send_wait_;

  bool closed_ = false;
  bool handler_running_ = false;
  bool cancel_emitted_ = false;
  asio::cancellation_signal cancel_;
};

}  // namespace relay::server
