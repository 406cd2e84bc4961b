/*
 * Maps the parsed command to an action and an exit status. Version and help go to standard output
 * and return 0, a refusal goes to standard error and returns 2, and serving and checking return
 * the status of the function they call.
 */
#include "app/entry.h"

#include <signal.h>

#include <cstdio>
#include <string>

#include "app/check.h"
#include "app/command_line.h"
#include "app/lifecycle.h"
#include "app/texts.h"
#include "logger/logger.h"

namespace relay::app {
namespace {

std::string VersionLine() {
  std::string line(texts::kName);
  line.append(" ").append(RELAY_VERSION).append("\n");
  return line;
}

void WriteStderrLine(const std::string& line) {
  // The newline is joined first so that the line goes out in a single write call.
  const std::string out = line + "\n";
  (void)std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace

int Main(std::span<const char* const> args) {
  const CommandLine command_line = ParseCommandLine(args);
  switch (command_line.command) {
    case Command::kServe:
      return Run();
    case Command::kVersion:
      log::WriteStdoutLine(VersionLine());
      return 0;
    case Command::kHelp:
      log::WriteStdoutLine(VersionLine() + "\n" + std::string(texts::kHelp));
      return 0;
    case Command::kCheck:
      // A peer that goes away must fail a write, not end the process.
      signal(SIGPIPE, SIG_IGN);
      return RunCheck();
    case Command::kRefused:
      WriteStderrLine(command_line.refusal);
      return 2;
  }
  return 2;
}

}  // namespace relay::app
