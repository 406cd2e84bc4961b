/*
 * Hands out one shared HTTP/2 connection per host and port, opening it on first need. Get does its
 * work on entries_ after moving to strand_: the first caller connects, later ones wait on the
 * entry's timer and then look again. A null result sends the caller to the general client.
 */
#include "https/h2_pool.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace relay::https {
namespace {

// After a failure at second 100, calls get null at once until second 130, then one tries again.
constexpr auto kAvoidFor = std::chrono::seconds(30);

}  // namespace

H2Pool::H2Pool(asio::io_context& io, const TrustStore& trust)
    : strand_(asio::make_strand(io)), tls_(asio::ssl::context::tls_client) {
  trust.InstallInto(tls_.native_handle());
}

asio::awaitable<std::shared_ptr<H2Connection>> H2Pool::Get(std::string host, std::string port) {
  auto back = co_await asio::this_coro::executor;
  co_await asio::dispatch(strand_, asio::use_awaitable);
  const std::string key = host + ":" + port;
  std::shared_ptr<H2Connection> result;
  for (;;) {
    Entry& entry = entries_[key];
    if (entry.connection && entry.connection->usable()) {
      result = entry.connection;
      break;
    }
    if (std::chrono::steady_clock::now() < entry.avoid_until) break;
    if (entry.connecting) {
      auto ready = entry.ready;
      // The timer never expires by itself; cancelling it is the signal. as_tuple turns the
      // resulting error into a value instead of an exception.
      co_await ready->async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    entry.connecting = true;
    entry.ready =
        std::make_shared<asio::steady_timer>(strand_, asio::steady_timer::time_point::max());
    auto connected = co_await H2Connection::Connect(strand_.get_inner_executor(), tls_, host, port);
    // Connect was given the inner executor, not the strand, so the strand is entered again before
    // the entry is touched.
    co_await asio::dispatch(strand_, asio::use_awaitable);
    Entry& after = entries_[key];
    after.connecting = false;
    // Waiters are queued, not run inside cancel(), and nothing suspends before the outcome is
    // stored below.
    after.ready->cancel();
    if (connected.ok()) {
      after.connection = *connected;
      result = after.connection;
    } else {
      after.connection.reset();
      after.avoid_until = std::chrono::steady_clock::now() + kAvoidFor;
    }
    break;
  }
  co_await asio::dispatch(back, asio::use_awaitable);
  co_return result;
}

}  // namespace relay::https
