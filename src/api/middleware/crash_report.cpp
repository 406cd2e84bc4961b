/*
 * Turns a failure into a stack report on standard error. A Panic captures its stack when it is
 * built, because the raising frames are gone once it is caught; for other exceptions the reporting
 * place's own stack is used. Resolve turns addresses into names and source places and drops the
 * leading frames of the reporting itself, then LayOutCrashReport writes them as text, coloured
 * when standard output is a character device. The name helpers scan demangled text by hand,
 * counting brackets so that template arguments and parameters are not taken for scopes.
 */
#include "api/middleware/crash_report.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <utility>

namespace relay::api::middleware {
namespace {

// Decided once, before main: the report's look must not change while the process runs.
const bool kStdoutIsCharDevice = [] {
  struct stat st {};
  // A failed fstat, as on a closed descriptor, counts as no device and leaves the colours out.
  return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}();

constexpr std::string_view kRed = "\033[31;1m";
constexpr std::string_view kGreen = "\033[32;1m";
constexpr std::string_view kYellow = "\033[33m";
constexpr std::string_view kBlue = "\033[34;1m";
constexpr std::string_view kMagenta = "\033[35;1m";
constexpr std::string_view kCyan = "\033[36;1m";
constexpr std::string_view kWhite = "\033[37;1m";
constexpr std::string_view kReset = "\033[0m";

// Leading frames that belong to raising or reporting, not to the code that failed.
constexpr std::array<std::string_view, 4> kMachineryPrefixes = {
    "boost::stacktrace::",
    "relay::api::middleware::Panic::Panic",
    "relay::api::middleware::WriteCrashReport",
    "relay::api::middleware::(anonymous namespace)::CaptureStack",
};

bool IsIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the operator symbol that follows "operator" at `at` ("<<", "()", "->", ...), so
// that its brackets are not taken for nesting. 0 when `at` starts no such symbol.
size_t OperatorSymbolLength(std::string_view s, size_t at) {
  // `at` may equal the size of `s`, where compare finds no match; beyond it compare would throw.
  if (s.compare(at, 2, "()") == 0 || s.compare(at, 2, "[]") == 0) return 2;
  constexpr std::string_view kSymbols = "<>=!+-*/%&|^~,";
  size_t n = 0;
  while (at + n < s.size() && kSymbols.find(s[at + n]) != std::string_view::npos) ++n;
  return n;
}

// The bytes on both sides must not belong to an identifier: "operator<<" and "operator new" match,
// "my_operator" and "operators" do not.
bool StartsOperator(std::string_view s, size_t i) {
  return s.compare(i, 8, "operator") == 0 && (i == 0 || !IsIdentifierChar(s[i - 1])) &&
         (i + 8 == s.size() || !IsIdentifierChar(s[i + 8]));
}

// Walks `s` and calls visit(i) for every byte outside brackets; stops early when visit returns
// false. Operator symbols are stepped over.
template <typename Visit>
void ForEachTopLevel(std::string_view s, Visit visit) {
  int depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (StartsOperator(s, i)) {
      if (depth == 0 && !visit(i)) return;
      i += 8;
      i += OperatorSymbolLength(s, i);
      // Undoes the loop's own step: for "operator<<(int)" `i` goes 0, 8, 10, 9, and the loop
      // resumes at 10, the "(".
      --i;
      continue;
    }
    char c = s[i];
    if (c == '(' || c == '<' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == '>' || c == ']' || c == '}') {
      // A closing bracket without a partner is ignored; a negative depth would hide the rest of
      // the text from `visit`.
      if (depth > 0) --depth;
    } else if (depth == 0 && !visit(i)) {
      return;
    }
  }
}

bool OnlyQualifiers(std::string_view tail) {
  size_t i = 0;
  while (i < tail.size()) {
    if (tail[i] == ' ' || tail[i] == '&') {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < tail.size() && IsIdentifierChar(tail[end])) ++end;
    std::string_view word = tail.substr(i, end - i);
    // A byte that fits no word leaves `word` empty and fails here, which also keeps the loop from
    // standing still.
    if (word != "const" && word != "volatile" && word != "noexcept") return false;
    i = end;
  }
  return true;
}

// Splits "ns::Class::method" into "ns::Class::" and "method", for colouring.
std::pair<std::string_view, std::string_view> SplitScope(std::string_view name) {
  // The last "::" outside brackets wins: "ns::Box<a::b>::get" splits before "get", and a name
  // without one has an empty scope.
  size_t split = 0;
  ForEachTopLevel(name, [&](size_t i) {
    if (name.compare(i, 2, "::") == 0) split = i + 2;
    return true;
  });
  return {name.substr(0, split), name.substr(split)};
}

void Paint(std::string& out, bool colour, std::string_view code, std::string_view text) {
  if (colour) out.append(code);
  out.append(text);
  if (colour) out.append(kReset);
}

std::vector<CrashFrame> Resolve(const boost::stacktrace::stacktrace& stack) {
  std::vector<CrashFrame> frames;
  frames.reserve(stack.size());
  // Only the unbroken run at the top is dropped; the same names further down are part of the path
  // to the failure and stay.
  bool leading = true;
  for (const boost::stacktrace::frame& f : stack) {
    CrashFrame frame;
    frame.function = FunctionNameWithoutArguments(f.name());
    if (leading) {
      bool machinery = false;
      for (std::string_view prefix : kMachineryPrefixes) {
        if (frame.function.starts_with(prefix)) machinery = true;
      }
      if (machinery) continue;
      leading = false;
    }
    if (frame.function.empty()) {
      // Large enough for a 64-bit address, "0x" and 16 digits.
      std::array<char, 32> address{};
      std::snprintf(address.data(), address.size(), "%p", f.address());
      frame.function = address.data();
    }
    frame.file = f.source_file();
    frame.line = f.source_line();
    // Without debug information the best place to name is the module that holds the address; a
    // line number would mean nothing there, so it is 0.
    if (frame.file.empty()) {
      Dl_info info{};
      if (::dladdr(f.address(), &info) != 0 && info.dli_fname != nullptr) {
        frame.file = info.dli_fname;
      } else {
        frame.file = "??";
      }
      frame.line = 0;
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take fewer bytes than asked; the loop sends the rest.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Given up quietly: a failing standard error leaves nowhere to report it.
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string ReportHeader(std::string_view value, bool colour) {
  std::string out;
  out.append("\n");
  Paint(out, colour, kCyan, " panic: ");
  Paint(out, colour, kBlue, value);
  out.append("\n \n");
  return out;
}

constexpr std::string_view kReportEnd = "    \n";

void WriteReport(std::string_view value, const boost::stacktrace::stacktrace& stack) {
  std::vector<CrashFrame> frames = Resolve(stack);
  std::string report;
  // Empty when no stack could be captured or when each frame was dropped as machinery.
  if (!frames.empty()) {
    report = LayOutCrashReport(value, frames, kStdoutIsCharDevice);
  } else {
    // Nothing to lay out: show what the stack library makes of it.
    report = ReportHeader(value, kStdoutIsCharDevice);
    report.append(boost::stacktrace::to_string(stack));
    report.append(kReportEnd);
  }
  // The report is built whole first, so it goes out in as few writes as possible.
  WriteAll(STDERR_FILENO, report);
}

// Kept out of line so that it has a frame of its own, which kMachineryPrefixes names and Resolve
// drops.
BOOST_NOINLINE boost::stacktrace::stacktrace CaptureStack() {
  return boost::stacktrace::stacktrace();
}

}  // namespace

// Constant and held by a shared_ptr, so copying that pointer while an exception is passed on
// neither copies the stack nor throws.
struct Panic::Raised {
  std::string value;
  boost::stacktrace::stacktrace stack;
};

Panic::Panic(std::string value)
    : raised_(std::make_shared<const Raised>(Raised{std::move(value), CaptureStack()})) {}

// The pointer stays valid as long as a Panic sharing this value lives.
const char* Panic::what() const noexcept { return raised_->value.c_str(); }

const boost::stacktrace::stacktrace& Panic::stack() const noexcept { return raised_->stack; }

// Strips from the right, then the left: "void ns::f<int>(char) const" loses "(char) const" and
// then "void ", leaving "ns::f<int>".
std::string FunctionNameWithoutArguments(std::string_view demangled) {
  std::string_view s = demangled;
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  // Compiler-made copies: "[clone .actor]" for coroutine bodies, "[clone .cold]" and so on.
  while (s.ends_with(']')) {
    // One mark goes per turn, so several in a row are all removed. A last "]" with no mark before
    // it, as in "operator[]", ends the loop.
    size_t clone = s.rfind(" [clone ");
    if (clone == std::string_view::npos) break;
    s = s.substr(0, clone);
  }

  size_t close = s.rfind(')');
  // Other text after the last ")" means it closes no argument list of this name: in
  // "f()::{lambda()#1}" the tail is "#1}", so nothing is cut.
  if (close != std::string_view::npos && OnlyQualifiers(s.substr(close + 1))) {
    int depth = 0;
    // Counting from the right finds the outermost "(" even with nested ones: "g(void (*)(int))" is
    // cut right after "g".
    for (size_t i = close + 1; i-- > 0;) {
      if (s[i] == ')') {
        ++depth;
      } else if (s[i] == '(' && --depth == 0) {
        // "(anonymous namespace)" alone is a scope, not an argument list.
        if (i > 0) s = s.substr(0, i);
        break;
      }
    }
  }

  // A function template's name starts with its return type: "void ns::f<int>".
  size_t name_start = 0;
  // Blanks inside brackets are not visited, so "std::pair<int, long> ns::f" is cut after the ">",
  // not after the comma.
  ForEachTopLevel(s, [&](size_t i) {
    if (StartsOperator(s, i)) return false;  // "operator new", "operator unsigned long"
    // No return type ends in ")"; "f() const::{lambda()#1}" is a scope.
    if (s[i] == ' ' && (i == 0 || s[i - 1] != ')')) name_start = i + 1;
    return true;
  });
  return std::string(s.substr(name_start));
}

std::string LayOutCrashReport(std::string_view value, const std::vector<CrashFrame>& frames,
                              bool colour) {
  std::string out = ReportHeader(value, colour);
  for (size_t i = 0; i < frames.size(); ++i) {
    const CrashFrame& frame = frames[i];
    auto [scope, method] = SplitScope(frame.function);
    std::string method_line(method);
    // Part of the painted text, so with colours the reset code follows the line break.
    method_line.push_back('\n');
    size_t slash = frame.file.rfind('/');
    std::string_view file = frame.file;
    std::string_view dir =
        slash == std::string::npos ? std::string_view() : file.substr(0, slash + 1);
    std::string_view base = file.substr(dir.size());
    std::string line = ":" + std::to_string(frame.line);
    if (i == 0) {
      Paint(out, colour, kRed, " -> ");
      Paint(out, colour, kMagenta, scope);
      Paint(out, colour, kRed, method_line);
      Paint(out, colour, kRed, " ->   ");
      Paint(out, colour, kWhite, dir);
      Paint(out, colour, kRed, base);
      Paint(out, colour, kMagenta, line);
      out.append("\n\n");
    } else {
      Paint(out, colour, kWhite, "    ");
      Paint(out, colour, kYellow, scope);
      Paint(out, colour, kGreen, method_line);
      out.append("      ");
      Paint(out, colour, kWhite, dir);
      Paint(out, colour, kCyan, base);
      Paint(out, colour, kGreen, line);
      out.append("\n");
    }
  }
  out.append(kReportEnd);
  return out;
}

bool StdoutIsCharDevice() { return kStdoutIsCharDevice; }

void WriteCrashReport(std::string_view value, const boost::stacktrace::stacktrace* raised) {
  if (raised != nullptr) {
    WriteReport(value, *raised);
    return;
  }
  // After a catch this shows where the failure was reported, not where it was thrown.
  const boost::stacktrace::stacktrace here = CaptureStack();
  WriteReport(value, here);
}

void WriteCrashReportOfCurrentException() {
  // Without an exception in flight, the `throw` below would end the process through
  // std::terminate.
  if (!std::current_exception()) return;
  try {
    // Thrown again only to learn its type. Panic is tried first because it brings its own stack,
    // which the std::exception branch would leave out.
    throw;
  } catch (const Panic& panic) {
    WriteCrashReport(panic.what(), &panic.stack());
  } catch (const std::exception& failure) {
    WriteCrashReport(failure.what(), nullptr);
  } catch (...) {
    WriteCrashReport("unknown exception", nullptr);
  }
}

}  // namespace relay::api::middleware
