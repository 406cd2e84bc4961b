#pragma once

#include <pthread.h>

#include <mutex>
#include <string_view>

namespace relay::log {

// A mutex whose waiters spin a little before they sleep. Its holders only ever hold it for one
// write of a log line, which is usually over before a sleeping waiter would have been woken:
// under load this saves a futex sleep and wake-up per contended record.
class OutputMutex {
 public:
  OutputMutex();
  ~OutputMutex();
  OutputMutex(const OutputMutex&) = delete;
  OutputMutex& operator=(const OutputMutex&) = delete;

  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

// Serialises writes to standard output (or whatever descriptor a logger writes to): records and
// plain lines are each written whole while holding it, so they never interleave.
OutputMutex& OutputLock();

// Serialises the process's own diagnostics on standard error.
std::mutex& DiagnosticLock();

// Writes all of `data` to `fd`, continuing over partial writes, EINTR and (for a non-blocking
// descriptor) EAGAIN. Returns 0, or the errno of the failure that stopped it. The caller holds
// the lock that belongs to the descriptor.
int WriteFully(int fd, std::string_view data);

}  // namespace relay::log
