#pragma once

#include <memory>
#include <string>

#include "auth/fetch_context.h"

namespace relay::auth {

// For credentials that are accepted but cannot give a token in this service: every request
// fails with `reason`.
std::shared_ptr<TokenSource> NewUnavailableSource(std::string reason);

}  // namespace relay::auth
