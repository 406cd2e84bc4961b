/*
 * Stamps a message with the local time and writes both as one string under the diagnostics lock.
 */
#include "logger/plain_stderr.h"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>

#include "logger/output.h"

namespace relay::log {

void WritePlainStderr(std::string_view message) {
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const size_t n = strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(message);
  // An empty message still gets its newline, as back() is then the stamp's trailing space.
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(DiagnosticLock());
  WriteFully(STDERR_FILENO, line);
}

}  // namespace relay::log
