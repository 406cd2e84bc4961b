/*
 * Checks the health reply and the local timestamp inside it by switching the process's time zone
 * for each table row. The formatter is tested with fixed times and exact strings; the handler
 * reports a time the test doesn't set, so its body is checked by length and pattern instead.
 */
#include "api/handlers/healthcheck.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>

#include "server/run_handler.h"

namespace relay::api::handlers {
namespace {

// Sets the process's time zone for the test's lifetime.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The old value is copied before setenv runs, since that call may invalidate the pointer
    // getenv returned.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // A copy would restore the zone a second time, perhaps in the middle of another scope.
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;
  ~ScopedTimeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which the destructor restores by unsetting it; that is not
  // the same as an empty TZ.
  std::optional<std::string> saved_;
};

constexpr std::time_t k20250102T030405Z = 1735787045;

TEST(LocalRfc3339, WritesTheLocalZoneToWholeSeconds) {
  struct Case {
    const char* tz;
    std::time_t when;
    const char* expected;
  };
  // POSIX zone strings count hours west of UTC, so "<+07>-7" lies seven hours east and 03:04:05
  // becomes 10:04:05.
  const Case cases[] = {
      {"UTC", k20250102T030405Z, "2025-01-02T03:04:05Z"},
      {"UTC", 0, "1970-01-01T00:00:00Z"},
      {"<+07>-7", k20250102T030405Z, "2025-01-02T10:04:05+07:00"},
      {"<-0330>3:30", k20250102T030405Z, "2025-01-01T23:34:05-03:30"},
      {"<+0545>-5:45", k20250102T030405Z, "2025-01-02T08:49:05+05:45"},
      // Offset seconds have no place in the form and are dropped.
      {"<+001530>-0:15:30", k20250102T030405Z, "2025-01-02T03:19:35+00:15"},
  };
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(LocalRfc3339(c.when), c.expected) << c.tz;
  }
}

TEST(HealthCheck, AnswersStatusThenTimestamp) {
  struct Case {
    const char* tz;
    const char* zone_pattern;
    size_t body_size;
  };
  // The UTC body has 27 bytes up to the timestamp's opening quote, 22 for the quoted 20-character
  // time and 2 for the brace and newline, 51 in all. "+07:00" is five characters longer than "Z",
  // hence 56.
  const Case cases[] = {{"UTC", "Z", 51}, {"<+07>-7", "\\+07:00", 56}};
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.tz);
    server::Request r = server::testing::MakeRequest("GET", "/health");
    auto served = server::testing::Serve(HealthCheck, r);
    const std::string& body = served.reply.body();
    EXPECT_EQ(served.reply.written_status(), 200);
    EXPECT_EQ(served.reply.headers().Get("Content-Type"), "application/json");
    EXPECT_EQ(body.size(), c.body_size) << body;
    std::regex form(R"(\{"status":"ok","timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)" +
                    std::string(c.zone_pattern) + "\"\\}\n");
    EXPECT_TRUE(std::regex_match(body, form)) << body;
  }
}

}  // namespace
}  // namespace relay::api::handlers
