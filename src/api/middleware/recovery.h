#pragma once

#include "api/middleware/crash_report.h"
#include "server/handler.h"

namespace relay::api::middleware {

// Turns an unexpected failure (an exception) escaping the later steps into a crash report on
// standard error and status 500 with an empty body on the writer this step was given. The
// server's abort signal (server::AbortHandler) passes through unchanged. A request whose first
// Connection value is exactly "Upgrade" gets no status here. Throw Panic rather than another
// exception type to have the report show the stack where the failure arose.
server::Middleware Recoverer();

}  // namespace relay::api::middleware
