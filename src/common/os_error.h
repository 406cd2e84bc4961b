#pragma once

#include <string>
#include <string_view>

namespace relay {

// The C library's text for an errno value, as it has it ("Bad file descriptor"), never
// translated; "Unknown error" for a value it does not know. Safe from any thread and needs no
// memory: usable where a failure to write is being reported.
std::string_view OsErrorDescription(int error_number);

// The system's text for an errno value, starting in lower case ("permission denied"), as it
// reads inside a longer message ("open /etc/x: permission denied"); "unknown error N" for a
// value the C library does not know. Safe from any thread.
std::string OsErrorText(int error_number);

}  // namespace relay
