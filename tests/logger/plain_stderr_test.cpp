/*
 * Checks that WritePlainStderr prints a message to standard error as a 20-character time stamp,
 * then the text, closed by one newline whether or not the message already ends with one.
 */
#include "logger/plain_stderr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "logger/capture.h"

namespace relay::log {
namespace {

using testing::RedirectedFd;

struct PlainCase {
  const char* message;
  const char* expected_after_stamp;
};

class PlainStderrTest : public ::testing::TestWithParam<PlainCase> {};

TEST_P(PlainStderrTest, WritesStampedLineWithOneNewline) {
  RedirectedFd err(STDERR_FILENO);
  WritePlainStderr(GetParam().message);
  const std::string text = err.Release();
  // Nineteen characters of date and time plus the closing blank make 20, hence the split at 20
  // below.
  static const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  // substr throws when its start lies past the end, so a short output must stop the test here.
  ASSERT_GE(text.size(), 20u) << text;
  EXPECT_TRUE(std::regex_match(text.substr(0, 20), stamp)) << text;
  EXPECT_EQ(text.substr(20), GetParam().expected_after_stamp);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlainStderrTest,
    ::testing::Values(PlainCase{"Failed to load configuration: no such file",
                                "Failed to load configuration: no such file\n"},
                      PlainCase{"already ends\n", "already ends\n"},
                      PlainCase{"two\nlines", "two\nlines\n"}, PlainCase{"", "\n"}));

}  // namespace
}  // namespace relay::log
