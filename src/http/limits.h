#pragma once

#include <cstdint>

namespace relay::http {

// The bound on a body held whole in memory, either way, when the configuration sets none.
inline constexpr uint64_t kDefaultMaxBodyBytes = uint64_t{1} << 30;

}  // namespace relay::http
