/*
 * Checks the texts for operating system error numbers, with and without a capital, and the text
 * form of durations.
 */
#include "common/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "common/duration_text.h"

namespace relay {
namespace {

// Only the text form carries the number of an unknown error: 99999 gives "unknown error 99999"
// there but plain "Unknown error" as a description.
TEST(OsErrorTest, TextsInsideAndOnTheirOwn) {
  struct Case {
    int error;
    const char* description;
    const char* text;
  };
  const Case cases[] = {
      {EACCES, "Permission denied", "permission denied"},
      {ENOENT, "No such file or directory", "no such file or directory"},
      {EIO, "Input/output error", "input/output error"},
      {EBADF, "Bad file descriptor", "bad file descriptor"},
      {99999, "Unknown error", "unknown error 99999"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OsErrorDescription(c.error), c.description) << c.error;
    EXPECT_EQ(OsErrorText(c.error), c.text) << c.error;
  }
}

// 1500 and 999 are no multiples of 1000, so they stay in milliseconds instead of being rounded.
TEST(DurationTextTest, WholeSecondsOrMilliseconds) {
  using std::chrono::milliseconds;
  EXPECT_EQ(DurationText(milliseconds(30000)), "30s");
  EXPECT_EQ(DurationText(milliseconds(0)), "0s");
  EXPECT_EQ(DurationText(milliseconds(1500)), "1500ms");
  EXPECT_EQ(DurationText(milliseconds(999)), "999ms");
}

}  // namespace
}  // namespace relay
