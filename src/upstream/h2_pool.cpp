/*
 * Shares one HTTP/2 connection per "host:port" among callers and remembers for a while which
 * servers could not provide one. Get answers from the table under the mutex when it can; otherwise
 * it moves to the pool's strand, where Connect either dials or waits for the dial already under
 * way. A null result means there is no HTTP/2 connection to be had for now.
 */
#include "upstream/h2_pool.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace relay::upstream {

H2Pool::H2Pool(asio::io_context& io, const TrustStore& trust)
    : io_(io), strand_(asio::make_strand(io)), tls_(asio::ssl::context::tls_client) {
  trust.InstallInto(tls_.native_handle());
}

H2Pool::~H2Pool() {
  std::lock_guard lock(mutex_);
  for (auto& [key, entry] : entries_) {
    if (entry.connection) entry.connection->Close();
  }
}

asio::awaitable<std::shared_ptr<H2Connection>> H2Pool::Get(const std::string& host,
                                                           const std::string& port) {
  std::string key = host + ":" + port;
  bool known = false;
  std::shared_ptr<H2Connection> found;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      const Entry& entry = it->second;
      if (entry.connection && entry.connection->usable()) {
        found = entry.connection;
        // With `found` left null this is still an answer: a recent failure is reported without
        // dialling again.
        known = true;
      } else if (!entry.connecting && std::chrono::steady_clock::now() < entry.avoid_until) {
        known = true;
      }
    }
  }
  if (known) co_return found;
  co_return co_await asio::co_spawn(strand_, Connect(std::move(key), host, port),
                                    asio::use_awaitable);
}

asio::awaitable<std::shared_ptr<H2Connection>> H2Pool::Connect(std::string key, std::string host,
                                                               std::string port) {
  std::shared_ptr<asio::steady_timer> ready;
  for (;;) {
    std::shared_ptr<asio::steady_timer> other;
    {
      std::lock_guard lock(mutex_);
      // Looked up afresh on each pass, since the entry may have changed between Get's check and
      // this one, or during a wait.
      Entry& entry = entries_[key];
      if (entry.connection && entry.connection->usable()) co_return entry.connection;
      if (!entry.connecting) {
        if (std::chrono::steady_clock::now() < entry.avoid_until) co_return nullptr;
        entry.connecting = true;
        // Never expires by itself, so only the cancel below wakes the waiters. The strand keeps
        // that cancel from running between a waiter's unlock and its async_wait, where the wake-up
        // would be lost.
        entry.ready =
            std::make_shared<asio::steady_timer>(strand_, asio::steady_timer::time_point::max());
        ready = entry.ready;
        break;
      }
      // This copy keeps the timer alive even if a later dial replaces `entry.ready`.
      other = entry.ready;
    }
    // Someone else is connecting: their result is ours.
    co_await other->async_wait(asio::as_tuple(asio::use_awaitable));
  }

  H2Connection::Connected connected =
      co_await H2Connection::Connect(io_.get_executor(), tls_, host, port);
  {
    // The mutex is not held while dialling, so Get for other hosts is not blocked meanwhile.
    std::lock_guard lock(mutex_);
    Entry& entry = entries_[key];
    entry.connecting = false;
    entry.connection = connected.ok() ? connected.value() : nullptr;
    if (!connected.ok()) {
      entry.avoid_until = std::chrono::steady_clock::now() +
                          (connected.error().refused_h2
                               ? std::chrono::duration_cast<std::chrono::seconds>(kNotHttp2For)
                               : kUnreachableFor);
    }
  }
  // Comes after the entry is updated: woken waiters loop and read the outcome there.
  ready->cancel();
  co_return connected.ok() ? std::move(connected.value()) : nullptr;
}

}  // namespace relay::upstream
