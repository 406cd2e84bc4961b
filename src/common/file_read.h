#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace relay {

// The whole content of the file at `path`, at most `limit` bytes. Errors name the step and the
// path, as in "open /srv/config/config.yaml: permission denied" or "read <path>: file too large".
//
// Opening never waits (a FIFO without a writer reads as empty rather than blocking start-up),
// and the content is capped, so that a device such as /dev/zero cannot exhaust memory.
Result<std::string> ReadWholeFile(const std::string& path, uint64_t limit);

}  // namespace relay
