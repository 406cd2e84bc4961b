#pragma once

#include <chrono>
#include <cstdint>

#include "api/handlers/store_url_rewrite.h"
#include "common/asio.h"
#include "logger/logger.h"
#include "server/request.h"
#include "server/response_writer.h"
#include "store/client.h"

namespace relay::api::handlers {

// A DICOM JSON or XML reply that streams is held up to this many bytes to be rewritten whole
// (metadata replies are rarely over a few MB); a longer one goes as it came.
inline constexpr uint64_t kStoreUrlHoldBytes = uint64_t{64} << 20;

// The store's URLs in a streamed reply (`reply.stream` set). Its Location lines are rewritten;
// then by its type:
//  - DICOM JSON or XML: read whole up to `hold` bytes into `reply.body` (`reply.stream` reset),
//    for the caller to rewrite and send as a held reply; returns false. A longer body is sent
//    here as it came, what was read first and then the rest as it arrives, with a debug record.
//  - multipart/related without a Content-Encoding: sent here. When the first part's
//    Content-Location names the store, every part's is rewritten piece by piece (the length
//    changes, so it goes without Content-Length); when it does not, the reply goes as it came
//    (the store names every part or none).
//  - anything else: left for the caller to stream; returns false.
// Returns true when the reply has been written here. A store failure before anything was sent
// is the held path's 500 `Request failed: failed to read response body: …` and error record.
asio::awaitable<bool> RelayStreamWithStoreUrls(server::ResponseWriter& w, store::Response& reply,
                                               const server::Request& request,
                                               const StoreUrlRewrite& rewrite, uint64_t hold,
                                               std::chrono::milliseconds idle,
                                               const log::Logger& logger);

}  // namespace relay::api::handlers
