#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/asio.h"
#include "common/error.h"

namespace relay::auth {

struct ProcessOutput {
  int exit_status = 0;  // the exit code; 128 + the signal number when killed by a signal
  std::string standard_output;
};

// Runs `argv` (looked up on PATH, no shell) with the service's environment plus `extra_env`
// ("NAME=value", overriding), standard input and standard error on /dev/null, and collects its
// standard output. Waits without holding a thread. The process and everything it started in its
// process group are killed when `timeout` passes, when the output grows beyond `output_limit`,
// or when `cancel` is emitted.
asio::awaitable<Result<ProcessOutput>> RunProcess(std::vector<std::string> argv,
                                                  std::vector<std::string> extra_env,
                                                  std::chrono::milliseconds timeout,
                                                  uint64_t output_limit,
                                                  asio::cancellation_slot cancel = {});

}  // namespace relay::auth
