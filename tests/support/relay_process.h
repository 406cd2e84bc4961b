#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"

namespace relay::testing {

// A loopback port that was free a moment ago, below the ephemeral range (see the definition).
uint16_t FreePort();

// Writes a service-account credentials file with a fresh RSA key into `dir` and returns its
// path. The key's PEM is kept beside it as <dir>/sa-key.pem (for tests that check that no
// secret leaks).
std::string WriteServiceAccount(const std::string& dir, const std::string& token_uri);

void WriteFile(const std::string& path, std::string_view content);
std::string ReadFile(const std::string& path);

struct RelayOptions {
  std::string config_yaml;  // written to <work dir>/config/config.yaml; empty: no file
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  bool wait_until_listening = true;
  uint16_t port = 0;              // where to wait for the listening socket
  std::vector<std::string> args;  // the binary's command-line arguments
};

// The real service binary, started in a fresh working directory.
class Relay {
 public:
  // Starts the binary; with `wait_until_listening`, waits (bounded) until `port` accepts.
  static Relay Start(RelayOptions options);

  Relay(Relay&& other) noexcept;
  Relay& operator=(Relay&&) = delete;
  // Ends the process if it still runs and removes its working directory.
  ~Relay();

  Process& process() { return *process_; }
  const std::string& work_dir() const { return work_dir_; }
  std::string Stdout() const { return process_->Stdout(); }
  std::string Stderr() const { return process_->Stderr(); }
  bool listening() const { return listening_; }

  // Every JSON record on standard output, in order.
  std::vector<nlohmann::json> Records() const;
  // Records with this "msg".
  std::vector<nlohmann::json> Records(std::string_view msg) const;
  // Lines on standard output that are not JSON records.
  std::vector<std::string> PlainLines() const;
  // Waits (bounded) until a record with `msg` has been written.
  bool WaitForRecord(std::string_view msg, std::chrono::milliseconds timeout) const;

  std::optional<int> Stop(int signal = 15,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  Relay() = default;

  std::string work_dir_;
  std::optional<Process> process_;
  bool listening_ = false;
};

}  // namespace relay::testing
