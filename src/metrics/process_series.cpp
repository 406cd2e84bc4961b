/*
 * Reads the process's own figures from procfs and system calls and offers them to a Registry as
 * callback series. AddProcessSeries works out the start time, page size and tick rate once; the
 * other values are read afresh whenever Registry::Exposition runs the callbacks. A figure that
 * cannot be read or parsed is exposed as NaN, so that one failure leaves the other series in
 * place.
 */
#include "metrics/process_series.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace relay::metrics {
namespace {

constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();

// A file that cannot be opened gives an empty string, which both parsers below answer with
// nullopt.
std::string ReadProcFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<double> Number(std::string_view text) {
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "12" is accepted, while "12x" and an empty text are not.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

double OpenFds() {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/fd"), ::closedir);
  if (!dir) return kNoValue;
  double count = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    // Skips the "." and ".." entries; descriptors are listed under their numbers, so none begins
    // with a point.
    if (entry->d_name[0] != '.') ++count;
  }
  return count - 1;  // the directory's own descriptor
}

double MaxFds() {
  rlimit limit{};
  // An unlimited setting has no number to show, so it is reported as NaN, like a failed call.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kNoValue;
  return static_cast<double>(limit.rlim_cur);
}

std::optional<ProcStat> ReadStat() { return ParseProcStat(ReadProcFile("/proc/self/stat")); }

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view text) {
  // The last parenthesis is the one that closes the command name, since the name itself may hold
  // spaces and parentheses: in "7 (a) b) S 1" the fields begin at S.
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // Fields after the command name, counted from 3 (state) as proc(5) numbers them.
  std::vector<std::string_view> fields;
  size_t at = close + 1;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\n')) ++at;
    const size_t end = text.find_first_of(" \n", at);
    const size_t stop = end == std::string_view::npos ? text.size() : end;
    // After trailing blanks `at` is already at the end of the text, and the check keeps an empty
    // field from being added.
    if (stop > at) fields.push_back(text.substr(at, stop - at));
    at = stop;
  }
  auto field = [&fields](size_t number) -> std::optional<double> {
    // The vector starts at field 3, so field 14 is fields[11]. The test against 3 comes first
    // because the subtraction is unsigned and would wrap.
    if (number < 3 || number - 3 >= fields.size()) return std::nullopt;
    return Number(fields[number - 3]);
  };
  auto utime = field(14), stime = field(15), start = field(22), vsize = field(23), rss = field(24);
  // All or nothing: a short or malformed line yields no partly filled result.
  if (!utime || !stime || !start || !vsize || !rss) return std::nullopt;
  return ProcStat{.cpu_ticks = *utime + *stime,
                  .start_ticks = *start,
                  .virtual_bytes = *vsize,
                  .resident_pages = *rss};
}

std::optional<double> ParseBootTime(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // The trailing space is part of the match, so substr(6) starts at the number itself.
    if (line.starts_with("btime ")) return Number(line.substr(6));
    at = end + 1;
  }
  return std::nullopt;
}

void AddProcessSeries(Registry& registry) {
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  double start_time = kNoValue;
  std::optional<ProcStat> stat = ReadStat();
  std::optional<double> boot = ParseBootTime(ReadProcFile("/proc/stat"));
  // Ticks are turned into seconds before they are added to the boot time: boot at 1000 with 5000
  // ticks at 100 per second gives 1050. If either reading fails, the start time stays NaN for the
  // registry's life.
  if (stat && boot && ticks > 0) start_time = *boot + stat->start_ticks / ticks;

  registry.AddCallback("process_cpu_seconds_total",
                       "Total user and system CPU time spent in seconds.", Type::kCounter, {},
                       [ticks] {
                         // Each callback reads and parses the file for itself, so the CPU and
                         // memory figures of one scrape come from slightly different moments.
                         std::optional<ProcStat> now = ReadStat();
                         return now && ticks > 0 ? now->cpu_ticks / ticks : kNoValue;
                       });
  registry.AddCallback("process_open_fds", "Number of open file descriptors.", Type::kGauge, {},
                       OpenFds);
  registry.AddCallback("process_max_fds", "Maximum number of open file descriptors.", Type::kGauge,
                       {}, MaxFds);
  registry.AddCallback("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                       Type::kGauge, {}, [] {
                         std::optional<ProcStat> now = ReadStat();
                         return now ? now->virtual_bytes : kNoValue;
                       });
  registry.AddCallback("process_resident_memory_bytes", "Resident memory size in bytes.",
                       Type::kGauge, {}, [page] {
                         std::optional<ProcStat> now = ReadStat();
                         return now ? now->resident_pages * page : kNoValue;
                       });
  registry.AddCallback("process_start_time_seconds",
                       "Start time of the process since unix epoch in seconds.", Type::kGauge, {},
                       [start_time] { return start_time; });
}

}  // namespace relay::metrics
