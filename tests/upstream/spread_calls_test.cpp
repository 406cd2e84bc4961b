// Calls marked `spread` from one busy io_context run on the other's HTTP/2 connection and come
// back home: against nginx as the store, through our HTTP/2 client, and through libcurl over
// HTTP/1.1 (whose hops stay on the caller's engine), with two io_contexts each run by a thread
// of its own.
#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/nginx.h"
#include "upstream/curl_transport.h"
#include "upstream/test_client.h"

namespace relay::upstream {
namespace {

using relay::testing::Nginx;
using relay::testing::NginxOptions;

constexpr uint64_t kThreshold = 64 * 1024;

// Bytes that differ along the body and from one call to the next, so that a piece lost,
// repeated, moved or given to the wrong call shows.
std::string Pattern(size_t size, int call) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    out[i] = static_cast<char>('a' + (i * 7 + i / 251 + static_cast<size_t>(call)) % 26);
  }
  return out;
}

struct Engine {
  const char* name;
  bool own_http2_client;
  bool http2;
};

// What one call saw: its body (or the error), and whether it ever resumed off its home thread.
struct Seen {
  std::string body;
  std::string error;
  bool streamed = false;
  bool left_home = false;
};

class SpreadCallsTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Nginx::Available()) << "nginx is required (" << Nginx::kBinary << "): install it";
    nginx_ = std::make_unique<Nginx>(
        NginxOptions{"    location /slow/ { limit_rate 64k; }\n", GetParam().http2});
    TransportOptions options = testing::TrustingTestCa();
    options.own_http2_client = GetParam().own_http2_client;
    transport_ = std::make_unique<CurlTransport>(std::vector<asio::io_context*>{&home_, &other_},
                                                 std::move(options));
    home_thread_ = std::thread([this] { home_.run(); });
    other_thread_ = std::thread([this] { other_.run(); });
  }

  void TearDown() override {
    home_work_.reset();
    other_work_.reset();
    home_.stop();
    other_.stop();
    if (home_thread_.joinable()) home_thread_.join();
    if (other_thread_.joinable()) other_thread_.join();
    transport_.reset();
  }

  Request Call(const std::string& path, bool streamed) {
    Request r;
    r.url = nginx_->Url(path);
    r.spread = true;
    if (streamed) r.stream = StreamOptions{.threshold = kThreshold, .max_buffered = 128 * 1024};
    return r;
  }

  // Starts a call on the home context; the future holds what it saw once its body is in.
  std::future<Seen> Start(Request request, asio::cancellation_slot cancel = {}) {
    auto promise = std::make_shared<std::promise<Seen>>();
    std::future<Seen> seen = promise->get_future();
    asio::co_spawn(
        home_,
        [](CurlTransport& transport, Request r, asio::cancellation_slot slot,
           std::shared_ptr<std::promise<Seen>> p) -> asio::awaitable<void> {
          Seen s;
          const std::thread::id home = std::this_thread::get_id();
          CallResult result = co_await transport.Do(std::move(r), slot);
          s.left_home = std::this_thread::get_id() != home;
          if (!result.ok()) {
            s.error = result.error().error.message();
          } else if (!result.value().stream) {
            s.body = std::move(result.value().body);
          } else {
            s.streamed = true;
            BodyReader& reader = *result.value().stream;
            for (int i = 0; i < 1'000'000; ++i) {
              BodyStream::Piece piece = co_await reader.Next();
              s.left_home = s.left_home || std::this_thread::get_id() != home;
              if (!piece.ok()) {
                s.error = piece.error().message();
                break;
              }
              if (!piece.value()) break;
              s.body.append(*piece.value());
            }
          }
          p->set_value(std::move(s));
        }(*transport_, std::move(request), cancel, std::move(promise)),
        asio::detached);
    return seen;
  }

  static Seen Wait(std::future<Seen>& f) {
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      throw std::runtime_error("call did not end within 60 seconds");
    }
    return f.get();
  }

  // The connections nginx served the logged requests on.
  std::set<std::string> Connections() const {
    std::set<std::string> out;
    std::istringstream log(nginx_->AccessLog());
    std::string line;
    while (std::getline(log, line)) {
      std::istringstream fields(line);
      std::string protocol, method, uri, status, connection;
      if (fields >> protocol >> method >> uri >> status >> connection) out.insert(connection);
    }
    return out;
  }

  std::unique_ptr<Nginx> nginx_;
  asio::io_context home_;
  asio::io_context other_;
  asio::executor_work_guard<asio::io_context::executor_type> home_work_ =
      asio::make_work_guard(home_);
  asio::executor_work_guard<asio::io_context::executor_type> other_work_ =
      asio::make_work_guard(other_);
  std::unique_ptr<CurlTransport> transport_;
  std::thread home_thread_;
  std::thread other_thread_;
};

INSTANTIATE_TEST_SUITE_P(Engines, SpreadCallsTest,
                         ::testing::Values(Engine{"OwnHttp2", true, true},
                                           Engine{"CurlHttp11", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Sixteen calls at once from one context, held and streamed: they go out over both contexts'
// connections, and each reply, and every piece of a streamed one, arrives whole, in order and
// on the caller's own thread.
TEST_P(SpreadCallsTest, CallsFromABusyContextRunElsewhereAndComeBackWholeAtHome) {
  constexpr int kCalls = 16;
  std::vector<std::string> contents;
  std::vector<std::future<Seen>> calls;
  for (int i = 0; i < kCalls; ++i) {
    const bool streamed = i % 2 == 0;
    contents.push_back(Pattern(streamed ? (2 << 20) + i : kThreshold / 2 + i, i));
    const std::string name = "f" + std::to_string(i);
    nginx_->WriteFile(name, contents.back());
    calls.push_back(Start(Call("/" + name, streamed)));
  }
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    Seen seen = Wait(calls[i]);
    EXPECT_EQ(seen.error, "");
    EXPECT_EQ(seen.streamed, i % 2 == 0);
    EXPECT_EQ(seen.body.size(), contents[i].size());
    EXPECT_TRUE(seen.body == contents[i]);
    EXPECT_FALSE(seen.left_home);
  }
  // Our HTTP/2 client holds one connection per context: two connections carried the sixteen
  // calls. (libcurl over HTTP/1.1 opens one per transfer in flight either way.)
  if (GetParam().own_http2_client) {
    ASSERT_TRUE(nginx_->WaitForLogLines(kCalls, std::chrono::seconds(10)));
    EXPECT_EQ(Connections().size(), 2u);
  }
}

// A spread call cancelled by its caller while its reply trickles in on the other context ends at
// once with the cancellation, and the store sees its request end long before the reply would.
TEST_P(SpreadCallsTest, CancellingACallThatRunsElsewhereEndsItAtOnce) {
  // 4 MB at 64 KB/s: about a minute if nothing cancels it.
  nginx_->WriteFile("slow/big", Pattern(size_t{4} << 20, 0));
  nginx_->WriteFile("small", "small");
  // A call in flight at home first, so that the next one runs on the other context.
  asio::cancellation_signal first_cancel;
  asio::cancellation_signal cancel;
  std::future<Seen> first = Start(Call("/slow/big", false), first_cancel.slot());
  std::future<Seen> second = Start(Call("/slow/big", false), cancel.slot());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The caller's cancellation is emitted where the caller runs.
  asio::post(home_, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  Seen seen = Wait(second);
  EXPECT_NE(seen.error.find("context canceled"), std::string::npos) << seen.error;
  EXPECT_FALSE(seen.left_home);
  // nginx logs a request when it ends: the cancelled one only.
  EXPECT_TRUE(nginx_->WaitForLogLines(1, std::chrono::seconds(20)));
  asio::post(home_, [&first_cancel] { first_cancel.emit(asio::cancellation_type::terminal); });
  Seen first_seen = Wait(first);
  EXPECT_NE(first_seen.error.find("context canceled"), std::string::npos) << first_seen.error;
  // The connections still serve.
  for (int i = 0; i < 2; ++i) {
    std::future<Seen> next = Start(Call("/small", false));
    EXPECT_EQ(Wait(next).body, "small");
  }
  // The cancelled call went over the other context's connection.
  if (GetParam().own_http2_client) {
    ASSERT_TRUE(nginx_->WaitForLogLines(4, std::chrono::seconds(10)));
    EXPECT_EQ(Connections().size(), 2u);
  }
}

}  // namespace
}  // namespace relay::upstream
