#pragma once

#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <string>

#include "common/asio.h"
#include "common/error.h"

namespace relay::auth {

// Reads a whole file of at most `limit` bytes. Errors carry the operating system's message with
// the path, as "open /x/y.json: no such file or directory".
Result<std::string> ReadWholeFile(const std::string& path, uint64_t limit);

// The same, run on `pool` so that a slow file system never holds an I/O thread; the caller
// resumes on its own executor.
asio::awaitable<Result<std::string>> ReadWholeFileOn(asio::thread_pool& pool, std::string path,
                                                     uint64_t limit);

}  // namespace relay::auth
