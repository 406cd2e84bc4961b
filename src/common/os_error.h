#pragma once

#include <string>

namespace relay {

// The system's text for an errno value, starting in lower case ("permission denied"), as it
// reads inside a longer message ("open /etc/x: permission denied").
std::string OsErrorText(int error_number);

}  // namespace relay
