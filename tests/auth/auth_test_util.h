/*
 * Lets a test build a GoogleClient from credentials given as JSON and drive it without a network
 * or real time. Harness writes the JSON into a TempDir, hands the client a fake transport and the
 * ManualClock, and runs token calls on its own io_context through RunTask. The test moves the
 * clock between calls; DecodeForm and HeaderOf then take apart the requests it wants to inspect.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "auth/google_client.h"
#include "support/fake_transport.h"

namespace relay::auth::test {

using nlohmann::json;

// A directory of its own for one test, removed afterwards.
class TempDir {
 public:
  // mkdtemp replaces the six X characters in place, so it needs a writable string that lives until
  // the path has been copied.
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "relay-auth-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  // The overload taking an error_code reports failure there instead of throwing, which a
  // destructor must not do.
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would remove the directory while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string Write(const std::string& name, const std::string& content, bool executable = false) {
    std::string file = (path_ / name).string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before chmod or the caller touches it.
    std::ofstream(file, std::ios::binary) << content;
    if (executable) ::chmod(file.c_str(), 0700);
    return file;
  }
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A wall clock the test moves by hand.
class ManualClock {
 public:
  // The time is shared, so clocks handed out earlier see a later Advance.
  ManualClock() : now_(std::make_shared<std::atomic<int64_t>>(1'700'000'000)) {}
  WallClock AsWallClock() const {
    // Captures the shared pointer rather than this, so the returned function stays valid after the
    // ManualClock is gone.
    auto now = now_;
    return
        [now] { return std::chrono::system_clock::time_point(std::chrono::seconds(now->load())); };
  }
  void Advance(std::chrono::seconds s) { now_->fetch_add(s.count()); }
  int64_t seconds() const { return now_->load(); }

 private:
  std::shared_ptr<std::atomic<int64_t>> now_;
};

// Runs `task` on `io` until it returns, bounded so that a hang fails the test instead of
// blocking it.
template <typename T>
std::optional<T> RunTask(asio::io_context& io, asio::awaitable<T> task) {
  // Stays empty when the task does not return within the bound.
  std::optional<T> out;
  asio::co_spawn(
      io,
      [&out, &io, task = std::move(task)]() mutable -> asio::awaitable<void> {
        out.emplace(co_await std::move(task));
        // Ends the run as soon as the result is there, even if timers or other handlers are still
        // pending on the context.
        io.stop();
      },
      asio::detached);
  // An earlier RunTask left the context stopped, and without a restart run_for would return at
  // once.
  io.restart();
  io.run_for(std::chrono::seconds(30));
  return out;
}

// Builds a client from `credentials` written to a file, with a manual clock and a short bound.
struct Harness {
  explicit Harness(std::chrono::milliseconds bound = std::chrono::seconds(30)) : bound(bound) {}

  Result<std::unique_ptr<GoogleClient>> Build(const json& credentials,
                                              std::optional<bool> allow_executables = false) {
    // Each call overwrites the same file, so a second client in one test replaces the first one's
    // credentials on disk.
    std::string path = dir.Write("credentials.json", credentials.dump());
    GoogleClientOptions options;
    options.now = clock.AsWallClock();
    options.token_request_timeout = bound;
    options.allow_executables = allow_executables;
    return NewGoogleClient(path, transport, std::move(options));
  }

  // Builds and fails the test when construction fails.
  std::unique_ptr<GoogleClient> Client(const json& credentials,
                                       std::optional<bool> allow_executables = false) {
    auto client = Build(credentials, allow_executables);
    if (!client.ok()) {
      ADD_FAILURE() << "construction failed: " << client.error().message();
      return nullptr;
    }
    return std::move(client.value());
  }

  // One GetAccessToken call to completion.
  Result<std::string> Get(GoogleClient& client) {
    auto r = RunTask(io, client.GetAccessToken());
    // The outer optional tells a hang from an answer; an error the client itself returned passes
    // through unchanged below.
    if (!r) return Error("GetAccessToken did not finish");
    return std::move(*r);
  }

  std::chrono::milliseconds bound;
  TempDir dir;
  ManualClock clock;
  testing::FakeTransport transport;
  // Declared last and so destroyed first: handlers still queued are dropped while the transport
  // and clock exist.
  asio::io_context io;
};

// The form body as a map (values decoded).
inline std::map<std::string, std::string> DecodeForm(std::string_view body) {
  // Turns "a%2Fb+c" into "a/b c". A percent sign with fewer than two characters after it is copied
  // as it is.
  auto unescape = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out.push_back(' ');
      } else if (s[i] == '%' && i + 2 < s.size()) {
        out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(s[i]);
      }
    }
    return out;
  };
  std::map<std::string, std::string> out;
  size_t pos = 0;
  // An empty body gives an empty map. Splitting comes before decoding, so an encoded %26 or %3D
  // stays part of its value. A trailing "&" adds an entry with an empty name.
  while (pos <= body.size() && !body.empty()) {
    size_t amp = body.find('&', pos);
    std::string_view part = body.substr(pos, amp == std::string_view::npos ? amp : amp - pos);
    size_t eq = part.find('=');
    // Without "=" the whole part is the name and the value is empty. For a repeated name the last
    // value stays.
    out[unescape(part.substr(0, eq))] =
        eq == std::string_view::npos ? "" : unescape(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

// Returns the first match. A missing header and one with an empty value both give an empty string.
inline std::string HeaderOf(const upstream::Request& request, std::string_view name) {
  for (const auto& [n, v] : request.headers) {
    if (http::EqualsIgnoreCase(n, name)) return v;
  }
  return {};
}

}  // namespace relay::auth::test
