#pragma once

#include <ctime>
#include <string>

#include "common/asio.h"
#include "server/request.h"
#include "server/response_writer.h"

namespace relay::api::handlers {

// Liveness probe: 200 with {"status":"ok","timestamp":"<now>"}, the time in the local zone.
// Keeps no state and reads nothing from the request.
asio::awaitable<void> HealthCheck(server::ResponseWriter& w, server::Request& r);

// `when` in the process's local time zone as RFC 3339 to whole seconds:
// "2025-01-02T03:04:05Z", or with "+07:00" / "-03:30" when the zone is not at UTC.
std::string LocalRfc3339(std::time_t when);

}  // namespace relay::api::handlers
