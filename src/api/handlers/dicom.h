#pragma once

#include <cstdint>

#include "api/handlers/store_url_rewrite.h"
#include "common/asio.h"
#include "logger/logger.h"
#include "server/request.h"
#include "server/response_writer.h"
#include "store/client.h"

namespace relay::api::handlers {

// Turns every DICOMweb request into one call of the store and relays the store's status,
// headers (one value each, see forwarded_headers.h) and body. Answers by itself only when the
// method is not one DICOMweb uses (405), when the path would leave the store's base (400), when
// the body is larger than the request's bound (413) and when no reply can be obtained by the
// request's write deadline (500). Built once; keeps nothing between requests.
class DicomHandler {
 public:
  // `stream_threshold_bytes`: the server's threshold for streamed request bodies (0: none), so
  // that only a body held whole is allocated up front.
  // `urls` (may be null: no rewrite) turns the store's URLs in replies into the service's.
  DicomHandler(store::Client& client, const log::Logger& logger,
               uint64_t stream_threshold_bytes = 0, const StoreUrlRewrite* urls = nullptr)
      : client_(client), logger_(logger), stream_threshold_(stream_threshold_bytes), urls_(urls) {}

  asio::awaitable<void> ForwardRequest(server::ResponseWriter& w, server::Request& request) const;

 private:
  // 413 for a body over its bound, else the "Failed to read request body" record and 500.
  void WriteBodyFailure(server::ResponseWriter& w, const Error& error) const;

  store::Client& client_;
  const log::Logger& logger_;
  uint64_t stream_threshold_;
  const StoreUrlRewrite* urls_;
};

// The client, the logger and the rewrite must outlive the handler.
DicomHandler NewDicomHandler(store::Client& client, const log::Logger& logger,
                             uint64_t stream_threshold_bytes = 0,
                             const StoreUrlRewrite* urls = nullptr);

}  // namespace relay::api::handlers
