#pragma once

#include <cstdint>
#include <optional>

namespace relay::auth {

// What a token cache holds and how its token requests went, read at one moment: for the
// readiness probe and the metrics, never on the token's own path.
struct TokenStatus {
  bool held = false;         // a token has been obtained (it may have expired since)
  bool fresh = false;        // the token held is usable now (TokenIsFresh)
  bool last_failed = false;  // the last token request that ended failed
  uint64_t fetches = 0;      // token requests ended, failed or not
  uint64_t failures = 0;     // of those, the failed ones
  // Seconds until the token held expires (negative once it has); none when no token is held or
  // it never expires.
  std::optional<double> seconds_left;
};

}  // namespace relay::auth
