/*
 * Runs a table of timestamps through the parser and compares each result, in nanoseconds since the
 * epoch, with the expected value, or expects no result for malformed text.
 */
#include "auth/rfc3339.h"

#include <gtest/gtest.h>

namespace relay::auth {
namespace {

TEST(ParseRfc3339, ReadsUtcOffsetsAndFractions) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  struct Case {
    const char* text;
    std::optional<int64_t> nanos;  // since the epoch
  };
  // Offsets are subtracted to reach UTC: 00:13:20+02:00 is 22:13:20Z on the day before. A
  // lower-case "t" is accepted but a space is not, and February 29 needs a leap year.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2023-11-14T22:13:20Z", int64_t{1'700'000'000} * 1'000'000'000},
      {"2023-11-14T22:13:20.5Z", int64_t{1'700'000'000} * 1'000'000'000 + 500'000'000},
      {"2023-11-15T00:13:20.000000001+02:00", int64_t{1'700'000'000} * 1'000'000'000 + 1},
      {"2023-11-14t20:13:20-02:00", int64_t{1'700'000'000} * 1'000'000'000},
      {"2024-02-29T00:00:00Z", int64_t{1'709'164'800} * 1'000'000'000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2023-11-14T22:13:20", std::nullopt},
      {"2023-11-14 22:13:20Z", std::nullopt},
      {"2023-11-14T22:13:20.Z", std::nullopt},
      {"2023-11-14T22:13:20Zjunk", std::nullopt},
      {"2023-13-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = ParseRfc3339(c.text);
    // Stops on a mismatch, so parsed is known to hold a value when it is read below.
    ASSERT_EQ(parsed.has_value(), c.nanos.has_value()) << c.text;
    if (c.nanos) {
      EXPECT_EQ(
          std::chrono::duration_cast<std::chrono::nanoseconds>(parsed->time_since_epoch()).count(),
          *c.nanos)
          << c.text;
    }
  }
}

}  // namespace
}  // namespace relay::auth
