#pragma once

#include <vector>

#include "config/config.h"
#include "config/decoder.h"
#include "config/value.h"
#include "config/warning.h"

namespace relay::config {

// What looks wrong in a configuration that decoded: the file's unknown keys (its tree, against
// the keys the decode asked for), then empty or blank store identifiers, then allowed origins
// that can never match, or none at all (every origin allowed). Values are the effective ones,
// environment overrides included.
std::vector<Warning> ConfigWarnings(const Value& document, const KnownKeys& known,
                                    const Config& config);

}  // namespace relay::config
