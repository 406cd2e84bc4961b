#pragma once

#include <span>
#include <string>

namespace relay::app {

// What the process was asked to do.
enum class Command {
  kServe,    // no argument: run the service
  kVersion,  // --version
  kHelp,     // --help, -h
  kCheck,    // --check
  kRefused,  // anything else, or more than one argument
};

struct CommandLine {
  Command command = Command::kServe;
  std::string refusal;  // kRefused: the one line for standard error, without its newline
};

// Reads the arguments after the program name.
CommandLine ParseCommandLine(std::span<const char* const> args);

}  // namespace relay::app
