#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/asio.h"
#include "http/headers.h"
#include "logger/logger.h"
#include "server/response_writer.h"
#include "upstream/body_stream.h"

namespace relay::api::handlers {

// The next piece of the store's body (nothing at its end), or why there is none: the pull is cut
// when nothing comes for `idle` ("context deadline exceeded"), or when the viewer leaves
// ("client disconnected").
asio::awaitable<upstream::BodyStream::Piece> NextPiece(upstream::BodyReader& reader,
                                                       asio::cancellation_slot viewer_gone,
                                                       std::chrono::milliseconds idle);

// Copies a store reply too large to hold to the viewer as it arrives: the head (status and
// header lines already set on `w`) goes at once, with `length` as its Content-Length when
// known; each piece is pulled from the store only after the previous one is in the viewer's
// socket, so a slow viewer slows the store down. Any failure after the head leaves the viewer's
// message cut (no last chunk, fewer bytes than declared) and writes the "Response streaming
// failed" record with the cause: the store resetting or going silent for `idle` (nothing
// arrives), the viewer leaving (`viewer_gone` fires) or not taking a piece in time.
// `first`: bytes of the body already read from `reader`, sent before the rest (and freed once
// sent); `reader_ended`: they were the whole body.
asio::awaitable<void> RelayStreamedReply(server::ResponseWriter& w, upstream::BodyReader& reader,
                                         std::optional<uint64_t> length,
                                         asio::cancellation_slot viewer_gone,
                                         std::chrono::milliseconds idle, const log::Logger& logger,
                                         std::string first = {}, bool reader_ended = false);

// The store's declared body length: its Content-Length when that is a plain decimal number.
std::optional<uint64_t> DeclaredLength(const http::Headers& headers);

}  // namespace relay::api::handlers
