/*
 * Renders wall-clock times for records and diagnostics, and measures the time since process start.
 * Both renderers go through a per-thread cache of one converted second, so further calls within
 * that second skip the calendar conversion and format only the fraction. The cache is refilled
 * when the second or the process's zone differs, and being thread-local it needs no lock.
 */
#include "logger/time_format.h"

#include <cstdint>
#include <cstring>

#include "logger/texts.h"

namespace relay::log {
namespace {

int64_t ToNanoseconds(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

timespec ReadClock(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return t;
}

// Read once during static initialisation and never written again.
const int64_t kProcessStartNs = ToNanoseconds(ReadClock(CLOCK_MONOTONIC));

// What tzset() leaves behind; a different value means the process's zone has changed since the
// cached second was converted.
struct ZoneIdentity {
  long seconds_west;
  int daylight;
  const char* standard_name;
  const char* daylight_name;

  // The names compare by address, not by characters, which keeps the check cheap enough to run on
  // every lookup.
  bool operator==(const ZoneIdentity&) const = default;
};

ZoneIdentity CurrentZone() {
  return ZoneIdentity{::timezone, ::daylight, ::tzname[0], ::tzname[1]};
}

// Writes `value` as at least `width` decimal digits (zero-padded) and returns the end.
char* PutDecimal(char* p, int64_t value, int width) {
  char digits[24];
  int n = 0;
  const bool negative = value < 0;
  // Negated as unsigned because the magnitude of the lowest int64_t, 2^63, does not fit the signed
  // type.
  uint64_t v = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  // Digits come out lowest first and are reversed below; do-while gives zero its one digit. 7 at
  // width 3 collects 7, 0, 0 and is written as 007.
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width) digits[n++] = '0';
  // The sign is not counted in `width`: -5 at width 4 becomes -0005.
  if (negative) *p++ = '-';
  while (n > 0) *p++ = digits[--n];
  return p;
}

// One converted second of local time, kept per thread.
struct LocalSecond {
  bool valid = false;
  time_t second = 0;
  ZoneIdentity zone{};
  char date[16] = {};  // "2006-01-02"
  // No terminator is written after the date, and years past 9999 make it longer, so readers need
  // this length.
  size_t date_len = 0;
  char clock[9] = {};   // "15:04:05"
  char offset[6] = {};  // "+0700", "+0000"
  bool utc = false;
  char abbreviation[16] = {};
};

void Convert(LocalSecond& s, time_t second) {
  tm local{};
  if (localtime_r(&second, &local) == nullptr) {
    // Out of the representable range: show UTC rather than nothing.
    gmtime_r(&second, &local);
    local.tm_gmtoff = 0;
    local.tm_zone = "UTC";
  }
  // tm_year is an int counted from 1900; adding in 64 bits keeps an extreme year from overflowing.
  char* p = PutDecimal(s.date, local.tm_year + int64_t{1900}, 4);
  *p++ = '-';
  p = PutDecimal(p, local.tm_mon + 1, 2);
  *p++ = '-';
  p = PutDecimal(p, local.tm_mday, 2);
  s.date_len = static_cast<size_t>(p - s.date);
  p = PutDecimal(s.clock, local.tm_hour, 2);
  *p++ = ':';
  p = PutDecimal(p, local.tm_min, 2);
  *p++ = ':';
  PutDecimal(p, local.tm_sec, 2);
  const long offset_minutes = local.tm_gmtoff / 60;  // seconds of offset are not shown
  const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  s.offset[0] = local.tm_gmtoff < 0 ? '-' : '+';
  // Hours and minutes are packed into one number: 19800 s is 330 minutes, 5 * 100 + 30 = 530,
  // written as 0530 after the sign.
  PutDecimal(s.offset + 1, magnitude / 60 * 100 + magnitude % 60, 4);
  // Goes by the offset, not the name, so any zone currently at offset zero is shown with Z in
  // records.
  s.utc = local.tm_gmtoff == 0;
  const char* zone_name = local.tm_zone != nullptr ? local.tm_zone : "";
  std::strncpy(s.abbreviation, zone_name, sizeof s.abbreviation - 1);
  // strncpy adds no terminator when the name fills the space; longer names are cut to 15
  // characters.
  s.abbreviation[sizeof s.abbreviation - 1] = '\0';
  s.second = second;
  // Read after the conversion: the first localtime_r of the process sets the zone up.
  s.zone = CurrentZone();
  s.valid = true;
}

const LocalSecond& LocalSecondOf(time_t second) {
  thread_local LocalSecond cache;
  // The second is tested for equality, not order, so a wall clock set backwards also leads to a
  // new conversion.
  if (!cache.valid || cache.second != second || !(cache.zone == CurrentZone())) {
    Convert(cache, second);
  }
  return cache;
}

}  // namespace

Timestamp Timestamp::Now() {
  return Timestamp{ReadClock(CLOCK_REALTIME), ReadClock(CLOCK_MONOTONIC)};
}

void AppendRecordTime(std::string& out, const timespec& wall) {
  const LocalSecond& s = LocalSecondOf(wall.tv_sec);
  char buf[48];
  char* p = buf;
  std::memcpy(p, s.date, s.date_len);
  p += s.date_len;
  *p++ = 'T';
  std::memcpy(p, s.clock, 8);
  p += 8;
  *p++ = '.';
  // Truncates rather than rounds: 999'999'999 ns gives 999, so the fraction never spills into a
  // fourth digit.
  p = PutDecimal(p, wall.tv_nsec / 1'000'000, 3);
  if (s.utc) {
    *p++ = 'Z';
  } else {
    std::memcpy(p, s.offset, 5);
    p += 5;
  }
  out.append(buf, static_cast<size_t>(p - buf));
}

void AppendDiagnosticTime(std::string& out, const timespec& wall,
                          std::chrono::nanoseconds since_start) {
  const LocalSecond& s = LocalSecondOf(wall.tv_sec);
  out.append(s.date, s.date_len);
  out.push_back(' ');
  out.append(s.clock, 8);
  // Trailing zeros are dropped: 120'000'000 ns is padded to 120000000 and shown as .12. A nonzero
  // value guarantees that the trimming loop meets a digit to stop at.
  if (wall.tv_nsec != 0) {
    char fraction[10];
    PutDecimal(fraction, wall.tv_nsec, 9);
    size_t digits = 9;
    while (fraction[digits - 1] == '0') --digits;
    out.push_back('.');
    out.append(fraction, digits);
  }
  out.push_back(' ');
  out.append(s.offset, 5);
  out.push_back(' ');
  out.append(s.abbreviation);
  const int64_t ns = since_start.count();
  char reading[40];
  char* p = reading;
  *p++ = ns < 0 ? '-' : '+';
  const uint64_t magnitude = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  // Unlike the wall fraction, this one keeps all nine digits: 1'500'000'000 ns reads +1.500000000.
  p = PutDecimal(p, static_cast<int64_t>(magnitude / 1'000'000'000), 1);
  *p++ = '.';
  p = PutDecimal(p, static_cast<int64_t>(magnitude % 1'000'000'000), 9);
  out.append(texts::kMonotonicReading);
  out.append(reading, static_cast<size_t>(p - reading));
}

// `monotonic` must be a CLOCK_MONOTONIC reading like the stored start; setting the wall clock then
// has no effect on the difference.
std::chrono::nanoseconds SinceProcessStart(const timespec& monotonic) {
  return std::chrono::nanoseconds(ToNanoseconds(monotonic) - kProcessStartNs);
}

}  // namespace relay::log
