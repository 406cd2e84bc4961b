#pragma once

#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <string>

#include "common/asio.h"
#include "common/error.h"
#include "common/file_read.h"

namespace relay::auth {

// ReadWholeFile run on `pool` so that a slow file system never holds an I/O thread; the caller
// resumes on its own executor.
asio::awaitable<Result<std::string>> ReadWholeFileOn(asio::thread_pool& pool, std::string path,
                                                     uint64_t limit);

}  // namespace relay::auth
