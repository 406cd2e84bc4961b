/*
 * Sets up what a server test needs around it. SetUp starts threads on a shared io_context, which a
 * work guard keeps running while nothing is pending; Start or MakeServer then listens on a free
 * port, and Connect opens raw client sockets to it. Requests pass through a lambda that counts
 * them and calls handler_. TearDown goes in a fixed order: server, guard, loop, threads. Small
 * coroutines wait without holding up a thread, and StderrCapture collects what is written to
 * standard error.
 */
#pragma once

// The loopback server fixture the server's tests share: a Server on 127.0.0.1 run by two
// threads, answering through a handler each test may replace.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/server.h"
#include "support/raw_http.h"

namespace relay::server::testing_support {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using relay::testing::RawConnection;
using relay::testing::RawReply;

inline asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits (bounded) until `flag` is set, without blocking the I/O thread.
inline asio::awaitable<void> WaitFor(const std::atomic<bool>& flag,
                                     std::chrono::milliseconds limit) {
  // Looks every 10 ms and returns quietly at the limit, so a caller who must know has to read the
  // flag again.
  for (auto waited = 0ms; !flag && waited < limit; waited += 10ms) co_await Sleep(10ms);
}

// `extra` is whole header lines, each with its own CRLF, because the blank line that ends the head
// is appended directly after it.
inline std::string Get(std::string_view path, std::string_view extra = "") {
  std::string out = "GET ";
  out.append(path).append(" HTTP/1.1\r\nHost: test\r\n").append(extra).append("\r\n");
  return out;
}

// Points standard error at a temporary file for its lifetime.
class StderrCapture {
 public:
  StderrCapture() {
    fflush(stderr);
    char path[] = "/tmp/relay-stderr-XXXXXX";
    fd_ = mkstemp(path);
    path_ = path;
    // A duplicate of the real standard error, without which the destructor could not put it back.
    saved_ = dup(2);
    dup2(fd_, 2);
  }
  ~StderrCapture() {
    dup2(saved_, 2);
    close(saved_);
    close(fd_);
    unlink(path_.c_str());
  }
  std::string Text() const {
    // Opens the file anew by name, so reading starts at the beginning and leaves the writing
    // position alone.
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two threads run the same context, so handlers of different connections can overlap and what
    // they share needs an atomic or a lock.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    // The server goes while its loop still runs; the joins come last because the threads use io_.
    server_.reset();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // A listening server on 127.0.0.1 that answers through handler_.
  std::unique_ptr<Server> MakeServer(ServerOptions options) {
    // Narrowed to loopback. Port 0 lets the system pick a free port, which port() then reports.
    if (options.address == ":0") options.address = "127.0.0.1:0";
    auto server =
        std::make_unique<Server>(io_, std::move(options), [this](ResponseWriter& w, Request& r) {
          ++calls_;
          // Reads the member at call time, so a test can replace handler_ after the server exists.
          // No lock guards it: assign it while no request is being served.
          return handler_(w, r);
        });
    Status listened = server->Listen();
    EXPECT_FALSE(!listened.ok()) << listened.error().message();
    EXPECT_NE(server->port(), 0);
    return server;
  }

  void Start(ServerOptions options = {}) { server_ = MakeServer(std::move(options)); }

  RawConnection Connect(uint16_t to = 0) {
    auto c = RawConnection::Connect(to == 0 ? server_->port() : to);
    EXPECT_TRUE(c.has_value());
    if (!c) std::abort();
    return std::move(*c);
  }

  uint16_t port() const { return server_->port(); }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(io_)};
  std::vector<std::thread> threads_;
  std::unique_ptr<Server> server_;
  std::atomic<int> calls_{0};
  // Answers with "path=<path>" unless a test sets its own.
  Handler handler_ = [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    w.Write("path=" + r.path);
    co_return;
  };
};

}  // namespace relay::server::testing_support
