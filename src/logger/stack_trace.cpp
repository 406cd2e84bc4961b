#include "logger/stack_trace.h"

#include <backtrace.h>

#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "logger/texts.h"

namespace relay::log {
namespace {

// The directory of the logger's own sources (this file, logger.cpp, logger.h): frames there are
// the logging machinery, not the statement that logged.
constexpr std::string_view LoggerSourceDir() {
  constexpr std::string_view file = __FILE__;
  return file.substr(0, file.rfind('/') + 1);
}

struct SourceFrame {
  std::string function;
  std::string file;
  int line = 0;

  bool known() const { return !file.empty() && line > 0; }
};

// The capture itself, the logging calls and their inline wrappers. Names are checked as well as
// paths, since a header's path is spelled the way the including file's compiler saw it.
bool IsLoggerFrame(const SourceFrame& frame) {
  const std::string_view function = frame.function;
  return !frame.known() || std::string_view(frame.file).starts_with(LoggerSourceDir()) ||
         function.starts_with("relay::log::Logger::") ||
         function.starts_with("relay::log::CaptureStackTrace") ||
         function.starts_with("boost::stacktrace::");
}

void IgnoreError(void* /*data*/, const char* /*message*/, int /*errnum*/) {}

// Called once per function at the address, the innermost inlined one first.
int AddFrame(void* data, uintptr_t /*pc*/, const char* file, int line, const char* function) {
  auto& frames = *static_cast<std::vector<SourceFrame>*>(data);
  frames.push_back(SourceFrame{function != nullptr ? boost::core::demangle(function) : "",
                               file != nullptr ? file : "", line});
  return 0;
}

void SetSymbol(void* data, uintptr_t /*pc*/, const char* symbol, uintptr_t /*value*/,
               uintptr_t /*size*/) {
  if (symbol != nullptr) *static_cast<std::string*>(data) = symbol;
}

// The process's one reader of debug data. libbacktrace states cannot be freed, and using one
// from several threads at once is not reliable, so it is built once and used under a lock.
class Symbolizer {
 public:
  static Symbolizer& Instance() {
    static Symbolizer instance;
    return instance;
  }

  std::vector<SourceFrame> Resolve(const std::vector<boost::stacktrace::frame>& stack) {
    std::vector<SourceFrame> frames;
    std::lock_guard lock(mutex_);
    if (state_ == nullptr) return frames;
    for (const boost::stacktrace::frame& frame : stack) {
      const auto address = reinterpret_cast<uintptr_t>(frame.address());
      if (address == 0) continue;
      // Each collected address is a return address; one byte back lies inside the call
      // instruction, whose line is the one that made the call.
      const size_t before = frames.size();
      backtrace_pcinfo(state_, address - 1, AddFrame, IgnoreError, &frames);
      if (frames.size() == before) continue;
      // The debug data may name a function without its scope (template members do); the symbol
      // table's name of the function that holds the address is always the qualified one. It
      // belongs to the last frame, the outermost of the inlined chain.
      std::string symbol;
      backtrace_syminfo(state_, address - 1, SetSymbol, IgnoreError, &symbol);
      if (!symbol.empty()) frames.back().function = boost::core::demangle(symbol.c_str());
    }
    return frames;
  }

 private:
  Symbolizer() : state_(backtrace_create_state(nullptr, /*threaded=*/0, IgnoreError, nullptr)) {}

  std::mutex mutex_;
  backtrace_state* state_;
};

void AppendFrame(std::string& out, const SourceFrame& frame) {
  if (!out.empty()) out.push_back('\n');
  out.append(frame.function.empty() ? texts::kUnknownFunction : frame.function);
  out.append("\n\t");
  out.append(frame.file);
  out.push_back(':');
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, frame.line).ptr;
  out.append(digits, end);
}

}  // namespace

std::string CaptureStackTrace() {
  std::vector<boost::stacktrace::frame> stack = boost::stacktrace::stacktrace().as_vector();
  // The outermost frame is the thread's entry routine (_start, clone3).
  if (!stack.empty()) stack.pop_back();
  const std::vector<SourceFrame> frames = Symbolizer::Instance().Resolve(stack);
  std::string out;
  bool inside_logger = true;
  for (const SourceFrame& frame : frames) {
    if (inside_logger) {
      if (IsLoggerFrame(frame)) continue;
      inside_logger = false;
    }
    if (frame.known()) AppendFrame(out, frame);
  }
  return out;
}

}  // namespace relay::log
