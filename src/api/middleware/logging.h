#pragma once

#include <string_view>

#include "logger/logger.h"
#include "server/handler.h"

namespace relay::api::middleware {

// The request log: one "API Request" record (info) per request that the inner steps complete,
// with method, decoded path, raw query, status, latency, client address, user agent and body
// bytes, then the request's ID (the X-Request-Id line RequestId set). The logger must outlive the
// returned middleware.
server::Middleware Logger(const log::Logger& logger);

// The audit step of the DICOMweb routes: one "DICOM Access" record (info) per request that the
// inner steps complete, the request's ID last. The logger must outlive the returned middleware.
server::Middleware AuditLog(const log::Logger& logger);

// Runs `next` and then writes the "DICOM Access" record naming `user_id`: the audit step itself,
// for steps that know who the user is. `logger` and `next` must outlive the call.
asio::awaitable<void> AuditRequest(const log::Logger& logger, const server::Handler& next,
                                   server::ResponseWriter& w, server::Request& request,
                                   std::string_view user_id);

}  // namespace relay::api::middleware
