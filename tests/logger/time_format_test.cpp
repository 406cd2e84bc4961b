/*
 * Pins the text of two time formats: the record time with milliseconds and offset, and the longer
 * diagnostic time with a trimmed fraction and a monotonic reading. Each test first sets a zone
 * through ScopedTimeZone, because the output depends on local time, and then formats a fixed
 * instant. The cache tests format several times in a row, so a result wrongly kept from an earlier
 * call would show.
 */
#include "logger/time_format.h"

#include <gtest/gtest.h>

#include <string>

#include "logger/capture.h"

namespace relay::log {
namespace {

using testing::PlusSevenZone;
using testing::ScopedTimeZone;

// 2023-11-14 22:13:20 UTC.
constexpr time_t kSecond = 1700000000;

std::string RecordTime(time_t second, long nanoseconds) {
  std::string out;
  AppendRecordTime(out, timespec{second, nanoseconds});
  return out;
}

struct RecordTimeCase {
  const char* zone;  // nullptr: the +07:00 zone
  long nanoseconds;
  const char* expected;
};

class RecordTimeTest : public ::testing::TestWithParam<RecordTimeCase> {};

TEST_P(RecordTimeTest, LocalTimeMillisecondsAndOffset) {
  const RecordTimeCase& c = GetParam();
  ScopedTimeZone zone(c.zone != nullptr ? c.zone : PlusSevenZone());
  EXPECT_EQ(RecordTime(kSecond, c.nanoseconds), c.expected);
}

// Nanoseconds are cut to milliseconds, not rounded: 999999999 stays .999 instead of carrying into
// the next second, and 7000000 is padded to .007. POSIX zone strings count west of Greenwich as
// positive, so XST+3:30 is behind UTC and 22:13:20 becomes 18:43:20 with -0330.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordTimeTest,
    ::testing::Values(RecordTimeCase{"UTC", 123999999, "2023-11-14T22:13:20.123Z"},
                      RecordTimeCase{"UTC", 0, "2023-11-14T22:13:20.000Z"},
                      RecordTimeCase{"UTC", 999999999, "2023-11-14T22:13:20.999Z"},
                      RecordTimeCase{"UTC", 7000000, "2023-11-14T22:13:20.007Z"},
                      RecordTimeCase{nullptr, 500000000, "2023-11-15T05:13:20.500+0700"},
                      RecordTimeCase{"XST+3:30", 1000000, "2023-11-14T18:43:20.001-0330"},
                      // A zone at offset zero that is not called UTC still gets Z.
                      RecordTimeCase{"GMT0", 0, "2023-11-14T22:13:20.000Z"}));

TEST(RecordTimeCacheTest, NoticesAZoneChangeWithinTheSameSecond) {
  ScopedTimeZone zone("UTC");
  EXPECT_EQ(RecordTime(kSecond, 0), "2023-11-14T22:13:20.000Z");
  // The second stays the same in all three calls, so a cache keyed by the second alone would give
  // the UTC text again.
  ScopedTimeZone::Set(PlusSevenZone());
  EXPECT_EQ(RecordTime(kSecond, 0), "2023-11-15T05:13:20.000+0700");
  ScopedTimeZone::Set("UTC");
  EXPECT_EQ(RecordTime(kSecond, 0), "2023-11-14T22:13:20.000Z");
}

TEST(RecordTimeCacheTest, NoticesSecondAndDaylightSavingChanges) {
  // Central Europe: 2023-03-26 01:00:00 UTC is when +0100 becomes +0200.
  ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const time_t change = 1679792400;
  // The calls step over the change and back. One second moves the clock from 01:59:59 to 03:00:00,
  // and going back must bring +0100 again.
  EXPECT_EQ(RecordTime(change - 1, 0), "2023-03-26T01:59:59.000+0100");
  EXPECT_EQ(RecordTime(change, 0), "2023-03-26T03:00:00.000+0200");
  EXPECT_EQ(RecordTime(change - 1, 0), "2023-03-26T01:59:59.000+0100");
}

struct DiagnosticTimeCase {
  const char* zone;
  long nanoseconds;
  std::chrono::nanoseconds since_start;
  const char* expected;
};

class DiagnosticTimeTest : public ::testing::TestWithParam<DiagnosticTimeCase> {};

TEST_P(DiagnosticTimeTest, GoStyleTimeWithMonotonicReading) {
  const DiagnosticTimeCase& c = GetParam();
  ScopedTimeZone zone(c.zone != nullptr ? c.zone : PlusSevenZone());
  std::string out;
  AppendDiagnosticTime(out, timespec{kSecond, c.nanoseconds}, c.since_start);
  EXPECT_EQ(out, c.expected);
}

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Trailing zeros of the fraction go, and with zero nanoseconds the point goes too: 120000000 gives
// .12, while 5 needs all nine digits. The monotonic part keeps nine digits in each case, so 3723 s
// and 5 ns give 3723.000000005.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiagnosticTimeTest,
    ::testing::Values(DiagnosticTimeCase{"UTC", 0, nanoseconds(0),
                                         "2023-11-14 22:13:20 +0000 UTC m=+0.000000000"},
                      DiagnosticTimeCase{"UTC", 120000000, seconds(1) + nanoseconds(500000000),
                                         "2023-11-14 22:13:20.12 +0000 UTC m=+1.500000000"},
                      DiagnosticTimeCase{
                          "UTC", 123456789, seconds(3723) + nanoseconds(5),
                          "2023-11-14 22:13:20.123456789 +0000 UTC m=+3723.000000005"},
                      DiagnosticTimeCase{"UTC", 5, nanoseconds(42),
                                         "2023-11-14 22:13:20.000000005 +0000 UTC m=+0.000000042"},
                      DiagnosticTimeCase{"XST+3:30", 100000000, seconds(2),
                                         "2023-11-14 18:43:20.1 -0330 XST m=+2.000000000"}));

TEST(DiagnosticTimeTest, PlusSevenZoneShowsOffsetAndAbbreviation) {
  ScopedTimeZone zone(PlusSevenZone());
  std::string out;
  // Seven hours after 22:13:20 UTC is 05:13:20 on the next day, so the date must move as well.
  AppendDiagnosticTime(out, timespec{kSecond, 250000000}, seconds(10));
  // Asia/Bangkok's abbreviation is "+07", the POSIX stand-in's "ICT".
  EXPECT_TRUE(out == "2023-11-15 05:13:20.25 +0700 +07 m=+10.000000000" ||
              out == "2023-11-15 05:13:20.25 +0700 ICT m=+10.000000000")
      << out;
}

}  // namespace
}  // namespace relay::log
