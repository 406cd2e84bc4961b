#include "logger/plain_stderr.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace relay::log {

void WritePlainStderr(std::string_view message) {
  static std::mutex stderr_mutex;
  time_t now = time(nullptr);
  tm lt{};
  localtime_r(&now, &lt);
  char stamp[32];
  size_t n = strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &lt);
  std::string line(stamp, n);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(stderr_mutex);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t w = ::write(2, rest.data(), rest.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(w));
  }
}

}  // namespace relay::log
