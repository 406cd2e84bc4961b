#pragma once

#include <string>
#include <string_view>

#include "logger/logger.h"
#include "server/handler.h"
#include "server/request.h"
#include "signin/settings.h"
#include "signin/verifier.h"

namespace relay::api::middleware {

// The token a request carries in `mode`: the bearer token of Authorization (oidc) or the
// Identity-Aware Proxy's assertion (iap); empty when there is none.
std::string RequestToken(const server::Request& request, signin::Mode mode);

// The sign-in step of the DICOMweb routes, in place of AuditLog when a mode is on. A request
// whose token the verifier allows goes on, without the viewer's Authorization and IAP lines, and
// its "DICOM Access" record names the user. Any other is answered here: 401 with
// WWW-Authenticate (error="invalid_token" for a bad token), 403 (error="insufficient_scope")
// for a missing required claim, 503 while no signing key could be fetched; each refusal leaves
// one "Access denied" warn record with the reason, method and path, never the token. The
// verifier and the logger must outlive the returned middleware.
server::Middleware SignIn(const signin::Verifier& verifier, signin::Mode mode,
                          const log::Logger& logger);

}  // namespace relay::api::middleware
