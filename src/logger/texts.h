#pragma once

#include <string_view>

// The logger's fixed texts: the shape of every JSON record, the level names and the lines it
// writes to standard error about itself. Log pipelines parse the records and operators' alerts
// match the diagnostics byte for byte: none of these may change.
namespace relay::log::texts {

// Level names, as records show them and as log_level reads them (any case).
inline constexpr std::string_view kLevelDebug = "debug";
inline constexpr std::string_view kLevelInfo = "info";
inline constexpr std::string_view kLevelWarn = "warn";
inline constexpr std::string_view kLevelError = "error";
inline constexpr std::string_view kLevelDPanic = "dpanic";
inline constexpr std::string_view kLevelPanic = "panic";
inline constexpr std::string_view kLevelFatal = "fatal";

// A record: {"level":"<level>","time":"<time>","caller":"<dir/file.cpp:line>","msg":<msg>,
// <fields>,"stacktrace":<trace>}, then a newline.
inline constexpr std::string_view kRecordLevel = R"({"level":")";
inline constexpr std::string_view kRecordTime = R"(","time":")";
inline constexpr std::string_view kRecordCaller = R"(,"caller":")";
inline constexpr std::string_view kKeyMsg = "msg";
inline constexpr std::string_view kKeyStacktrace = "stacktrace";
inline constexpr std::string_view kRecordEnd = "}\n";
// The key of an error field.
inline constexpr std::string_view kKeyError = "error";
// A stack frame whose function has no name.
inline constexpr std::string_view kUnknownFunction = "unknown";

// The write-error diagnostic on standard error: "<time> m=+<seconds> write error: <reason>".
inline constexpr std::string_view kMonotonicReading = " m=";
inline constexpr std::string_view kWriteError = " write error: ";
// Flush: "failed to flush log output: <reason>".
inline constexpr std::string_view kFlushFailed = "failed to flush log output: ";

}  // namespace relay::log::texts
