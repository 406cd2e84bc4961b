#include "auth/file_read.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>

namespace relay::auth {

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
