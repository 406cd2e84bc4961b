/*
 * Feeds fixed texts in the format of Linux's process stat line and of /proc/stat to the two
 * parsers, then reads the series of the running process from a registry page. The live values
 * differ from run to run, so that test checks only bounds and how the values relate.
 */
#include "metrics/process_series.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace relay::metrics {
namespace {

TEST(ProcessSeries, StatFieldsAreCountedAfterTheLastParenthesis) {
  // A command name may hold blanks and parentheses of its own.
  const std::string line =
      "4242 (a) b (c) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 9 0 12345 "
      "987654321 2048 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
  // The name ends at the second closing parenthesis. Splitting at the first would take b for the
  // state and shift the later fields by two.
  std::optional<ProcStat> stat = ParseProcStat(line);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->cpu_ticks, 300);  // utime 250 + stime 50
  EXPECT_EQ(stat->start_ticks, 12345);
  EXPECT_EQ(stat->virtual_bytes, 987654321);
  EXPECT_EQ(stat->resident_pages, 2048);
}

TEST(ProcessSeries, ATruncatedOrForeignStatLineIsRefused) {
  EXPECT_FALSE(ParseProcStat(""));
  EXPECT_FALSE(ParseProcStat("4242 (name"));
  EXPECT_FALSE(ParseProcStat("4242 (name) S 1 2 3"));
  // Enough fields are present here, but x stands in the place of utime, so the number itself is
  // refused.
  EXPECT_FALSE(ParseProcStat("4242 (n) S 1 1 1 0 -1 0 0 0 0 0 x 5 0 0 20 0 1 0 9 9 9\n"));
}

TEST(ProcessSeries, BootTimeComesFromTheBtimeLine) {
  EXPECT_EQ(ParseBootTime("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n"), 1700000000);
  EXPECT_FALSE(ParseBootTime("cpu 1 2 3\n"));
  EXPECT_FALSE(ParseBootTime("btime soon\n"));
}

TEST(ProcessSeries, TheLiveProcessReportsPlausibleValues) {
  Registry registry;
  AddProcessSeries(registry);
  const std::string page = registry.Exposition();
  // The leading line feed keeps the name from matching inside HELP and TYPE lines, where it
  // follows other text. It also adds one to the offset, and the blank another, hence name.size() +
  // 2. A missing series gives -1 instead of letting std::stod throw.
  auto value = [&page](const std::string& name) {
    const size_t at = page.find("\n" + name + " ");
    EXPECT_NE(at, std::string::npos) << name;
    return at == std::string::npos ? -1.0 : std::stod(page.substr(at + name.size() + 2));
  };
  EXPECT_GT(value("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(value("process_virtual_memory_bytes"), value("process_resident_memory_bytes"));
  EXPECT_GE(value("process_open_fds"), 3);  // at least the standard streams
  EXPECT_GE(value("process_max_fds"), value("process_open_fds"));
  EXPECT_GE(value("process_cpu_seconds_total"), 0);
  const double start = value("process_start_time_seconds");
  EXPECT_GT(start, 1.6e9);
  EXPECT_LE(start, static_cast<double>(std::time(nullptr)) + 1);
}

}  // namespace
}  // namespace relay::metrics
