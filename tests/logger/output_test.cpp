#include "logger/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "common/os_error.h"

namespace relay::log {
namespace {

TEST(WriteFullyTest, CompletesOverPartialWritesOnANonBlockingPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A pipe holds 64 KiB: a non-blocking writer gets short writes and EAGAIN while the reader
  // drains, and must keep going until everything is out.
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);

  std::string received;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // end of file once the writer has closed
      received.append(buf, static_cast<size_t>(n));
    }
  });
  const int result = WriteFully(fds[1], data);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(received == data) << received.size();
}

TEST(WriteFullyTest, ReturnsTheErrorOfAFailedWrite) {
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(WriteFully(fd, "line\n"), EBADF);
  ::close(fd);
  EXPECT_EQ(OsErrorDescription(EBADF), "Bad file descriptor");
}

TEST(WriteFullyTest, EmptyDataWritesNothing) {
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(WriteFully(fd, ""), 0);
  ::close(fd);
}

}  // namespace
}  // namespace relay::log
