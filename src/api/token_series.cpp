/*
 * Registers three token metrics whose callbacks keep a reference to the client and ask it for its
 * status when they run, so no copy of the numbers is kept here.
 */
#include "api/token_series.h"

#include <algorithm>
#include <limits>

namespace relay::api {

void AddTokenSeries(metrics::Registry& registry, const auth::GoogleClient& client) {
  registry.AddCallback("dicomweb_relay_token_fetches_total", "Access token requests that ended.",
                       metrics::Type::kCounter, {},
                       [&client] { return static_cast<double>(client.token_status().fetches); });
  registry.AddCallback("dicomweb_relay_token_fetch_failures_total",
                       "Access token requests that failed.", metrics::Type::kCounter, {},
                       [&client] { return static_cast<double>(client.token_status().failures); });
  registry.AddCallback("dicomweb_relay_token_expiry_seconds",
                       "Seconds until the access token held expires.", metrics::Type::kGauge, {},
                       [&client] {
                         // One snapshot serves all three cases, so the held flag and the remaining
                         // time belong together.
                         const auth::TokenStatus status = client.token_status();
                         if (!status.held) return 0.0;
                         if (!status.seconds_left) return std::numeric_limits<double>::infinity();
                         // With 120 seconds left this gives 120; three seconds past expiry, -3
                         // becomes 0.
                         return std::max(0.0, *status.seconds_left);
                       });
}

}  // namespace relay::api
