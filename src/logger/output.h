#pragma once

#include <mutex>
#include <string_view>

namespace relay::log {

// Serialises writes to standard output (or whatever descriptor a logger writes to): records and
// plain lines are each written whole while holding it, so they never interleave.
std::mutex& OutputLock();

// Serialises the process's own diagnostics on standard error.
std::mutex& DiagnosticLock();

// Writes all of `data` to `fd`, continuing over partial writes, EINTR and (for a non-blocking
// descriptor) EAGAIN. Returns 0, or the errno of the failure that stopped it. The caller holds
// the lock that belongs to the descriptor.
int WriteFully(int fd, std::string_view data);

// The system's text for an errno value ("Bad file descriptor"); safe from any thread.
std::string_view ErrnoText(int error);

}  // namespace relay::log
