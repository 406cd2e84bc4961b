/*
 * Runs the logger against real file descriptors and checks what arrives there. Most tests point a
 * Logger at an unlinked temporary file, log, and then parse the lines as JSON or compare the exact
 * text with the time masked. The failure tests log to a descriptor that can't be written and
 * capture standard error. The fatal tests run in a child process, since the call ends the process.
 * The helpers change process-wide state, the standard descriptors and TZ, and put it back when
 * released or destroyed.
 */
#include "logger/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "logger/capture.h"

namespace relay::log {
namespace {

using nlohmann::json;
using testing::PlusSevenZone;
using testing::RedirectedFd;
using testing::ScopedTimeZone;
using testing::TempFile;

// A descriptor every write fails on (EBADF), without the SIGPIPE a closed pipe would raise.
class UnwritableFd {
 public:
  // Opened for reading, because /dev/null would accept every write if it were opened for writing.
  UnwritableFd() : fd_(::open("/dev/null", O_RDONLY)) {}
  // A copy would close the same descriptor a second time.
  UnwritableFd(const UnwritableFd&) = delete;
  UnwritableFd& operator=(const UnwritableFd&) = delete;
  ~UnwritableFd() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The record with its "time" value replaced by T, for exact comparisons.
std::string WithoutTime(const std::string& line) {
  // Matching up to the next quote is enough, as the time text holds none. The expression is static
  // so that it is compiled once.
  static const std::regex time(R"("time":"[^"]*")");
  return std::regex_replace(line, time, R"("time":"T")");
}

struct ParseLevelCase {
  const char* text;
  Level expected;
};

class ParseLevelTest : public ::testing::TestWithParam<ParseLevelCase> {};

// Text that is no exact level name gives kInfo, so the cases with a space, a newline or a missing
// letter show that nothing is trimmed or matched by prefix.
TEST_P(ParseLevelTest, AcceptsOnlyExactNamesInAnyCase) {
  EXPECT_EQ(ParseLevel(GetParam().text), GetParam().expected) << '"' << GetParam().text << '"';
}

// The literal with the accented letter is split because b is a hex digit: written in one piece,
// the escape \xa9 would take in the b of "bug".
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseLevelTest,
    ::testing::Values(
        ParseLevelCase{"debug", Level::kDebug}, ParseLevelCase{"DEBUG", Level::kDebug},
        ParseLevelCase{"Debug", Level::kDebug}, ParseLevelCase{"info", Level::kInfo},
        ParseLevelCase{"INFO", Level::kInfo}, ParseLevelCase{"warn", Level::kWarn},
        ParseLevelCase{"eRrOr", Level::kError}, ParseLevelCase{"dpanic", Level::kDPanic},
        ParseLevelCase{"PANIC", Level::kPanic}, ParseLevelCase{"fatal", Level::kFatal},
        ParseLevelCase{"", Level::kInfo}, ParseLevelCase{"warning", Level::kInfo},
        ParseLevelCase{"information", Level::kInfo}, ParseLevelCase{" debug", Level::kInfo},
        ParseLevelCase{"debug ", Level::kInfo}, ParseLevelCase{"debug\n", Level::kInfo},
        ParseLevelCase{"debu", Level::kInfo}, ParseLevelCase{"2", Level::kInfo},
        ParseLevelCase{"d\xc3\xa9"
                       "bug",
                       Level::kInfo}));

TEST(LoggerTest, NewTakesTheLevelFromItsText) {
  EXPECT_EQ(Logger::New("Debug").min_level(), Level::kDebug);
  // "warning" is no alias of "warn" and falls back to kInfo like other unknown text.
  EXPECT_EQ(Logger::New("warning").min_level(), Level::kInfo);
  EXPECT_EQ(Logger::New("FATAL").min_level(), Level::kFatal);
}

struct FilterCase {
  Level min_level;
  std::vector<std::string> expected;
};

class LevelFilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(LevelFilterTest, WritesLevelsAtOrAboveTheMinimum) {
  TempFile out;
  const Logger logger(GetParam().min_level, out.fd());
  // kFatal is left out, because logging at that level would end the test process.
  for (Level level :
       {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError, Level::kDPanic, Level::kPanic}) {
    logger.Log(level, "m", {}, std::source_location::current());
  }
  std::vector<std::string> written;
  for (const std::string& line : out.Lines()) {
    written.push_back(json::parse(line).at("level").get<std::string>());
  }
  EXPECT_EQ(written, GetParam().expected);
}

// With kFatal as the minimum none of the six levels logged passes, so the expected list is empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, LevelFilterTest,
    ::testing::Values(FilterCase{Level::kDebug,
                                 {"debug", "info", "warn", "error", "dpanic", "panic"}},
                      FilterCase{Level::kInfo, {"info", "warn", "error", "dpanic", "panic"}},
                      FilterCase{Level::kError, {"error", "dpanic", "panic"}},
                      FilterCase{Level::kFatal, {}}));

TEST(LoggerTest, FilteredRecordIsNotEvenWritten) {
  // A write to this descriptor would fail and be reported on standard error; a filtered record
  // must not get that far.
  UnwritableFd bad;
  const Logger logger(Level::kInfo, bad.fd());
  RedirectedFd err(STDERR_FILENO);
  logger.Debug("hidden", {Text("k", "v")});
  EXPECT_EQ(err.Release(), "");
}

// Compares the whole record, which fixes the member order, the lack of spaces and the fact that a
// repeated key, here "method", is written twice. A latency of 1500 microseconds comes out as 1
// millisecond. __LINE__ stands on the same source line as the call, so that statement must not be
// wrapped, or the expected caller line may no longer match.
TEST(LoggerTest, RecordHasMembersInOrderAsCompactJson) {
  TempFile out;
  const Logger logger(Level::kDebug, out.fd());
  const relay::Error failure("failed to get access token: no route");
  // clang-format off
  const int line = __LINE__; logger.Info("API Request", {Text("method", "GET"), Int("status", -200), Duration("latency", std::chrono::microseconds(1500)), Err(failure), Text("method", "again")});
  // clang-format on
  EXPECT_EQ(WithoutTime(out.Contents()),
            R"({"level":"info","time":"T","caller":"logger/logger_test.cpp:)" +
                std::to_string(line) +
                R"(","msg":"API Request","method":"GET","status":-200,"latency":1,)"
                R"("error":"failed to get access token: no route","method":"again"})"
                "\n");
}

TEST(LoggerTest, RecordWithoutFieldsEndsAfterMsg) {
  TempFile out;
  const Logger logger(Level::kInfo, out.fd());
  logger.Info("Starting server");
  const json record = json::parse(out.Contents());
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  // nlohmann sorts keys; the exact order is checked above, here only the set.
  EXPECT_EQ(keys, (std::vector<std::string>{"caller", "level", "msg", "time"}));
}

TEST(LoggerTest, EscapesMessageKeysAndTextValues) {
  TempFile out;
  const Logger logger(Level::kInfo, out.fd());
  logger.Info("line\nbreak \"quoted\" \\ tab\t", {Text("path\x01", "\xff<\xc3\xa9>")});
  // Lines() splits at newlines, so a single line shows that the newline in the message was
  // escaped.
  const std::vector<std::string> lines = out.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("msg":"line\nbreak \"quoted\" \\ tab\t")"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("\"path\\u0001\":\"\\ufffd<\xc3\xa9>\""), std::string::npos) << lines[0];
}

struct NumberCase {
  Field field;
  const char* rendered;
};

class NumberFieldTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberFieldTest, RendersAsBareDecimal) {
  TempFile out;
  const Logger logger(Level::kInfo, out.fd());
  logger.Info("m", {GetParam().field});
  const std::string contents = out.Contents();
  // The field is the last member, since an info record has no stack trace after it. Matching the
  // tail with the colon before and the brace after rules out quotes around the number and extra
  // digits.
  const std::string member = std::string(",\"n\":") + GetParam().rendered + "}\n";
  // Stops the test before the subtraction below could wrap around for a short record.
  ASSERT_GE(contents.size(), member.size());
  EXPECT_EQ(contents.substr(contents.size() - member.size()), member);
}

using std::chrono::nanoseconds;
// The extremes check that the sign and the full 19 digits are right; the smallest value has no
// positive counterpart in 64 bits.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Durations are cut toward zero to whole milliseconds: 1999999 ns gives 1, -1500000 ns gives -1,
// and -900000 ns gives 0 without a minus sign.
INSTANTIATE_TEST_SUITE_P(
    Cases, NumberFieldTest,
    ::testing::Values(NumberCase{Int("n", 0), "0"}, NumberCase{Int("n", 8080), "8080"},
                      NumberCase{Int("n", -1), "-1"},
                      NumberCase{Int("n", kMax), "9223372036854775807"},
                      NumberCase{Int("n", kMin), "-9223372036854775808"},
                      NumberCase{Duration("n", nanoseconds(1500000)), "1"},
                      NumberCase{Duration("n", nanoseconds(900000)), "0"},
                      NumberCase{Duration("n", nanoseconds(1999999)), "1"},
                      NumberCase{Duration("n", nanoseconds(2000000)), "2"},
                      NumberCase{Duration("n", std::chrono::seconds(3)), "3000"},
                      NumberCase{Duration("n", nanoseconds(-1500000)), "-1"},
                      NumberCase{Duration("n", nanoseconds(-900000)), "0"},
                      NumberCase{Duration("n", nanoseconds(kMax)), "9223372036854"},
                      NumberCase{Duration("n", nanoseconds(kMin)), "-9223372036854"}));

struct CallerCase {
  const char* file;
  const char* expected;
};

class CallerPathTest : public ::testing::TestWithParam<CallerCase> {};

TEST_P(CallerPathTest, KeepsTheLastTwoComponents) {
  EXPECT_EQ(CallerPath(GetParam().file), GetParam().expected);
}

// A path with fewer than two components is returned whole, and "/main.cpp" keeps its slash.
// "/src/app/server/main.cpp" is cut before "server".
INSTANTIATE_TEST_SUITE_P(
    Cases, CallerPathTest,
    ::testing::Values(CallerCase{"/src/app/server/main.cpp", "server/main.cpp"},
                      CallerCase{"server/main.cpp", "server/main.cpp"},
                      CallerCase{"main.cpp", "main.cpp"}, CallerCase{"/main.cpp", "/main.cpp"},
                      CallerCase{"a/b/c", "b/c"}, CallerCase{"", ""}));

// Time of a record as milliseconds since the epoch, from its own text.
int64_t RecordMillis(const std::string& text) {
  // Groups 1 to 6 are the date and time of day, 7 the milliseconds, 8 the whole zone, and 9 to 11
  // the sign, hours and minutes of the offset, which are unset when the zone is Z.
  static const std::regex form(
      R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})(Z|([+-])(\d\d)(\d\d)))");
  std::smatch m;
  if (!std::regex_match(text, m, form)) {
    // An ASSERT can't be used in a function that returns a value, so the failure is recorded and 0
    // returned, which then also fails the lower bound in the caller.
    ADD_FAILURE() << "bad time " << text;
    return 0;
  }
  tm t{};
  // tm counts years from 1900 and, on the next line, months from 0.
  t.tm_year = std::stoi(m[1]) - 1900;
  t.tm_mon = std::stoi(m[2]) - 1;
  t.tm_mday = std::stoi(m[3]);
  t.tm_hour = std::stoi(m[4]);
  t.tm_min = std::stoi(m[5]);
  t.tm_sec = std::stoi(m[6]);
  // timegm reads the fields as UTC whatever TZ says, so the result is still too large by the
  // offset of an eastern zone.
  int64_t seconds = timegm(&t);
  if (m[8] != "Z") {
    const int offset = std::stoi(m[10]) * 3600 + std::stoi(m[11]) * 60;
    // Local time east of UTC is ahead, so its offset is taken off. For
    // 1970-01-01T07:00:00.000+0700 that is 25200 - 25200 = 0.
    seconds -= m[9] == "+" ? offset : -offset;
  }
  return seconds * 1000 + std::stoi(m[7]);
}

int64_t NowMillis() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  // Cut to whole milliseconds, the resolution of the record's own time. The three moments can then
  // be equal, which is why the test allows equality at both ends.
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

class RecordTimeZoneTest : public ::testing::TestWithParam<bool> {};

TEST_P(RecordTimeZoneTest, TimeIsTheMomentOfTheCallInLocalTime) {
  const bool utc = GetParam();
  // Declared first, so the zone is in force when the record is written and is put back after the
  // other locals are gone.
  ScopedTimeZone zone(utc ? "UTC" : PlusSevenZone());
  TempFile out;
  const Logger logger(Level::kInfo, out.fd());
  const int64_t before = NowMillis();
  logger.Info("m");
  const int64_t after = NowMillis();
  const std::string time = json::parse(out.Contents()).at("time").get<std::string>();
  // UTC is written as Z and not as +0000.
  EXPECT_TRUE(time.ends_with(utc ? "Z" : "+0700")) << time;
  const int64_t at = RecordMillis(time);
  EXPECT_LE(before, at);
  EXPECT_LE(at, after);
}

INSTANTIATE_TEST_SUITE_P(Zones, RecordTimeZoneTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Utc" : "PlusSeven"; });

// Logs an error from a function of its own, so that the trace's first frame is known. The
// barrier keeps the call from becoming a tail call, which would drop this frame.
[[gnu::noinline]] int LogErrorFromHelper(const Logger& logger) {
  // The call must stay on the very next line, because the caller compares this number with the one
  // in the trace.
  const int line = __LINE__ + 1;
  logger.Error("Request failed", {Err("upstream unreachable"), Int("status", 500)});
  asm volatile("" ::: "memory");
  return line;
}

TEST(LoggerTest, ErrorRecordCarriesStackTraceAfterTheFields) {
  TempFile out;
  const Logger logger(Level::kInfo, out.fd());
  const int line = LogErrorFromHelper(logger);
  const std::string raw = out.Contents();
  // Last member, right after the fields.
  EXPECT_NE(raw.find(R"("error":"upstream unreachable","status":500,"stacktrace":")"),
            std::string::npos)
      << raw;
  ASSERT_TRUE(raw.ends_with("\"}\n")) << raw;

  const std::string trace = json::parse(raw).at("stacktrace").get<std::string>();
  ASSERT_FALSE(trace.empty());
  // Newlines separate the lines of the trace and none follows the last, so the split below yields
  // no empty entry.
  EXPECT_FALSE(trace.ends_with("\n"));
  std::vector<std::string> lines;
  for (size_t start = 0;;) {
    const size_t end = trace.find('\n', start);
    // On the last line end is npos, which makes the length huge; substr then stops at the end of
    // the text.
    lines.push_back(trace.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Each frame takes two lines, the function and then a tab with file and line number, so an odd
  // count means a broken frame. It also guards the i + 1 access in the loop below.
  ASSERT_EQ(lines.size() % 2, 0u) << trace;
  // Starts at the function holding the logging statement, with its file and the statement's
  // line; nothing of the logger before it.
  EXPECT_NE(lines[0].find("LogErrorFromHelper"), std::string::npos) << trace;
  EXPECT_TRUE(lines[1].starts_with("\t/")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("logger_test.cpp:" + std::to_string(line))) << lines[1];
  // Then the test body that called it.
  EXPECT_NE(lines[2].find("ErrorRecordCarriesStackTraceAfterTheFields"), std::string::npos)
      << trace;
  // The line number is left open here, since the helper returns just the line of its own logging
  // statement.
  EXPECT_NE(lines[3].find("logger_test.cpp:"), std::string::npos) << trace;
  // The leading slash is optional because, unlike the first frame, frames further out may have a
  // relative path. The line number can't be 0.
  static const std::regex location(R"(\t/?[^\t\n]+:[1-9][0-9]*)");
  // Steps by two to stay on function lines and checks the location after each.
  for (size_t i = 0; i < lines.size(); i += 2) {
    EXPECT_FALSE(lines[i].empty());
    EXPECT_EQ(lines[i].find("relay::log::Logger::"), std::string::npos) << lines[i];
    EXPECT_TRUE(std::regex_match(lines[i + 1], location)) << lines[i + 1];
  }
}

TEST(LoggerTest, BelowErrorHasNoStackTrace) {
  TempFile out;
  // The lowest minimum lets all four records through, so a missing trace can't be mistaken for a
  // filtered record.
  const Logger logger(Level::kDebug, out.fd());
  logger.Debug("d");
  logger.Info("i");
  logger.Warn("w");
  logger.Error("e");
  const std::vector<std::string> lines = out.Lines();
  ASSERT_EQ(lines.size(), 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(json::parse(lines[i]).contains("stacktrace"));
  EXPECT_TRUE(json::parse(lines[3]).contains("stacktrace"));
}

TEST(LoggerTest, ErrorRecordsFromOtherThreadsHaveTheirOwnStack) {
  TempFile out;
  const Logger logger(Level::kInfo, out.fd());
  // Joined at once, so the record is complete before the file is read and the logger outlives its
  // use in the thread.
  std::thread([&] { LogErrorFromHelper(logger); }).join();
  const std::string trace = json::parse(out.Contents()).at("stacktrace").get<std::string>();
  EXPECT_TRUE(trace.starts_with("relay::log::(anonymous namespace)::LogErrorFromHelper")) << trace;
  // A new thread starts with an empty stack, so the test body that created it must not appear. The
  // name is that of the other test, which uses the same helper.
  EXPECT_EQ(trace.find("ErrorRecordCarriesStackTraceAfterTheFields"), std::string::npos);
}

TEST(LoggerTest, ConcurrentRecordsAndPlainLinesNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kRecordsPerThread = 300;
  const std::string big(20000, 'x');  // well past the size of an atomic pipe write
  // Declared outside the block so that the text outlives the redirection, and failed checks below
  // print to the real standard output.
  std::string stdout_text;
  {
    RedirectedFd redirected(STDOUT_FILENO);
    const Logger logger(Level::kInfo, STDOUT_FILENO);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while threads run; the other captures
      // are references to objects that live until the join.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRecordsPerThread; ++i) {
          // True for 30 of the 300 rounds, so the eight threads write 240 plain lines in all.
          if (i % 10 == 0) {
            WriteStdoutLine("Requesting URL: https://example.test/" + std::to_string(t) + "\n");
          }
          logger.Info("API Request",
                      {Int("thread", t), Int("i", i), Text("payload", i % 7 == 0 ? big : "small")});
        }
      });
    }
    // All writers must be done before Release() puts the descriptor back, or late records would go
    // to the real standard output and be missing from the text.
    for (std::thread& thread : threads) thread.join();
    stdout_text = redirected.Release();
  }
  ASSERT_TRUE(stdout_text.ends_with("\n"));
  // The next record number expected from each thread. Order between threads is left open.
  std::vector<int> next(kThreads, 0);
  int plain = 0;
  size_t start = 0;
  while (start < stdout_text.size()) {
    // Always finds a newline, since the text was just checked to end with one.
    const size_t end = stdout_text.find('\n', start);
    const std::string line = stdout_text.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("Requesting URL: ")) {
      ++plain;
      continue;
    }
    // Parsing without exceptions turns a torn line into a discarded value, so the test can fail
    // with the start of that line as its message.
    const json record = json::parse(line, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(record.is_discarded()) << line.substr(0, 200);
    const int t = record.at("thread").get<int>();
    const int i = record.at("i").get<int>();
    // Each thread's records arrive whole and in its own order.
    ASSERT_EQ(i, next[t]);
    ++next[t];
    // Every seventh record carries the 20000 characters and the others the five of "small", so
    // lost or mixed-in bytes show up as a wrong size.
    EXPECT_EQ(record.at("payload").get<std::string>().size(), i % 7 == 0 ? big.size() : 5u);
  }
  EXPECT_EQ(plain, kThreads * kRecordsPerThread / 10);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kRecordsPerThread);
}

TEST(LoggerTest, FailedWriteLosesTheRecordAndReportsOnStderr) {
  // The reports give local time with its zone, and the pattern below expects "+0000 UTC".
  ScopedTimeZone zone("UTC");
  UnwritableFd bad;
  const Logger logger(Level::kInfo, bad.fd());
  RedirectedFd err(STDERR_FILENO);
  logger.Info("lost", {Text("k", "v")});
  logger.Error("lost too");
  // Released before the check, so that a failure message reaches the real standard error.
  const std::string text = err.Release();
  // One line per lost record, nothing of the records themselves.
  static const std::regex two_lines(
      R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{0,8}[1-9])? \+0000 UTC m=\+\d+\.\d{9} )"
      R"(write error: Bad file descriptor\n){2})");
  // regex_match needs the whole text to fit, so there are exactly two reports and nothing else.
  // The fraction of a second may be missing and never ends in 0, while the m= part has nine
  // decimals.
  EXPECT_TRUE(std::regex_match(text, two_lines)) << text;
}

TEST(LoggerTest, LoggingGoesOnAfterAFailedWrite) {
  TempFile out;
  UnwritableFd bad;
  RedirectedFd err(STDERR_FILENO);
  // The failing logger is a separate object that is gone after this line, so the record below
  // shows that a failed write leaves nothing behind that stops other loggers.
  Logger(Level::kInfo, bad.fd()).Info("lost");
  const Logger good(Level::kInfo, out.fd());
  good.Info("kept");
  EXPECT_FALSE(err.Release().empty());
  EXPECT_EQ(json::parse(out.Contents()).at("msg"), "kept");
}

TEST(LoggerTest, FlushFailsOnAPipeAndSucceedsOnAFile) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A pipe can't be synced and the system answers EINVAL, whose description ends the message
  // checked below.
  const Status pipe_result = Logger(Level::kInfo, fds[1]).Flush();
  ::close(fds[0]);
  ::close(fds[1]);
  // Checked after both ends are closed, because a failed ASSERT returns from the test and would
  // leave them open.
  ASSERT_TRUE(!pipe_result.ok());
  EXPECT_EQ(pipe_result.error().message(), "failed to flush log output: Invalid argument");

  TempFile file;
  const Logger logger(Level::kInfo, file.fd());
  logger.Info("m");
  EXPECT_TRUE(logger.Flush().ok());
}

TEST(LoggerTest, CopiesWriteToTheSameDescriptor) {
  TempFile out;
  const Logger original(Level::kInfo, out.fd());
  const Logger copy = original;  // NOLINT: the copy is the point
  original.Info("a");
  copy.Info("b");
  // Both loggers use one descriptor and so one file offset, which puts the second record after the
  // first instead of over it.
  EXPECT_EQ(out.Lines().size(), 2u);
}

class FatalTest : public ::testing::Test {
 protected:
  // In this style the child runs the test binary anew up to the death test, instead of going on
  // from a bare fork, which is unreliable when other threads exist.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The pattern is matched against the standard error of the child, and its ^ allows nothing before
// the record. A fatal record ends with a stack trace, as an error record does. If Fatal returned,
// the child would not exit with status 1 and the test would fail.
TEST_F(FatalTest, WritesTheRecordAndExitsWithStatusOne) {
  // Written whatever the minimum level; to standard error here so the death test can see it.
  EXPECT_EXIT(Logger(Level::kFatal, STDERR_FILENO)
                  .Fatal("Server forced to shutdown", {Err("context deadline exceeded")}),
              ::testing::ExitedWithCode(1),
              R"(^\{"level":"fatal","time":"[^"]+","caller":"logger/logger_test.cpp:[0-9]+",)"
              R"("msg":"Server forced to shutdown","error":"context deadline exceeded",)"
              R"("stacktrace":"[^"]+"\})");
}

// The record is lost, but the report of the failed write still comes out before the process ends,
// and the status stays 1.
TEST_F(FatalTest, ExitsEvenWhenTheWriteFails) {
  EXPECT_EXIT(
      {
        UnwritableFd bad;
        Logger(Level::kInfo, bad.fd()).Fatal("bye");
      },
      ::testing::ExitedWithCode(1), "m=\\+[0-9]+\\.[0-9]+ write error: Bad file descriptor");
}

// The pattern ^$ matches empty output alone, so "still running" would fail the test if Log
// returned. The record itself goes to the temporary file and leaves standard error empty.
TEST_F(FatalTest, FatalThroughLogAlsoEndsTheProcess) {
  EXPECT_EXIT(
      {
        TempFile out;
        Logger(Level::kInfo, out.fd())
            .Log(Level::kFatal, "bye", {}, std::source_location::current());
        ::fprintf(stderr, "still running\n");
      },
      ::testing::ExitedWithCode(1), "^$");
}

}  // namespace
}  // namespace relay::log
