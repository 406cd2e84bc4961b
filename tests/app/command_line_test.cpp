/*
 * Feeds argument lists to ParseCommandLine and checks both the command chosen and the refusal text
 * that goes with it.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace relay::app {
namespace {

// The arguments come without the program's name, so an empty list is a plain start and means
// kServe.
struct Case {
  std::vector<const char*> args;
  Command command;
};

class ParseCommandLineTest : public ::testing::TestWithParam<Case> {};

TEST_P(ParseCommandLineTest, OneCommandPerArgument) {
  const Case& c = GetParam();
  const CommandLine parsed = ParseCommandLine(c.args);
  EXPECT_EQ(parsed.command, c.command);
  // A refusal text is present exactly when the command is kRefused.
  EXPECT_EQ(parsed.refusal.empty(), c.command != Command::kRefused) << parsed.refusal;
  // Holds even for the argument "line\nbreak", so a refusal stays on one line whatever was typed.
  EXPECT_EQ(parsed.refusal.find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseCommandLineTest,
    ::testing::Values(Case{{}, Command::kServe}, Case{{"--version"}, Command::kVersion},
                      Case{{"--help"}, Command::kHelp}, Case{{"-h"}, Command::kHelp},
                      Case{{"--check"}, Command::kCheck}, Case{{"--Check"}, Command::kRefused},
                      Case{{"-v"}, Command::kRefused},
                      Case{{"--help", "--help"}, Command::kRefused},
                      Case{{"line\nbreak"}, Command::kRefused}));

}  // namespace
}  // namespace relay::app
