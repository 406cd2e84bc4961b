#pragma once

#include "common/asio.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "logger/logger.h"
#include "proxy/client.h"

namespace relay::api::handlers {

// Turns every DICOMweb request into one call of the store and relays the store's status,
// headers (one value each) and body. Answers by itself only when the path would leave the
// store's base (400), when the body is larger than the request's bound (413) and when no reply
// can be obtained (500). Built once; keeps nothing between requests.
class DicomHandler {
 public:
  DicomHandler(proxy::Client& client, const log::Logger& logger)
      : client_(client), logger_(logger) {}

  asio::awaitable<void> ForwardRequest(http::ResponseWriter& w, http::Request& request) const;

 private:
  proxy::Client& client_;
  const log::Logger& logger_;
};

// The client and the logger must outlive the handler.
DicomHandler NewDicomHandler(proxy::Client& client, const log::Logger& logger);

}  // namespace relay::api::handlers
