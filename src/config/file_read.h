#pragma once

#include <string>

#include "common/error.h"

namespace relay::config {

// The whole content of the file at `path`. Errors name the step and the path, as in
// "open /srv/config/config.yaml: permission denied" or "read <path>: file too large".
//
// Opening never waits (a FIFO without a writer reads as empty rather than blocking start-up),
// and the content is capped, so that a device such as /dev/zero cannot exhaust memory.
Result<std::string> ReadConfigFile(const std::string& path);

}  // namespace relay::config
