/*
 * Pins down the text of a crash report at three levels: reducing a demangled symbol to a function
 * name, laying out a fixed list of frames, and writing a report to standard error. The first two
 * work on plain values and need no real stack. The last captures standard error and strips colour
 * before comparing. The plain layout is the reference for the coloured one.
 */
#include "api/middleware/crash_report.h"

#include <gtest/gtest.h>

#include "api/stderr_capture.h"

namespace relay::api::middleware {
namespace {

TEST(FunctionNameWithoutArguments, DropsArgumentsQualifiersClonesAndReturnTypes) {
  // These inputs defeat a cut at the first parenthesis or the last blank: "(anonymous namespace)"
  // and "operator()" hold parentheses of their own, "operator new" and "operator unsigned long"
  // hold blanks that belong to the name, and in "operator<" or "operator->" the bracket opens or
  // closes no template list.
  const std::pair<const char*, const char*> cases[] = {
      {"relay::f(int)", "relay::f"},
      {"relay::X::g(std::string const&) const &&", "relay::X::g"},
      {"relay::h() [clone .actor]", "relay::h"},
      {"relay::h() [clone .cold] [clone .isra.0]", "relay::h"},
      {"void relay::f<int>(int)", "relay::f<int>"},
      {"unsigned long relay::f<1ul>()", "relay::f<1ul>"},
      {"std::vector<int, std::allocator<int> > relay::v<int>()", "relay::v<int>"},
      {"relay::X::operator()(int) const", "relay::X::operator()"},
      {"relay::X::operator<(relay::X const&) const", "relay::X::operator<"},
      {"relay::X::operator<<(std::ostream&)", "relay::X::operator<<"},
      {"relay::X::operator->()", "relay::X::operator->"},
      {"operator new(unsigned long)", "operator new"},
      {"relay::X::operator unsigned long() const", "relay::X::operator unsigned long"},
      {"relay::(anonymous namespace)::Boom(relay::http::Request&)",
       "relay::(anonymous namespace)::Boom"},
      {"(anonymous namespace)::Boom()", "(anonymous namespace)::Boom"},
      {"relay::f(int)::{lambda(int)#1}::operator()(int) const",
       "relay::f(int)::{lambda(int)#1}::operator()"},
      {"relay::X::f() const::{lambda()#1}::_FUN()", "relay::X::f() const::{lambda()#1}::_FUN"},
      {"relay::f()::{lambda()#1}", "relay::f()::{lambda()#1}"},
      {"main", "main"},
      {"", ""},
  };
  for (const auto& [demangled, expected] : cases) {
    EXPECT_EQ(FunctionNameWithoutArguments(demangled), expected) << demangled;
  }
}

const std::vector<CrashFrame> kFrames = {
    {"relay::api::Fail", "/src/api/fail.cpp", 12},
    {"main", "/src/main.cpp", 3},
    {"_start", "relay", 0},
};

TEST(LayOutCrashReport, PlainLayout) {
  EXPECT_EQ(LayOutCrashReport("boom", kFrames, false),
            "\n"
            " panic: boom\n"
            " \n"
            " -> relay::api::Fail\n"
            " ->   /src/api/fail.cpp:12\n"
            "\n"
            "    main\n"
            "      /src/main.cpp:3\n"
            "    _start\n"
            "      relay:0\n"
            "    \n");
}

TEST(LayOutCrashReport, ColouredLayoutOnlyAddsSequences) {
  std::string coloured = LayOutCrashReport("boom", kFrames, true);
  EXPECT_NE(coloured.find("\033["), std::string::npos);
  EXPECT_EQ(testing::WithoutColour(coloured), LayOutCrashReport("boom", kFrames, false));
  // The raising frame stands out from its callers.
  EXPECT_NE(coloured.find("\033[31;1m -> \033[0m\033[35;1mrelay::api::\033[0m\033[31;1mFail\n"),
            std::string::npos)
      << coloured;
  // `main` has no namespace part, yet the colour pair for that part is still written around
  // nothing.
  EXPECT_NE(coloured.find("\033[37;1m    \033[0m\033[33m\033[0m\033[32;1mmain\n"),
            std::string::npos)
      << coloured;
}

TEST(WriteCrashReport, ShowsTheCallerWhenNoStackWasRecorded) {
  testing::StderrCapture capture;
  WriteCrashReport("no stack", nullptr);
  std::string report = testing::WithoutColour(capture.Take());
  EXPECT_TRUE(report.starts_with("\n panic: no stack\n \n -> "));
  // The first frame shown is this test, not the reporting code.
  std::string first =
      report.substr(report.find(" -> "), report.find('\n', 20) - report.find(" -> "));
  EXPECT_NE(first.find("WriteCrashReport_ShowsTheCallerWhenNoStackWasRecorded"), std::string::npos)
      << report;
}

}  // namespace
}  // namespace relay::api::middleware
