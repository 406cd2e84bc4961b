#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/test_ca.h"

namespace relay::testing {

struct NginxOptions {
  // Directives inside the server block, such as locations:
  //   location = /proto { return 200 "$server_protocol"; }
  // Files under root() are served by default.
  std::string server_directives;
  bool http2 = true;
};

// Debian's nginx as a child process on a loopback port, TLS with the test CA's server certificate
// and (by default) HTTP/2. Everything it writes stays in its own temporary directory. Throws
// std::runtime_error when it does not start.
class Nginx {
 public:
  static constexpr const char* kBinary = "/usr/sbin/nginx";
  static bool Available();

  explicit Nginx(NginxOptions options = {}, const TestCa& ca = TestCa::Shared());
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  uint16_t port() const { return port_; }
  std::string Url(std::string_view path_and_query) const;
  const std::string& root() const { return root_; }
  void WriteFile(std::string_view relative_path, std::string_view content) const;

  // Access log lines: "<protocol> <method> <uri> <status> <connection> <connection requests>".
  std::string AccessLog() const;
  // Waits (at most `timeout`) until the access log holds at least `lines` lines.
  bool WaitForLogLines(size_t lines, std::chrono::milliseconds timeout) const;

 private:
  bool TryStart(const NginxOptions& options, const TestCa& ca, std::string& failure);
  void Stop();

  std::string dir_;
  std::string root_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace relay::testing
