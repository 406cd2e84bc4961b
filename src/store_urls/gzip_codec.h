#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace relay::store_urls {

// The whole of a gzip body decoded (one member or several), at most `limit` bytes of it.
Result<std::string> GunzipWhole(std::string_view gzip, uint64_t limit);

// `data` as one gzip member, at zlib's fastest level: the body was compressed once by the store
// for the wire, and a rewrite should cost the viewer as little time as it can.
Result<std::string> GzipWhole(std::string_view data);

}  // namespace relay::store_urls
