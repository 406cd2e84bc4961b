#pragma once

#include <string>
#include <string_view>

#include "server/handler.h"

namespace relay::api::middleware {

// The header that carries a request's ID, towards the viewer and towards the store.
inline constexpr std::string_view kRequestIdHeader = "X-Request-Id";

// Gives every request an ID: the viewer's X-Request-Id when it is a valid one (IsValidRequestId),
// otherwise a new one (NewRequestId). The ID replaces the request's X-Request-Id lines, so that
// the later steps, the access records and the call to the store all see it, and is set as the
// reply's X-Request-Id before the inner steps run.
server::Middleware RequestId();

// 1 to 128 visible ASCII characters (! to ~).
bool IsValidRequestId(std::string_view id);

// 128 random bits from the kernel's generator, as 32 lower-case hexadecimal digits.
std::string NewRequestId();

}  // namespace relay::api::middleware
