#pragma once

#include <string>

namespace relay::log {

// The calling thread's stack, starting at the innermost function outside the logger and going
// outward: each frame "qualified::function(args)\n\t/full/path/file.cpp:line", frames joined by
// "\n", no newline after the last. Inlined calls are frames of their own. The thread's entry
// routine is left out, and so are frames without source information (code built without debug
// data). Empty when nothing is known.
//
// Symbols are resolved with one process-wide reader of the debug data, taken under a lock: the
// per-thread readers Boost.Stacktrace would otherwise build cost each new thread a fresh parse
// of the binary's debug data (a tenth of a second and tens of MB that are never given back).
std::string CaptureStackTrace();

}  // namespace relay::log
