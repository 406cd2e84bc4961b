#pragma once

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
  // `urls` (may be null: no rewrite) turns the store's URLs in replies into the service's.
  DicomHandler(store::Client& client, const log::Logger& logger,
               const StoreUrlRewrite* urls = nullptr)
      : client_(client), logger_(logger), urls_(urls) {}

  asio::awaitable<void> ForwardRequest(server::ResponseWriter& w, server::Request& request) const;

 private:
  store::Client& client_;
  const log::Logger& logger_;
  const StoreUrlRewrite* urls_;
};

// The client, the logger and the rewrite must outlive the handler.
DicomHandler NewDicomHandler(store::Client& client, const log::Logger& logger,
                             const StoreUrlRewrite* urls = nullptr);

}  // namespace relay::api::handlers
