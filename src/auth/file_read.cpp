#include "auth/file_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

namespace relay::auth {
namespace {

std::string OsMessage(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path, uint64_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error("open " + path + ": " + OsMessage(errno));
  std::string out;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("read " + path + ": " + OsMessage(errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<uint64_t>(n) > limit) {
      return Error("read " + path + ": file is larger than " + std::to_string(limit) + " bytes");
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

asio::awaitable<Result<std::string>> ReadWholeFileOn(asio::thread_pool& pool, std::string path,
                                                     uint64_t limit) {
  // Shared, so that a read still running when the caller is torn down writes into live memory.
  auto out = std::make_shared<std::optional<Result<std::string>>>();
  // Named rather than a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto read = [out, path = std::move(path), limit]() -> asio::awaitable<void> {
    out->emplace(ReadWholeFile(path, limit));
    co_return;
  };
  co_await asio::co_spawn(pool.get_executor(), std::move(read), asio::use_awaitable);
  co_return std::move(**out);
}

}  // namespace relay::auth
