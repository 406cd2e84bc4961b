#include "logger/output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace relay::log {

OutputMutex::OutputMutex() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&mutex_, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

OutputMutex::~OutputMutex() { pthread_mutex_destroy(&mutex_); }

OutputMutex& OutputLock() {
  static OutputMutex lock;
  return lock;
}

std::mutex& DiagnosticLock() {
  static std::mutex lock;
  return lock;
}

int WriteFully(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return EIO;  // nothing taken and no error: retrying would spin
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Someone made the descriptor non-blocking (it may be shared with a parent process):
      // wait until it takes more instead of dropping the rest of the line.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return errno;
      continue;
    }
    return errno;
  }
  return 0;
}

}  // namespace relay::log
