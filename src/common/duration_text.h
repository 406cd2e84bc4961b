#pragma once

#include <chrono>
#include <string>

namespace relay {

// A bound as it reads in a message: whole seconds as "30s", anything else in milliseconds
// ("1500ms").
std::string DurationText(std::chrono::milliseconds d);

}  // namespace relay
