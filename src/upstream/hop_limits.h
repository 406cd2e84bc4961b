#pragma once

#include <chrono>
#include <cstddef>

namespace relay::upstream {

// Bounds every hop has, over either engine.

// Resolving, connecting and the TLS handshake together.
inline constexpr auto kConnectTimeout = std::chrono::seconds(10);
// A reply's header block (the final reply's names and values and any informational reply's
// before it).
inline constexpr size_t kMaxReplyHeaderBytes = 64 * 1024;

}  // namespace relay::upstream
