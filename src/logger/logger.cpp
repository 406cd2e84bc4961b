/*
 * Turns a log call into one JSON line and writes it to a descriptor. Log assembles the whole
 * record in a pooled buffer and takes the output lock only for the write, so formatting and stack
 * capture do not hold up other threads' output. A failed write is reported on standard error under
 * a separate lock, once the output lock is released. Levels above error are also synced, and a
 * fatal record ends the process from inside Log.
 */
#include "logger/logger.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "common/os_error.h"
#include "logger/buffer_pool.h"
#include "logger/json_escape.h"
#include "logger/output.h"
#include "logger/stack_trace.h"
#include "logger/texts.h"
#include "logger/time_format.h"

namespace relay::log {
namespace {

template <typename Integer>
void AppendDecimal(std::string& out, Integer value) {
  // Enough for any 64-bit value, which takes at most 20 characters with its sign, so the error
  // code of to_chars is not looked at.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Leads with a comma, so it can only follow an earlier member; in a record the level and time are
// written before any key that comes through here.
void AppendKey(std::string& out, std::string_view key) {
  out.push_back(',');
  AppendJsonString(out, key);
  out.push_back(':');
}

void AppendField(std::string& out, const Field& field) {
  AppendKey(out, field.key);
  switch (field.kind) {
    case Field::Kind::kText:
    case Field::Kind::kError:
      AppendJsonString(out, field.text);
      break;
    case Field::Kind::kInt:
      AppendDecimal(out, field.number);
      break;
    // 1'999'999 ns is written as 1, and less than a millisecond in either direction as 0.
    case Field::Kind::kDuration:
      // Whole milliseconds; integer division truncates toward zero.
      AppendDecimal(out, field.number / 1'000'000);
      break;
  }
}

// The write-error diagnostic, a line of its own on standard error.
void ReportWriteError(const Timestamp& when, int error) {
  std::string line;
  AppendDiagnosticTime(line, when.wall, SinceProcessStart(when.monotonic));
  line.append(texts::kWriteError);
  line.append(OsErrorDescription(error));
  line.push_back('\n');
  std::lock_guard lock(DiagnosticLock());
  WriteFully(STDERR_FILENO, line);
  ::fsync(STDERR_FILENO);  // fails for terminals and pipes, which is fine
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return texts::kLevelDebug;
    case Level::kInfo:
      return texts::kLevelInfo;
    case Level::kWarn:
      return texts::kLevelWarn;
    case Level::kError:
      return texts::kLevelError;
    case Level::kDPanic:
      return texts::kLevelDPanic;
    case Level::kPanic:
      return texts::kLevelPanic;
    case Level::kFatal:
      return texts::kLevelFatal;
  }
  // Reached only by a value that is none of the enumerators, such as a cast integer.
  return texts::kLevelInfo;
}

Level ParseLevel(std::string_view text) {
  if (text.empty()) return Level::kInfo;
  for (Level level : {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError, Level::kDPanic,
                      Level::kPanic, Level::kFatal}) {
    const std::string_view name = LevelName(level);
    if (name.size() != text.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      char c = text[i];
      // Only the input is folded, since the level names are lowercase already.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == name[i];
    }
    if (same) return level;
  }
  return Level::kInfo;
}

std::string_view CallerPath(std::string_view file) {
  const size_t last = file.rfind('/');
  // A slash at position 0 has to return here: last - 1 would wrap around, the search would find
  // the same slash again, and "/main.cpp" would lose it.
  if (last == std::string_view::npos || last == 0) return file;
  const size_t before = file.rfind('/', last - 1);
  if (before == std::string_view::npos) return file;
  // For "/srv/app/main.cpp", last is 8 and before is 4, which leaves "app/main.cpp".
  return file.substr(before + 1);
}

Logger::Logger(Level min_level, int fd)
    : min_level_(min_level), fd_(fd), pool_(std::make_shared<BufferPool>()) {
  // Sets the process's zone up now, on the constructing thread, rather than inside the first
  // record's conversion on whichever thread logs first.
  tzset();
}

void Logger::Log(Level level, std::string_view msg, std::span<const Field> fields,
                 std::source_location loc) const {
  // Tested again because this overload can be called directly, without the inline check of Info
  // and the others.
  if (!Enabled(level)) return;
  // Taken before the wait for the output lock, so lines of different threads can land slightly out
  // of time order. A write-error line reuses this time.
  const Timestamp when = Timestamp::Now();
  BufferPool::Lease lease = pool_->Acquire();
  std::string& record = lease.buffer();

  record.append(texts::kRecordLevel);
  record.append(LevelName(level));
  record.append(texts::kRecordTime);
  AppendRecordTime(record, when.wall);
  record.push_back('"');
  if (const char* file = loc.file_name(); file != nullptr && *file != '\0' && loc.line() != 0) {
    record.append(texts::kRecordCaller);
    AppendJsonEscaped(record, CallerPath(file));
    record.push_back(':');
    AppendDecimal(record, loc.line());
    record.push_back('"');
  }
  AppendKey(record, texts::kKeyMsg);
  AppendJsonString(record, msg);
  for (const Field& field : fields) AppendField(record, field);
  if (level >= Level::kError) {
    if (const std::string trace = CaptureStackTrace(); !trace.empty()) {
      AppendKey(record, texts::kKeyStacktrace);
      AppendJsonString(record, trace);
    }
  }
  record.append(texts::kRecordEnd);

  // Kept outside the block so that the lock is gone before the error is reported or the descriptor
  // synced, both of which can be slow.
  int error;
  {
    std::lock_guard lock(OutputLock());
    error = WriteFully(fd_, record);
  }
  if (error != 0) {
    ReportWriteError(when, error);
  } else if (level > Level::kError) {
    ::fsync(fd_);  // result ignored: a pipe or terminal cannot be synced
  }
  if (level == Level::kFatal) {
    // The branch above synced only standard error; this covers whatever part of the record was
    // written before the failure.
    if (error != 0) ::fsync(fd_);
    ::_exit(1);
  }
}

void Logger::Fatal(std::string_view msg, Fields fields, std::source_location loc) const {
  // kFatal is the highest level, so no named minimum level filters this record out.
  Log(Level::kFatal, msg, fields, loc);
  ::_exit(1);  // not reached: Log ends the process for a fatal record
}

relay::Status Logger::Flush() const {
  if (::fsync(fd_) != 0) {
    // Saved at once, because building the message may change errno.
    const int error = errno;
    return relay::Error(std::string(texts::kFlushFailed).append(OsErrorDescription(error)));
  }
  return {};
}

void WriteStdoutLine(std::string_view line) {
  std::lock_guard lock(OutputLock());
  // Writes the text as given: the newline has to be part of `line`.
  WriteFully(STDOUT_FILENO, line);
}

}  // namespace relay::log
