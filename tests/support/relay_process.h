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

// Writes a service-account credentials file with a fresh RSA key into `dir` and returns its
// path. The key's PEM is kept beside it as <dir>/sa-key.pem (for tests that check that no
// secret leaks).
std::string WriteServiceAccount(const std::string& dir, const std::string& token_uri);

void WriteFile(const std::string& path, std::string_view content);
std::string ReadFile(const std::string& path);

struct RelayOptions {
  std::string config_yaml;  // written to <work dir>/config/config.yaml; empty: no file
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // Waits (bounded) for the "Starting server" record and takes the port it names. Configure
  // port 0 so the kernel picks one that no parallel test can take in between.
  bool wait_until_listening = true;
  std::vector<std::string> args;  // the binary's command-line arguments
};

// The real service binary, started in a fresh working directory.
class Relay {
 public:
  // Starts the binary; with `wait_until_listening`, waits (bounded) until it names its port.
  static Relay Start(RelayOptions options);

  Relay(Relay&& other) noexcept;
  Relay& operator=(Relay&&) = delete;
  // Ends the process if it still runs and removes its working directory.
  ~Relay();

  Process& process() { return *process_; }
  const std::string& work_dir() const { return work_dir_; }
  std::string Stdout() const { return process_->Stdout(); }
  std::string Stderr() const { return process_->Stderr(); }
  // Whether the "Starting server" record named a bound port while the process ran.
  bool listening() const { return port_ != 0; }
  // The port the service bound, from its "Starting server" record; 0 when not listening.
  uint16_t port() const { return port_; }

  // Every JSON record on standard output, in order.
  std::vector<nlohmann::json> Records() const;
  // Records with this "msg".
  std::vector<nlohmann::json> Records(std::string_view msg) const;
  // Lines on standard output that are not JSON records.
  std::vector<std::string> PlainLines() const;
  // Waits (bounded) until a record with `msg` has been written.
  bool WaitForRecord(std::string_view msg, std::chrono::milliseconds timeout) const;

  // Writes the relay's standard output and error to the test's standard error when the running
  // test has failed, so that a failure shows what the service said.
  void ShowOutputOnFailure() const;

  std::optional<int> Stop(int signal = 15,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  Relay() = default;
  // The port named by the "Starting server" record, waited for (bounded); 0 when none came.
  uint16_t WaitForBoundPort();

  std::string work_dir_;
  std::optional<Process> process_;
  uint16_t port_ = 0;
};

}  // namespace relay::testing
