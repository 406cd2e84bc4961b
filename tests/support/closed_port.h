#pragma once

#include <cstdint>

namespace relay::testing {

// A loopback port where nothing listens, for as long as this object lives: its socket is bound
// but never listens, so a connection is refused and no other test can take the port meanwhile
// (a port merely closed again could be handed to a parallel test's listener).
class ClosedPort {
 public:
  ClosedPort();  // throws std::runtime_error when no socket can be bound
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace relay::testing
