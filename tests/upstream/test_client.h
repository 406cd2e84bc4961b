#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/test_ca.h"
#include "upstream/curl_transport.h"
#include "upstream/request_headers.h"

namespace relay::upstream::testing {

inline Request MakeRequest(std::string method, std::string url, std::string body = {},
                           http::Headers headers = {}) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

inline TransportOptions TrustingTestCa() {
  TransportOptions options;
  options.ca_file = relay::testing::TestCa::Shared().ca_cert();
  return options;
}

// A CurlTransport on an io_context run by its own threads, so that a test can make calls and wait
// for them.
class TestClient {
 public:
  explicit TestClient(TransportOptions options = TrustingTestCa(), int threads = 1)
      : work_(asio::make_work_guard(io_)),
        transport_(std::make_unique<CurlTransport>(std::vector<asio::io_context*>{&io_},
                                                   std::move(options))) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~TestClient() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    transport_.reset();
  }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  std::future<CallResult> Start(Request request, asio::cancellation_slot cancel = {}) {
    auto promise = std::make_shared<std::promise<CallResult>>();
    std::future<CallResult> result = promise->get_future();
    // CallResult has no empty state, so the result travels through a promise rather than co_spawn's
    // own future.
    asio::co_spawn(
        io_,
        [](CurlTransport& transport, Request r, asio::cancellation_slot slot,
           std::shared_ptr<std::promise<CallResult>> p) -> asio::awaitable<void> {
          p->set_value(co_await transport.Do(std::move(r), slot));
        }(*transport_, std::move(request), cancel, std::move(promise)),
        asio::detached);
    return result;
  }

  // Every call in tests ends well within a minute, or the test has failed.
  static CallResult Wait(std::future<CallResult>& f) {
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      throw std::runtime_error("call did not end within 60 seconds");
    }
    return f.get();
  }

  CallResult Do(Request request) {
    auto f = Start(std::move(request));
    return Wait(f);
  }

  CallResult Get(std::string url) {
    Request r;
    r.url = std::move(url);
    return Do(std::move(r));
  }

  // Runs `fn` on one of the io_context's threads.
  template <typename Fn>
  void Post(Fn fn) {
    asio::post(io_, std::move(fn));
  }

  asio::io_context& io() { return io_; }
  CurlTransport& transport() { return *transport_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<CurlTransport> transport_;
  std::vector<std::thread> threads_;
};

}  // namespace relay::upstream::testing
