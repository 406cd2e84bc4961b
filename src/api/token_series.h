#pragma once

#include "auth/google_client.h"
#include "metrics/registry.h"

namespace relay::api {

// The token series, read from the client's cache at each scrape:
// dicomweb_relay_token_fetches_total, dicomweb_relay_token_fetch_failures_total and
// dicomweb_relay_token_expiry_seconds (seconds until the token held expires: 0 while none is
// held or it has expired, +Inf for a token that never expires). `client` must outlive
// `registry`'s use.
void AddTokenSeries(metrics::Registry& registry, const auth::GoogleClient& client);

}  // namespace relay::api
