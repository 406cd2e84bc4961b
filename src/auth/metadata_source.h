#pragma once

#include <memory>
#include <string>

#include "auth/fetch_context.h"

namespace relay::auth {

// Tokens of the machine's default service account from the metadata server at `host` (host or
// host:port): a plain-HTTP GET, never through a proxy, with "Metadata-Flavor: Google". A reply
// without that header did not come from a metadata server and is refused. Errors read
// "metadata server: cannot fetch token: <cause>".
std::shared_ptr<TokenSource> NewMetadataSource(std::string host);

}  // namespace relay::auth
