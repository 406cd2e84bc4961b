#pragma once

#include <time.h>

#include <chrono>
#include <string>

namespace relay::log {

// The moment of a record: the wall clock for the record itself, the monotonic clock for the
// write-error diagnostic's " m=+" reading.
struct Timestamp {
  timespec wall{};
  timespec monotonic{};

  static Timestamp Now();
};

// "2006-01-02T15:04:05.000Z" or "...000+0700": local time, milliseconds truncated, `Z` for a zero
// offset. The broken-down local time is kept per thread for the current second, so most records
// cost no time-zone conversion; a change of second or of the process's zone (tzset) is noticed.
void AppendRecordTime(std::string& out, const timespec& wall);

// "2006-01-02 15:04:05.123456789 +0700 +07 m=+1.000000000": local time with the fraction up to
// nine digits (trailing zeros dropped, the point too when nothing is left), numeric offset, zone
// abbreviation and the monotonic seconds since the process started.
void AppendDiagnosticTime(std::string& out, const timespec& wall,
                          std::chrono::nanoseconds since_start);

// Monotonic time elapsed since this process started (since this library was initialised).
std::chrono::nanoseconds SinceProcessStart(const timespec& monotonic);

}  // namespace relay::log
