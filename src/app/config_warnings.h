#pragma once

#include <vector>

#include "config/warning.h"
#include "logger/logger.h"

namespace relay::app {

// One warn record for each warning the configuration's load returned, in order.
void LogConfigWarnings(const log::Logger& logger, const std::vector<config::Warning>& warnings);

}  // namespace relay::app
