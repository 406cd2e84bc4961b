#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace relay::testing {

struct ProcessOptions {
  std::string program;            // path of the executable
  std::vector<std::string> args;  // argv[1..]
  // Changes to the inherited environment: a value sets the variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  bool clear_env = false;  // start from an empty environment instead of the inherited one
  std::string cwd;         // empty: the test's own working directory
  // Where standard output and error go; empty: a temporary file removed with the Process.
  std::string stdout_path;
  std::string stderr_path;
};

// A child process started with posix_spawn, its output captured in files. The destructor kills
// (SIGKILL) and reaps a child that is still running.
class Process {
 public:
  // nullopt (with the reason in `error`, when given) when the program cannot be started.
  static std::optional<Process> Start(ProcessOptions options, std::string* error = nullptr);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  ~Process();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !exit_status_; }

  bool Signal(int signal);
  // Waits up to `timeout` for the child to end. Returns its exit code, or 128 + the signal
  // number when a signal ended it; nullopt when it is still running.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Signal, then Wait.
  std::optional<int> Stop(int signal, std::chrono::milliseconds timeout);

  // What the child wrote so far.
  std::string Stdout() const;
  std::string Stderr() const;
  const std::string& stdout_path() const { return stdout_path_; }
  const std::string& stderr_path() const { return stderr_path_; }

 private:
  Process() = default;
  void Kill();

  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  std::string stdout_path_;
  std::string stderr_path_;
  std::string temp_dir_;  // holds the default output files; removed by the destructor
};

}  // namespace relay::testing
