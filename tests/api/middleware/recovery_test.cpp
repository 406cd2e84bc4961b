/*
 * Runs the recovery step around handlers that fail in different ways and checks three results
 * together: the reply, the exception that still escapes and the report on standard error.
 * RunRecovered gathers them in one Outcome for each run. Ordinary exceptions end as a 500 with a
 * report, while AbortHandler passes through with neither. Report text is compared after colour
 * sequences are removed, since their presence depends on where the tests run.
 */
#include "api/middleware/recovery.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "api/stderr_capture.h"
#include "server/run_handler.h"

namespace relay::api::middleware {
namespace {

using server::testing::MakeRequest;
using testing::StderrCapture;
using testing::WithoutColour;

// Keeping this out of line gives it a stack frame of its own. Inlined into the calling handler, it
// might no longer be named as the first frame of the report.
[[noreturn]] __attribute__((noinline)) void FailDeepInside() {
  throw Panic("boom <in> handler");  // the line the report must point at
}
// The throw stands two lines above this one. Adding or removing a line between them means changing
// the 2 as well.
constexpr int kFailLine = __LINE__ - 2;

struct Outcome {
  server::BufferedResponse reply;
  // Null when the recovery step swallowed the failure.
  std::exception_ptr escaped;
  std::string report;
};

// Runs the recovery step around `inner` and returns the reply and what reached standard error.
Outcome RunRecovered(server::Handler inner, server::testing::HeaderLines headers = {}) {
  server::Handler handler = Recoverer()(std::move(inner));
  server::Request r = MakeRequest("GET", "/x", headers);
  Outcome out;
  // Capturing starts just before the run and ends right after it, so the report holds only what
  // the run itself wrote.
  StderrCapture capture;
  out.escaped = server::testing::Run(handler, r, out.reply);
  out.report = capture.Take();
  return out;
}

// A newline ends a line and does not start another, so "a\n\nb\n" gives "a", "" and "b" with no
// empty entry at the end. The check on the report's last line relies on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(Recoverer, PanicGives500AndACrashReportFromTheRaisingFrame) {
  Outcome out = RunRecovered([](server::ResponseWriter&, server::Request&) -> asio::awaitable<void> {
    FailDeepInside();
    co_return;
  });
  EXPECT_FALSE(out.escaped);
  EXPECT_EQ(out.reply.written_status(), 500);
  EXPECT_TRUE(out.reply.body().empty());

  std::string report = WithoutColour(out.report);
  // Colour only when standard output is a terminal.
  EXPECT_EQ(out.report.find("\033[") != std::string::npos, StdoutIsCharDevice());
  std::vector<std::string> lines = Lines(report);
  // Stops here on a short report, because the fixed indexes below would read past the end.
  ASSERT_GE(lines.size(), 8u) << report;
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], " panic: boom <in> handler");
  EXPECT_EQ(lines[2], " ");
  EXPECT_EQ(lines[3], " -> relay::api::middleware::(anonymous namespace)::FailDeepInside");
  EXPECT_TRUE(lines[4].starts_with(" ->   /")) << lines[4];
  EXPECT_TRUE(
      lines[4].ends_with("/tests/api/middleware/recovery_test.cpp:" + std::to_string(kFailLine)))
      << lines[4];
  EXPECT_EQ(lines[5], "");
  // Then two lines per calling frame, and a closing line of four blanks.
  ASSERT_EQ((lines.size() - 6) % 2, 1u) << report;
  // One caller makes 9 lines: six for the opening, two for the frame and one closing. Then i takes
  // only the value 6, as i + 1 < 9 fails at 8 and leaves the closing line out.
  for (size_t i = 6; i + 1 < lines.size(); i += 2) {
    EXPECT_TRUE(lines[i].starts_with("    ") && lines[i][4] != ' ') << lines[i];
    EXPECT_TRUE(lines[i + 1].starts_with("      ") && lines[i + 1].find(':') != std::string::npos)
        << lines[i + 1];
  }
  EXPECT_EQ(lines.back(), "    ");
  EXPECT_TRUE(report.ends_with("\n    \n"));
  // Neither the raising machinery nor the reporting shows up.
  EXPECT_EQ(report.find("Panic::Panic"), std::string::npos);
  EXPECT_EQ(report.find("boost::stacktrace"), std::string::npos);
  EXPECT_EQ(report.find("WriteCrashReport"), std::string::npos);
}

TEST(Recoverer, OtherExceptionsAreReportedToo) {
  Outcome out = RunRecovered([](server::ResponseWriter&, server::Request&) -> asio::awaitable<void> {
    throw std::runtime_error("plain failure");
    co_return;
  });
  EXPECT_FALSE(out.escaped);
  EXPECT_EQ(out.reply.written_status(), 500);
  std::string report = WithoutColour(out.report);
  EXPECT_TRUE(report.starts_with("\n panic: plain failure\n \n -> ")) << report;
  EXPECT_TRUE(report.ends_with("\n    \n"));

  Outcome odd = RunRecovered([](server::ResponseWriter&, server::Request&) -> asio::awaitable<void> {
    // An int has no what() to quote, so the report falls back to a fixed text.
    throw 42;
    co_return;
  });
  EXPECT_EQ(odd.reply.written_status(), 500);
  EXPECT_TRUE(WithoutColour(odd.report).starts_with("\n panic: unknown exception\n"));
}

TEST(Recoverer, ConnectionUpgradeGetsNoStatus) {
  auto failing = [](server::ResponseWriter&, server::Request&) -> asio::awaitable<void> {
    FailDeepInside();
    co_return;
  };
  struct Case {
    const char* connection;
    int status;
  };
  // Only the exact value "Upgrade" holds the status back. Another letter case, or "Upgrade" as one
  // entry of a list, still gives 500. A written status of 0 means that none was sent.
  const Case cases[] = {{"Upgrade", 0}, {"upgrade", 500}, {"keep-alive, Upgrade", 500}};
  for (const Case& c : cases) {
    Outcome out = RunRecovered(failing, {{"Connection", c.connection}});
    EXPECT_EQ(out.reply.written_status(), c.status) << c.connection;
    EXPECT_FALSE(out.report.empty()) << c.connection;
  }
  // Only the first Connection line counts.
  Outcome second = RunRecovered(failing, {{"Connection", "keep-alive"}, {"Connection", "Upgrade"}});
  EXPECT_EQ(second.reply.written_status(), 500);
}

TEST(Recoverer, AbortPassesThroughUnreported) {
  Outcome out = RunRecovered([](server::ResponseWriter& w, server::Request&) -> asio::awaitable<void> {
    w.Write(std::string_view("partial"));
    throw server::AbortHandler();
    co_return;
  });
  // Must stop on null, since rethrowing an empty exception_ptr is undefined.
  ASSERT_TRUE(out.escaped);
  EXPECT_THROW(std::rethrow_exception(out.escaped), server::AbortHandler);
  EXPECT_TRUE(out.report.empty()) << out.report;
}

TEST(Recoverer, AStatusAlreadySentStays) {
  Outcome out = RunRecovered([](server::ResponseWriter& w, server::Request&) -> asio::awaitable<void> {
    // With 202 already sent, the 500 that the recovery step tries to write cannot replace it. The
    // attempt shows only in the superfluous-status flag, and the report is written all the same.
    w.WriteHeader(202);
    w.Write(std::string_view("half"));
    FailDeepInside();
    co_return;
  });
  EXPECT_EQ(out.reply.written_status(), 202);
  EXPECT_EQ(out.reply.body(), "half");
  EXPECT_TRUE(out.reply.superfluous_status());  // the server warns about it
  EXPECT_FALSE(out.report.empty());
}

TEST(Recoverer, QuietWhenNothingFails) {
  Outcome out = RunRecovered([](server::ResponseWriter& w, server::Request&) -> asio::awaitable<void> {
    w.WriteHeader(204);
    co_return;
  });
  EXPECT_FALSE(out.escaped);
  EXPECT_EQ(out.reply.written_status(), 204);
  EXPECT_TRUE(out.report.empty());
}

}  // namespace
}  // namespace relay::api::middleware
