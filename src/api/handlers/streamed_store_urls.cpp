/*
 * Decides, while a store reply is still arriving, whether the store's URLs in its body can be
 * replaced, and sends it when the caller no longer can. The content type picks the path: a
 * multipart body is read until its first part's headers are known, then goes either raw or through
 * the rewriter piece by piece, while JSON or XML is collected in memory. Until the head is
 * written, a store failure can still become a 500; afterwards the stream can only be aborted.
 * Bytes once pulled cannot be pulled again, so each path carries them along to the send.
 */
#include "api/handlers/streamed_store_urls.h"

#include <optional>
#include <string>
#include <utility>

#include "api/handlers/forwarded_headers.h"
#include "api/handlers/streamed_reply.h"
#include "api/texts.h"
#include "server/error_reply.h"
#include "store_urls/media_type.h"
#include "store_urls/multipart_stream.h"

// GCC 12 mistakes Asio's coroutine-frame allocator pair for a mismatch in large frames.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace relay::api::handlers {
namespace {

// How much of a streamed multipart reply is read to find its first part's headers; a body
// without them by then goes as it came.
constexpr size_t kPeekBytes = size_t{1} << 20;

// The level is checked first so that no field is built when debug records are off; a caller's
// `reason` is already built by then.
void NotRewritten(const log::Logger& logger, std::string_view reason) {
  if (logger.Enabled(log::Level::kDebug)) {
    logger.Debug(texts::kLogStoreUrlsNotRewritten, {log::Text("reason", reason)});
  }
}

// The store's body failed before anything went to the viewer: the held path's 500.
void BodyReadFailed(server::ResponseWriter& w, const Error& cause, const log::Logger& logger) {
  // The same wrapped error goes into the record and, after the fixed prefix, to the viewer. Usable
  // only while nothing has been written to `w`.
  const Error error = cause.Wrap("failed to read response body");
  logger.Error(texts::kLogForwardingFailed, {log::Err(error)});
  server::WriteErrorReply(w, 500, std::string(texts::kRequestFailed) + error.message());
}

// For failures once the head has been set: the status can no longer tell of them. The caller must
// return right after and write no more to `w`.
void StreamFailed(server::ResponseWriter& w, const Error& cause, const log::Logger& logger) {
  w.AbortStream(cause);
  logger.Error(texts::kLogStreamingFailed, {log::Err(cause)});
}

// The store's reply as it came: its head, `first` (the bytes already read) and then the rest of
// its body as it comes (none when `ended`).
asio::awaitable<void> RelayUnchanged(server::ResponseWriter& w, store::Response& reply,
                                     std::string first, bool ended,
                                     asio::cancellation_slot viewer_gone,
                                     std::chrono::milliseconds idle, const log::Logger& logger) {
  // Read before the next line moves the headers away.
  const std::optional<uint64_t> length = DeclaredLength(reply.headers);
  CopyStoreReplyHeaders(std::move(reply.headers), w.header());
  w.WriteHeader(reply.status);
  co_await RelayStreamedReply(w, *reply.stream, length, viewer_gone, idle, logger, std::move(first),
                              ended);
}

// A multipart body with its part Content-Location lines rewritten as it streams.
asio::awaitable<void> SendMultipart(server::ResponseWriter& w, upstream::BodyReader& reader,
                                    store_urls::MultipartStreamRewriter& rewriter,
                                    asio::cancellation_slot viewer_gone,
                                    std::chrono::milliseconds idle, const log::Logger& logger) {
  std::string out;
  for (;;) {
    // Three outcomes: an error, a piece without a value (the end of the store's body), or bytes to
    // rewrite.
    upstream::BodyStream::Piece piece = co_await NextPiece(reader, viewer_gone, idle);
    if (!piece.ok()) {
      StreamFailed(w, piece.error(), logger);
      co_return;
    }
    out.clear();
    if (!piece->has_value()) {
      // Whatever Finish still adds to `out` has to be sent before EndStream closes the message.
      rewriter.Finish(out);
      if (Result<size_t> sent = co_await w.WriteStream(out); !sent.ok()) {
        StreamFailed(w, sent.error(), logger);
        co_return;
      }
      break;
    }
    rewriter.Feed(**piece, out);
    // Awaited before the next pull, so at most one piece is on its way and a slow viewer holds the
    // store back.
    if (Result<size_t> sent = co_await w.WriteStream(out); !sent.ok()) {
      StreamFailed(w, sent.error(), logger);
      co_return;
    }
  }
  // Asked once, after the last piece, so a long reply leaves one record and not one for each
  // piece.
  if (rewriter.gave_up()) NotRewritten(logger, "multipart part header block over 64 KiB");
  if (Status ended = co_await w.EndStream(); !ended.ok()) StreamFailed(w, ended.error(), logger);
}

}  // namespace

asio::awaitable<bool> RelayStreamWithStoreUrls(server::ResponseWriter& w, store::Response& reply,
                                               const server::Request& request,
                                               const StoreUrlRewrite& rewrite, uint64_t hold,
                                               std::chrono::milliseconds idle,
                                               const log::Logger& logger) {
  std::optional<store_urls::UrlRewriter> urls = rewrite.ForRequest(request, logger);
  if (!urls) co_return false;
  // Done before the body's type is looked at, so a reply handed back with false below carries
  // rewritten header lines too.
  StoreUrlRewrite::RewriteHeaders(reply.headers, *urls);
  // A view, so it is taken after the header rewrite and last used before the headers are changed
  // again.
  const std::string_view content_type = reply.headers.Get("Content-Type");
  const store_urls::BodyKind kind = store_urls::KindOf(content_type);
  if (kind == store_urls::BodyKind::kOther) co_return false;

  if (kind == store_urls::BodyKind::kMultipart) {
    const std::optional<std::string> boundary =
        store_urls::MediaTypeParameter(content_type, "boundary");
    // An encoded body hides its part lines from the rewriter, and without a boundary the parts
    // cannot be told apart. Nothing has been pulled yet, so the caller can still stream the whole
    // body.
    if (!reply.headers.Get("Content-Encoding").empty() || !boundary || boundary->empty()) {
      NotRewritten(logger, boundary ? "streamed multipart reply with a Content-Encoding"
                                    : "multipart Content-Type without a boundary");
      co_return false;
    }
    // The store names every part or none: the first part's headers tell which. When none, the
    // reply goes as it came, with its length.
    store_urls::MultipartStreamRewriter rewriter(*boundary, *urls);
    // Which version goes out is known only after the peek, so both are kept: `raw` as it came and
    // `out` as the rewriter made it.
    std::string raw;
    std::string out;
    bool ended = false;
    // The bound is tested before a pull, so `raw` can pass it by a piece: at exactly 1,048,576
    // bytes one more is still read.
    while (!rewriter.first_headers_seen() && raw.size() <= kPeekBytes) {
      upstream::BodyStream::Piece piece =
          co_await NextPiece(*reply.stream, request.cancellation, idle);
      if (!piece.ok()) {
        BodyReadFailed(w, piece.error(), logger);
        co_return true;
      }
      if (!piece->has_value()) {
        ended = true;
        break;
      }
      raw.append(**piece);
      rewriter.Feed(**piece, out);
    }
    // Zero also covers headers not found within the bound and a body that ended before them. `out`
    // is dropped and `raw` sent, so the store's declared length still holds.
    if (rewriter.rewritten() == 0) {
      co_await RelayUnchanged(w, reply, std::move(raw), ended, request.cancellation, idle, logger);
      co_return true;
    }
    // Has to go before the copy, or the store's length would reach the viewer; StartStream gets no
    // length for the same reason.
    reply.headers.Remove("Content-Length");
    CopyStoreReplyHeaders(std::move(reply.headers), w.header());
    w.WriteHeader(reply.status);
    if (Status started = co_await w.StartStream(std::nullopt); !started.ok()) {
      StreamFailed(w, started.error(), logger);
      co_return true;
    }
    // Finish runs once for each rewritten body: here when the peek reached the end, otherwise in
    // SendMultipart.
    if (ended) rewriter.Finish(out);
    if (Result<size_t> sent = co_await w.WriteStream(out); !sent.ok()) {
      StreamFailed(w, sent.error(), logger);
      co_return true;
    }
    if (ended) {
      if (Status done = co_await w.EndStream(); !done.ok()) StreamFailed(w, done.error(), logger);
      co_return true;
    }
    // The same rewriter goes on, since the next piece may begin in the middle of a part or of a
    // header line.
    co_await SendMultipart(w, *reply.stream, rewriter, request.cancellation, idle, logger);
    co_return true;
  }

  // DICOM JSON or XML: held whole when it ends within the bound.
  std::string held;
  for (;;) {
    upstream::BodyStream::Piece piece =
        co_await NextPiece(*reply.stream, request.cancellation, idle);
    if (!piece.ok()) {
      BodyReadFailed(w, piece.error(), logger);
      co_return true;
    }
    if (!piece->has_value()) break;
    held.append(**piece);
    // Exactly `hold` bytes are still held. With a hold of 10 and pieces of 6, the second makes 12:
    // those 12 go first, unchanged, and the rest follows from the stream.
    if (held.size() > hold) {
      NotRewritten(logger, "streamed reply over " + std::to_string(hold) + " bytes");
      co_await RelayUnchanged(w, reply, std::move(held), false, request.cancellation, idle, logger);
      co_return true;
    }
  }
  // The stream is at its end and is let go before the body is set, so what the caller gets back is
  // a held reply.
  reply.stream.reset();
  reply.body = std::move(held);
  rewrite.RewriteBody(reply.body, reply.headers, *urls, logger);
  co_return false;
}

}  // namespace relay::api::handlers
