#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace relay::log::testing {

// An unlinked temporary file: somewhere to point a logger at and read back from.
class TempFile {
 public:
  TempFile() {
    char path[] = "/tmp/relay-log-test-XXXXXX";
    fd_ = ::mkstemp(path);
    if (fd_ >= 0) ::unlink(path);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const { return fd_; }

  std::string Contents() const {
    std::string out;
    char buf[65536];
    off_t offset = 0;
    for (;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      offset += n;
    }
    return out;
  }

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    const std::string all = Contents();
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      lines.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

 private:
  int fd_ = -1;
};

// Points a standard descriptor (1 or 2) at a temporary file for its lifetime; Release() puts the
// original back and returns what was written.
class RedirectedFd {
 public:
  explicit RedirectedFd(int target) : target_(target), saved_(::dup(target)) {
    ::dup2(file_.fd(), target_);
  }
  RedirectedFd(const RedirectedFd&) = delete;
  RedirectedFd& operator=(const RedirectedFd&) = delete;
  ~RedirectedFd() { Restore(); }

  std::string Release() {
    Restore();
    return file_.Contents();
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, target_);
    ::close(saved_);
    saved_ = -1;
  }

  TempFile file_;
  int target_;
  int saved_;
};

// Sets the process's time zone for a test and puts the previous one back afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ"); old != nullptr) saved_ = old;
    Set(tz);
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;
  ~ScopedTimeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  static void Set(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// A zone seven hours east of UTC without daylight saving: the zoneinfo entry when there is one,
// else the equivalent POSIX rule.
inline const char* PlusSevenZone() {
  return ::access("/usr/share/zoneinfo/Asia/Bangkok", R_OK) == 0 ? "Asia/Bangkok" : "ICT-7";
}

}  // namespace relay::log::testing
