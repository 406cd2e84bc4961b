#pragma once

#include <string_view>

namespace relay::log {

// Writes "YYYY/MM/DD HH:MM:SS message" (local time) to standard error as one line, adding the
// newline when the message has none. Used before the logger exists and for the HTTP server's
// own diagnostics.
void WritePlainStderr(std::string_view message);

}  // namespace relay::log
