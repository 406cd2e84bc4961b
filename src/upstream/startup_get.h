#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "http/headers.h"
#include "upstream/transport.h"

namespace relay::upstream {

// One plain-HTTP GET made on the calling thread and waited for, for what start-up decides
// before any I/O thread runs (whether the metadata server of the machine answers). Never through
// a proxy, no redirect followed, bounded by `timeout` as a whole, name resolution included; the
// body is cut at `max_body_bytes`. Never call it on an I/O thread. Errors read
// `Get "<url>": <cause>`.
Result<Response> StartupGet(std::string_view url, const http::Headers& headers,
                            std::chrono::milliseconds timeout, uint64_t max_body_bytes);

}  // namespace relay::upstream
