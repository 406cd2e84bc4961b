// Provisional implementation: correct record layout, simplified details.
#include "logger/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace relay::log {
namespace {

std::mutex& OutputMutex(int fd) {
  static std::mutex stdout_mutex;
  static std::mutex other_mutex;
  return fd == 1 ? stdout_mutex : other_mutex;
}

void AppendEscaped(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kDPanic: return "dpanic";
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
  }
  return "info";
}

Level ParseLevel(std::string_view text) {
  for (Level l : {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError, Level::kDPanic,
                  Level::kPanic, Level::kFatal}) {
    std::string_view name = LevelName(l);
    if (name.size() != text.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size(); ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != name[i]) same = false;
    }
    if (same) return l;
  }
  return Level::kInfo;
}

Logger::Logger(Level min_level, int fd) : min_level_(min_level), fd_(fd) {}

void Logger::Log(Level level, std::string_view msg, Fields fields,
                 std::source_location loc) const {
  if (!Enabled(level)) return;
  std::string rec = "{\"level\":";
  AppendEscaped(rec, LevelName(level));
  char tbuf[64];
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm lt{};
  localtime_r(&ts.tv_sec, &lt);
  size_t n = std::strftime(tbuf, sizeof tbuf, "%Y-%m-%dT%H:%M:%S", &lt);
  std::snprintf(tbuf + n, sizeof tbuf - n, ".%03ld", ts.tv_nsec / 1000000);
  std::string t = tbuf;
  if (lt.tm_gmtoff == 0) {
    t += "Z";
  } else {
    char z[16];
    std::strftime(z, sizeof z, "%z", &lt);
    t += z;
  }
  rec += ",\"time\":";
  AppendEscaped(rec, t);
  std::string_view file = loc.file_name();
  size_t last = file.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    size_t prev = file.rfind('/', last - 1);
    if (prev != std::string_view::npos) file = file.substr(prev + 1);
  }
  rec += ",\"caller\":";
  AppendEscaped(rec, std::string(file) + ":" + std::to_string(loc.line()));
  rec += ",\"msg\":";
  AppendEscaped(rec, msg);
  for (const Field& f : fields) {
    rec.push_back(',');
    AppendEscaped(rec, f.key);
    rec.push_back(':');
    switch (f.kind) {
      case Field::Kind::kText:
      case Field::Kind::kError: AppendEscaped(rec, f.text); break;
      case Field::Kind::kInt: rec += std::to_string(f.number); break;
      case Field::Kind::kDuration: rec += std::to_string(f.number / 1000000); break;
    }
  }
  rec += "}\n";
  std::lock_guard lock(OutputMutex(fd_));
  WriteAll(fd_, rec);
}

void Logger::Fatal(std::string_view msg, Fields fields, std::source_location loc) const {
  Log(Level::kFatal, msg, fields, loc);
  ::fsync(fd_);
  ::_exit(1);
}

relay::Status Logger::Flush() const {
  if (::fsync(fd_) != 0) return relay::Error(std::strerror(errno));
  return std::nullopt;
}

void WriteStdoutLine(std::string_view line) {
  std::lock_guard lock(OutputMutex(1));
  WriteAll(1, line);
}

}  // namespace relay::log
