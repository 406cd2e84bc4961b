/*
 * Turns the arguments after the program name into one command by exact, case-sensitive match;
 * whatever fits no option becomes a refusal whose text is ready for standard error.
 */
#include "app/command_line.h"

#include <string_view>

#include "app/texts.h"
#include "common/quote.h"

namespace relay::app {
namespace {

CommandLine Refuse(std::string_view cause) {
  std::string line(texts::kName);
  line.append(": ").append(cause).append("; ").append(texts::kUsage);
  return CommandLine{Command::kRefused, std::move(line)};
}

}  // namespace

CommandLine ParseCommandLine(std::span<const char* const> args) {
  if (args.empty()) return CommandLine{Command::kServe, {}};
  if (args.size() > 1) return Refuse(texts::kOneOptionAtMost);
  // A null entry is read as an empty argument, because a string_view must not be built from a null
  // pointer; it then matches no option and is refused.
  const std::string_view arg = args.front() == nullptr ? "" : args.front();
  if (arg == "--version") return CommandLine{Command::kVersion, {}};
  if (arg == "--help" || arg == "-h") return CommandLine{Command::kHelp, {}};
  if (arg == "--check") return CommandLine{Command::kCheck, {}};
  return Refuse(std::string(texts::kUnknownOption).append(Quote(arg)));
}

}  // namespace relay::app
