#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/asio.h"
#include "logger/logger.h"
#include "server/handler.h"
#include "server/request.h"

namespace relay::testing {

// Runs a coroutine to its end on a private io_context; rethrows what escapes it.
inline void RunSync(asio::awaitable<void> task) {
  asio::io_context io;
  std::exception_ptr failure;
  bool finished = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
  });
  io.run();
  EXPECT_TRUE(finished);
  if (failure) std::rethrow_exception(failure);
}

template <typename T>
T RunSync(asio::awaitable<T> task) {
  std::optional<T> out;
  // Result<T> has no default state, which co_spawn's value completion would need.
  RunSync([](asio::awaitable<T> inner, std::optional<T>& slot) -> asio::awaitable<void> {
    slot.emplace(co_await std::move(inner));
  }(std::move(task), out));
  return std::move(*out);
}

// Runs `handler` (a long-lived object, as in the service) on one request.
inline void Serve(const server::Handler& handler, server::ResponseWriter& w,
                  server::Request& request) {
  RunSync(handler(w, request));
}

// A logger writing to an unnamed temporary file, read back as JSON lines in member order.
class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::kDebug)
      : file_(std::tmpfile(), &std::fclose), logger_(level, ::fileno(file_.get())) {}

  const log::Logger& logger() const { return logger_; }

  std::string Text() const {
    const int fd = ::fileno(file_.get());
    std::string out;
    char buf[4096];
    off_t offset = 0;
    for (;;) {
      const ssize_t n = ::pread(fd, buf, sizeof buf, offset);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      offset += n;
    }
    return out;
  }

  std::vector<nlohmann::ordered_json> Records() const { return ParseLines(Text()); }

  static std::vector<nlohmann::ordered_json> ParseLines(const std::string& text) {
    std::vector<nlohmann::ordered_json> records;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) records.push_back(nlohmann::ordered_json::parse(line));
    return records;
  }

 private:
  std::unique_ptr<FILE, int (*)(FILE*)> file_;
  log::Logger logger_;
};

// The member names of a record after the four that every record has, in order.
inline std::vector<std::string> FieldKeys(const nlohmann::ordered_json& record) {
  std::vector<std::string> keys;
  for (const auto& item : record.items()) {
    if (item.key() == "level" || item.key() == "time" || item.key() == "caller" ||
        item.key() == "msg" || item.key() == "stacktrace") {
      continue;
    }
    keys.push_back(item.key());
  }
  return keys;
}

// Hands out a fixed body, or fails like a viewer that went away or sent too much.
class FakeBodyReader final : public server::BodyReader {
 public:
  explicit FakeBodyReader(std::string body) : body_(std::move(body)) {}
  explicit FakeBodyReader(Error error) : error_(std::move(error)) {}

  asio::awaitable<Status> ReadAll(std::string& out) override {
    ++calls;
    if (!error_.ok()) co_return error_;
    out.append(body_);
    buffer_seen = out.data();
    co_return Status{};
  }

  int calls = 0;
  const char* buffer_seen = nullptr;  // where the body was put

 private:
  std::string body_;
  Status error_;
};

}  // namespace relay::testing
