#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/asio.h"
#include "upstream/h2_connection.h"
#include "upstream/trust_store.h"

namespace relay::upstream {

// The HTTP/2 connections of one io_context, one per host and port. A host whose server does not
// choose HTTP/2, or cannot be reached, is remembered for a while so that its calls go to the
// general client, which reports failures in its own words.
class H2Pool {
 public:
  // How long a host is left to the general client after its server chose another protocol, and
  // after a connection attempt failed.
  static constexpr auto kNotHttp2For = std::chrono::minutes(10);
  static constexpr auto kUnreachableFor = std::chrono::seconds(30);

  H2Pool(asio::io_context& io, const TrustStore& trust);
  ~H2Pool();
  H2Pool(const H2Pool&) = delete;
  H2Pool& operator=(const H2Pool&) = delete;

  // A usable connection to host:port, or null when calls there must take the general client.
  asio::awaitable<std::shared_ptr<H2Connection>> Get(const std::string& host,
                                                     const std::string& port);

 private:
  struct Entry {
    std::shared_ptr<H2Connection> connection;
    bool connecting = false;
    std::chrono::steady_clock::time_point avoid_until{};
    std::shared_ptr<asio::steady_timer> ready;  // cancelled when a connect attempt ends
  };

  // The slow path, on the strand: waits for or makes the connection attempt.
  asio::awaitable<std::shared_ptr<H2Connection>> Connect(std::string key, std::string host,
                                                         std::string port);

  asio::io_context& io_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::ssl::context tls_;
  std::mutex mutex_;  // guards entries_: the usual call only looks its connection up
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace relay::upstream
