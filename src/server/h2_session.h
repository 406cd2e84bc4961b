#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/asio.h"
#include "server/admission.h"
#include "server/byte_stream.h"
#include "server/h2_reply_head.h"
#include "server/link.h"

namespace relay::server {

struct ServerCore;
class H2Stream;

// One HTTP/2 connection, served with nghttp2's server side on the connection's strand: bytes
// read from the stream go into the session, what it has to send goes out one write at a time
// (nothing more is taken from it while a write is under way, so a peer that does not read holds
// back only what it was sent). Each request stream runs the server's handler chain as its own
// coroutine. Touched only on the strand.
//
// Bounds: 100 concurrent streams, the header list (as HTTP/1.1's header bound), the bytes of one
// header block (CONTINUATION floods, HPACK expansion), the rate of streams the peer resets
// (rapid reset: GOAWAY with ENHANCE_YOUR_CALM), queued ping and settings answers (nghttp2's
// flood limits), and idle time between streams (the idle time-out, GOAWAY then close).
class Http2Session final : public Link,
                           public Evictable,
                           public std::enable_shared_from_this<Http2Session> {
 public:
  using Clock = std::chrono::steady_clock;

  // `received`: bytes already read from the stream (the preface, on a cleartext port).
  Http2Session(std::shared_ptr<ServerCore> core, ByteStream stream, std::string_view received);
  ~Http2Session() override;
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  static void Start(std::shared_ptr<Http2Session> session);

  // GOAWAY, then the close once the streams in flight are done.
  void CloseIfIdle(Clock::duration new_grace) override;
  void ForceClose() override;
  std::string_view protocol() const override { return protocols::kHttp2; }
  // Evictable: an idle session ends as CloseIfIdle ends it; its header bytes are bounded by
  // nghttp2, never by the process's budget.
  void EvictIdle() override { CloseIfIdle(Clock::duration::zero()); }
  void EvictHeader() override { ForceClose(); }
  // The place the opening connection took at its accept, now this session's.
  void AdoptTicket(Admission::Ticket ticket) {
    ticket_ = std::move(ticket);
    ticket_.Rebind(weak_from_this());
  }

  // For the streams.
  ServerCore& core() { return *core_; }
  const std::string& remote_addr() const { return remote_addr_; }
  asio::any_io_executor executor() { return stream_.get_executor(); }
  bool tls() const { return stream_.tls(); }
  // Submits a reply head; with `body`, the data provider reads the rest from the stream.
  bool SubmitReply(H2Stream& stream, const std::vector<H2Field>& head, bool body);
  void ResumeData(int32_t id);
  void ResetStream(int32_t id, uint32_t code);
  // `bytes` of the stream's body were taken by its handler: the peer may send as many more.
  void Consume(int32_t id, size_t bytes);
  // Sends what the session has queued, unless a write is under way.
  void Flush();

  struct Callbacks;  // nghttp2's callbacks, h2_session.cpp

 private:
  struct SessionFree {
    void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
  };

  static asio::awaitable<void> ReadLoop(std::shared_ptr<Http2Session> self);
  static asio::awaitable<void> RunStream(std::shared_ptr<Http2Session> self,
                                         std::shared_ptr<H2Stream> stream);
  // Feeds bytes to the session; false when the connection must end.
  bool Receive(const uint8_t* data, size_t size);
  void StreamOpened(const std::shared_ptr<H2Stream>& stream);
  void StreamClosed(int32_t id);
  // A frame the peer sent reset a stream; true while within the rate bound.
  bool CountReset();
  void Terminate(uint32_t code);
  void ArmIdle();
  // Ends a session whose last frames are out: the send side closes, what arrives meanwhile is
  // dropped, and the connection closes when the peer does or after a short while.
  void Linger();
  void Close();

  std::shared_ptr<ServerCore> core_;
  ByteStream stream_;
  Admission::Ticket ticket_;
  std::string remote_addr_;
  std::unique_ptr<nghttp2_session, SessionFree> session_;
  std::string received_;
  std::unordered_map<int32_t, std::shared_ptr<H2Stream>> streams_;

  std::string sending_;  // the bytes of the write under way (SendData writes DATA payloads here)
  bool writing_ = false;
  asio::steady_timer write_timer_;
  asio::steady_timer idle_timer_;
  uint64_t idle_generation_ = 0;

  // Header block accounting for the block being received.
  size_t block_bytes_ = 0;
  size_t block_frames_ = 0;
  // Rapid reset: a bucket of resets, refilled over time.
  double reset_tokens_;
  Clock::time_point reset_refilled_;

  bool receiving_ = false;    // inside nghttp2's receive: nothing may be sent now
  bool terminating_ = false;  // the session ends once its last frames are out
  bool lingering_ = false;
  bool draining_ = false;  // GOAWAY sent for a graceful stop
  bool closed_ = false;
};

}  // namespace relay::server
