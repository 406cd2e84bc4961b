#pragma once

#include <cstdint>

namespace relay::http {

// The bound on a body held whole in memory, either way, when the configuration sets none.
inline constexpr uint64_t kDefaultMaxBodyBytes = uint64_t{1} << 30;

// Bodies larger than this are streamed through rather than held, when the configuration sets
// no threshold.
inline constexpr uint64_t kDefaultStreamThresholdBytes = uint64_t{8} << 20;

// The configured stream threshold (server.stream_threshold_bytes): 0 or less means the default.
inline constexpr uint64_t StreamThreshold(int64_t configured) {
  return configured > 0 ? static_cast<uint64_t>(configured) : kDefaultStreamThresholdBytes;
}

// A configured body bound (server.max_*_body_bytes): 0 or less means none, since every body over
// the stream threshold is streamed rather than held.
inline constexpr uint64_t BodyBound(int64_t configured) {
  return configured > 0 ? static_cast<uint64_t>(configured) : UINT64_MAX;
}

}  // namespace relay::http
