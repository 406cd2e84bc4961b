#pragma once

#include <optional>
#include <string_view>

#include "metrics/registry.h"

namespace relay::metrics {

// What /proc/self/stat says of the process.
struct ProcStat {
  double cpu_ticks = 0;       // utime + stime, in clock ticks
  double start_ticks = 0;     // start after boot, in clock ticks
  double virtual_bytes = 0;   // vsize
  double resident_pages = 0;  // rss
};

// Parses one /proc/<pid>/stat line (the command name in parentheses may hold anything).
std::optional<ProcStat> ParseProcStat(std::string_view text);
// The boot time ("btime") from /proc/stat, in seconds since the epoch.
std::optional<double> ParseBootTime(std::string_view text);

// The process series Prometheus' own clients expose: process_cpu_seconds_total,
// process_open_fds, process_max_fds, process_resident_memory_bytes,
// process_virtual_memory_bytes and process_start_time_seconds, read from /proc at each scrape
// (procfs reads are answered from memory; the start time is read once, here).
void AddProcessSeries(Registry& registry);

}  // namespace relay::metrics
