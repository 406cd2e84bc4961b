/*
 * Passes a store reply on to the viewer piece by piece. RelayStreamedReply starts the stream,
 * writes the bytes already read, then alternates between NextPiece and WriteStream, so a new piece
 * is pulled only after the last write has finished. NextPiece gives up a pull when the store stays
 * silent too long or the viewer leaves. DeclaredLength reads a reply's length from its headers, or
 * gives none.
 */
#include "api/handlers/streamed_reply.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <memory>
#include <string>
#include <utility>

#include "api/texts.h"

namespace relay::api::handlers {
namespace {

using Piece = upstream::BodyStream::Piece;

constexpr std::string_view kStoreSilent = "context deadline exceeded";
constexpr std::string_view kViewerGone = "client disconnected";

// Why a pending pull was given up; shared with the timer and the viewer's cancellation, whose
// handlers may run after the pull has ended.
struct PullWatch {
  asio::cancellation_signal stop;
  bool timed_out = false;
  bool viewer_left = false;
  // Set once the pull has ended; a timer or viewer handler that runs later then leaves the signal
  // and the flags alone.
  bool done = false;
};

}  // namespace

asio::awaitable<Piece> NextPiece(upstream::BodyReader& reader, asio::cancellation_slot viewer_gone,
                                 std::chrono::milliseconds idle) {
  auto watch = std::make_shared<PullWatch>();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The limit holds for one pull, not for the whole reply; zero or less means no limit.
  if (idle.count() > 0) {
    timer.expires_after(idle);
    timer.async_wait([watch](const boost::system::error_code& ec) {
      if (ec || watch->done) return;
      watch->timed_out = true;
      watch->stop.emit(asio::cancellation_type::terminal);
    });
  }
  if (viewer_gone.is_connected()) {
    viewer_gone.assign([watch](asio::cancellation_type) {
      if (watch->done) return;
      watch->viewer_left = true;
      watch->stop.emit(asio::cancellation_type::terminal);
    });
  }
  // The timer and the viewer's cancellation both emit on this one signal, as the pull listens to a
  // single slot; the flags tell afterwards which of them it was.
  Piece piece =
      co_await reader.Next(asio::bind_cancellation_slot(watch->stop.slot(), asio::use_awaitable));
  watch->done = true;
  if (viewer_gone.is_connected()) viewer_gone.clear();
  timer.cancel();
  // The flags win over the result, so a piece that arrives just as the viewer leaves is dropped;
  // with both flags set, the viewer's departure is reported.
  if (watch->viewer_left) co_return Error(std::string(kViewerGone), Error::Code::kCanceled);
  if (watch->timed_out) co_return Error(std::string(kStoreSilent), Error::Code::kTimeout);
  co_return piece;
}

asio::awaitable<void> RelayStreamedReply(server::ResponseWriter& w, upstream::BodyReader& reader,
                                         std::optional<uint64_t> length,
                                         asio::cancellation_slot viewer_gone,
                                         std::chrono::milliseconds idle, const log::Logger& logger,
                                         std::string first, bool reader_ended) {
  // Each failure before EndStream returns right after this call, so a body cut short does not
  // reach the normal end.
  auto fail = [&](const Error& cause) {
    w.AbortStream(cause);
    logger.Error(texts::kLogStreamingFailed, {log::Err(cause)});
  };
  if (Status started = co_await w.StartStream(length); !started.ok()) {
    fail(started.error());
    co_return;
  }
  if (!first.empty()) {
    if (Result<size_t> sent = co_await w.WriteStream(first); !sent.ok()) {
      fail(sent.error());
      co_return;
    }
    first = std::string();
  }
  while (!reader_ended) {
    Piece piece = co_await NextPiece(reader, viewer_gone, idle);
    if (!piece.ok()) {
      fail(piece.error());
      co_return;
    }
    if (!piece->has_value()) break;
    if (Result<size_t> sent = co_await w.WriteStream(**piece); !sent.ok()) {
      fail(sent.error());
      co_return;
    }
  }
  if (Status ended = co_await w.EndStream(); !ended.ok()) fail(ended.error());
}

std::optional<uint64_t> DeclaredLength(const http::Headers& headers) {
  std::string_view text = headers.Get("Content-Length");
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits that fit 64 bits: "1024" gives 1024, while "12, 12" stops at the
  // comma and gives none, as does 18446744073709551616 by overflow.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace relay::api::handlers
