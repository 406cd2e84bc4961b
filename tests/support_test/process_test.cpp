/*
 * Starts real programs through Process and checks what a caller gets back: exit status, output, a
 * signal's number and a start-up error.
 */
#include "support/process.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace relay::testing {
namespace {

using namespace std::chrono_literals;

TEST(Process, RunsWithArgumentsEnvironmentAndDirectory) {
  // Set in this process first, so that the nullopt entry below has something to remove; the shell
  // then prints gone for it.
  setenv("RELAY_PROCESS_TEST_DROP", "present", 1);
  ProcessOptions options;
  options.program = "/bin/sh";
  options.args = {"-c",
                  "echo \"$0 $RELAY_A ${RELAY_PROCESS_TEST_DROP:-gone} $(pwd)\"; echo err >&2; "
                  "exit 3",
                  "arg0"};
  options.env = {{"RELAY_A", "set"}, {"RELAY_PROCESS_TEST_DROP", std::nullopt}};
  options.cwd = "/tmp";
  std::string error;
  auto p = Process::Start(options, &error);
  unsetenv("RELAY_PROCESS_TEST_DROP");
  ASSERT_TRUE(p) << error;
  EXPECT_EQ(p->Wait(10s), 3);
  EXPECT_EQ(p->Stdout(), "arg0 set gone /tmp\n");
  EXPECT_EQ(p->Stderr(), "err\n");
}

TEST(Process, StopsWithASignalAndReportsIt) {
  ProcessOptions options;
  options.program = "/bin/sleep";
  options.args = {"30"};
  auto p = Process::Start(options);
  ASSERT_TRUE(p);
  // The sleep outlasts 50 ms, so Wait gives no value and the program is still there to be stopped.
  EXPECT_FALSE(p->Wait(50ms).has_value());
  // A signal death reads as in a shell: 128 + 15 = 143 for SIGTERM.
  EXPECT_EQ(p->Stop(SIGTERM, 10s), 128 + SIGTERM);
}

TEST(Process, ReportsAProgramThatCannotStart) {
  ProcessOptions options;
  options.program = "/nonexistent/program";
  std::string error;
  EXPECT_FALSE(Process::Start(options, &error));
  EXPECT_NE(error.find("/nonexistent/program"), std::string::npos);
}

}  // namespace
}  // namespace relay::testing
