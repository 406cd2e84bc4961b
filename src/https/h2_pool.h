#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <map>
#include <memory>
#include <string>

#include "common/asio.h"
#include "https/h2_connection.h"
#include "https/trust_store.h"

namespace relay::https {

// The HTTP/2 connections of one io_context, one per host and port. A host whose server does not
// choose HTTP/2, or cannot be reached, is remembered for a while so that its calls go to the
// general client, which reports the failure in its own words.
class H2Pool {
 public:
  H2Pool(asio::io_context& io, const TrustStore& trust);

  // A usable connection to host:port, or null when calls there must take the general client.
  asio::awaitable<std::shared_ptr<H2Connection>> Get(std::string host, std::string port);

 private:
  struct Entry {
    std::shared_ptr<H2Connection> connection;
    bool connecting = false;
    std::chrono::steady_clock::time_point avoid_until{};
    std::shared_ptr<asio::steady_timer> ready;  // cancelled when a connect attempt ends
  };

  asio::strand<asio::io_context::executor_type> strand_;
  asio::ssl::context tls_;
  std::map<std::string, Entry> entries_;
};

}  // namespace relay::https
