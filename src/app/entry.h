#pragma once

#include <span>

namespace relay::app {

// The program: reads the arguments after the program name and runs the service, --check,
// --help or --version. Returns the exit status (2 for arguments that are refused).
int Main(std::span<const char* const> args);

}  // namespace relay::app
