#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <span>
#include <string_view>

#include "common/error.h"
#include "logger/texts.h"

namespace relay::log {

enum class Level : int {
  kDebug = -1,
  kInfo = 0,
  kWarn = 1,
  kError = 2,
  kDPanic = 3,
  kPanic = 4,
  kFatal = 5
};

// "debug", "info", ... "fatal".
std::string_view LevelName(Level level);
// Accepts the level names in any letter case and the empty text (info); anything else gives info.
Level ParseLevel(std::string_view text);

// The caller as records show it: the last two components of `file` ("dir/file.cpp"); a path
// with fewer than two '/' whole.
std::string_view CallerPath(std::string_view file);

// One field of a record. Fields refer to the caller's data, which must outlive the call.
struct Field {
  enum class Kind : uint8_t { kText, kInt, kDuration, kError };
  std::string_view key;
  Kind kind = Kind::kText;
  std::string_view text;  // kText, kError
  int64_t number = 0;     // kInt; kDuration in nanoseconds
};

inline Field Text(std::string_view key, std::string_view value) {
  return Field{key, Field::Kind::kText, value, 0};
}
inline Field Int(std::string_view key, int64_t value) {
  return Field{key, Field::Kind::kInt, {}, value};
}
inline Field Duration(std::string_view key, std::chrono::nanoseconds value) {
  return Field{key, Field::Kind::kDuration, {}, static_cast<int64_t>(value.count())};
}
inline Field Err(const relay::Error& error) {
  return Field{texts::kKeyError, Field::Kind::kError, error.message(), 0};
}
inline Field Err(std::string_view message) {
  return Field{texts::kKeyError, Field::Kind::kError, message, 0};
}

using Fields = std::initializer_list<Field>;

class BufferPool;

// The service's structured log: one compact JSON object per line,
//   {"level":..,"time":..,"caller":..,"msg":..,<fields in call order>,"stacktrace":..}
// with the stack trace on error and above. Built once at start-up and shared by everything that
// logs; safe for concurrent use. Copies share the record buffers.
class Logger {
 public:
  // `fd` is where records go (standard output in the service; a pipe or file in tests). The
  // logger's own diagnostics (a failed write) go to standard error.
  explicit Logger(Level min_level, int fd = 1);

  // The logger for a `log_level` setting; never fails.
  static Logger New(std::string_view log_level) { return Logger(ParseLevel(log_level)); }

  Level min_level() const { return min_level_; }
  bool Enabled(Level level) const {
    return static_cast<int>(level) >= static_cast<int>(min_level_);
  }

  // The level test is made here, inline, so that a filtered record costs the caller no call.
  void Debug(std::string_view msg, Fields fields = {},
             std::source_location loc = std::source_location::current()) const {
    if (Enabled(Level::kDebug)) Log(Level::kDebug, msg, fields, loc);
  }
  void Info(std::string_view msg, Fields fields = {},
            std::source_location loc = std::source_location::current()) const {
    if (Enabled(Level::kInfo)) Log(Level::kInfo, msg, fields, loc);
  }
  void Warn(std::string_view msg, Fields fields = {},
            std::source_location loc = std::source_location::current()) const {
    if (Enabled(Level::kWarn)) Log(Level::kWarn, msg, fields, loc);
  }
  void Error(std::string_view msg, Fields fields = {},
             std::source_location loc = std::source_location::current()) const {
    if (Enabled(Level::kError)) Log(Level::kError, msg, fields, loc);
  }
  // Writes the record, flushes and ends the process with exit status 1.
  [[noreturn]] void Fatal(std::string_view msg, Fields fields = {},
                          std::source_location loc = std::source_location::current()) const;

  // Writes one record when `level` is enabled; nothing at all is done for a filtered one. A
  // record above error level is flushed after a successful write, and a fatal record ends the
  // process with exit status 1 (after the write and the flush, even when the write failed).
  // When the write fails the record is lost and one line goes to standard error:
  // "<time> write error: <reason>".
  void Log(Level level, std::string_view msg, Fields fields, std::source_location loc) const {
    Log(level, msg, std::span<const Field>(fields.begin(), fields.size()), loc);
  }
  // The same, for fields gathered at run time.
  void Log(Level level, std::string_view msg, std::span<const Field> fields,
           std::source_location loc) const;

  // Pushes what was written down to the device (fsync); fails on pipes and terminals.
  relay::Status Flush() const;

  int fd() const { return fd_; }

 private:
  Level min_level_;
  int fd_;
  std::shared_ptr<BufferPool> pool_;
};

// Writes one whole line to standard output under the same lock as the records, so that plain
// lines (the upstream client's trace line) never split a record. Errors are ignored.
void WriteStdoutLine(std::string_view line);

}  // namespace relay::log
