#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "auth/google_client.h"
#include "upstream/test_client.h"

namespace relay::auth::test {

// An environment of the test's own, in place of the process's.
inline GoogleClientOptions WithEnvironment(std::map<std::string, std::string> env) {
  GoogleClientOptions options;
  options.environment = [env = std::move(env)](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  // Never the machine's own metadata server or product name.
  options.metadata_host = "127.0.0.1:1";
  options.product_name_file = "/nonexistent/product_name";
  return options;
}

// Starts one GetAccessToken on the client's I/O thread.
inline std::future<Result<std::string>> StartGet(upstream::testing::TestClient& io,
                                                 GoogleClient& google) {
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto result = promise->get_future();
  asio::co_spawn(
      io.io(),
      [](GoogleClient& g,
         std::shared_ptr<std::promise<Result<std::string>>> p) -> asio::awaitable<void> {
        p->set_value(co_await g.GetAccessToken());
      }(google, std::move(promise)),
      asio::detached);
  return result;
}

// One GetAccessToken to completion (bounded: a hang fails the test).
inline Result<std::string> GetToken(upstream::testing::TestClient& io, GoogleClient& google) {
  auto result = StartGet(io, google);
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    return Error("GetAccessToken did not finish");
  }
  return result.get();
}

}  // namespace relay::auth::test
