#pragma once

#include <boost/stacktrace/stacktrace.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace relay::api::middleware {

// An unexpected failure raised on purpose. It records the call stack where it is thrown, so that
// the crash report shows where the failure arose, not where it was caught. (A coroutine's
// callers are not on the machine stack when it runs; the stack ends in the event loop.)
class Panic : public std::exception {
 public:
  explicit Panic(std::string value);
  const char* what() const noexcept override;
  const boost::stacktrace::stacktrace& stack() const noexcept;

 private:
  struct Raised;
  std::shared_ptr<const Raised> raised_;  // shared: exceptions are copied while thrown
};

// One call-stack frame as the crash report shows it.
struct CrashFrame {
  std::string function;  // full name without the argument list
  std::string file;      // source file with its directory; the module when unknown
  size_t line = 0;       // 0 when unknown
};

// "void ns::f<int>(int) const [clone .actor]" -> "ns::f<int>".
std::string FunctionNameWithoutArguments(std::string_view demangled);

// The crash report block for a failure whose value reads `value`, raised in frames[0] and called
// from the frames after it. Colour adds ANSI sequences.
std::string LayOutCrashReport(std::string_view value, const std::vector<CrashFrame>& frames,
                              bool colour);

// True when standard output was a character device (a terminal) when the process started.
bool StdoutIsCharDevice();

// Writes the crash report to standard error in one block. `raised` is the stack recorded where
// the failure was raised; without one, the stack of the caller is shown.
void WriteCrashReport(std::string_view value, const boost::stacktrace::stacktrace* raised);

// The same for the exception being handled (call it from a catch block): a Panic shows the stack
// where it was raised, any other exception the stack of the caller.
void WriteCrashReportOfCurrentException();

}  // namespace relay::api::middleware
