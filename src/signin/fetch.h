#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/asio.h"
#include "common/error.h"
#include "upstream/transport.h"

namespace relay::signin {

// Bound on a key set or discovery document held in memory.
inline constexpr uint64_t kMaxDocumentBytes = 1 << 20;

// One GET of a JSON document through the service's HTTPS client (its trust store, proxies and
// redirects), bounded by `timeout`. Any status but 200 fails, naming the status line.
asio::awaitable<Result<upstream::Response>> FetchDocument(upstream::Transport& transport,
                                                          std::string url,
                                                          std::chrono::milliseconds timeout);

// The max-age of a Cache-Control value, in seconds; nullopt when it names none.
std::optional<int64_t> MaxAge(std::string_view cache_control);

}  // namespace relay::signin
