#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/asio.h"
#include "common/error.h"
#include "http/headers.h"
#include "upstream/transport.h"

namespace relay::auth {
template <typename T>
class OneShot;
}

namespace relay::testing {

// How the fake answers one request.
struct FakeReply {
  std::variant<upstream::Response, upstream::Failure> outcome;
  // Answer asynchronously after this long.
  std::chrono::milliseconds delay{0};
  // Answer only once Release() has been called.
  bool hold = false;
  // Never answer. A cancellation ends the call with a cancellation failure, unless
  // `ignore_cancel`, in which case the call stays pending until its execution context goes away.
  bool never = false;
  bool ignore_cancel = false;

  FakeReply After(std::chrono::milliseconds d) && {
    delay = d;
    return std::move(*this);
  }
  FakeReply Held() && {
    hold = true;
    return std::move(*this);
  }
};

// A reply with that status, its usual status line and the body. `headers` stand for what the
// real client hands back: one line per name, no hop-by-hop ones.
FakeReply Reply(int status, std::string body, http::Headers headers = {});
// A failed call. For Stage::kExchange the cause is written as the real client does,
// `Post "url": cause`.
FakeReply Fail(upstream::Stage stage, std::string cause, Error::Code code = Error::Code::kGeneric);
// A call that never ends by itself.
FakeReply Never(bool ignore_cancel = false);

// "200 OK", "400 Bad Request", ...
std::string StatusLine(int status);

// An in-process upstream::Transport for tests: records every request and answers as programmed.
// Safe to call from any thread.
class FakeTransport final : public upstream::Transport {
 public:
  FakeTransport();
  ~FakeTransport() override;

  // Replies are used in order; when none is queued, the responder is asked; without one the
  // call fails with a kExchange failure naming the missing reply.
  void Push(FakeReply reply);
  void SetResponder(std::function<FakeReply(const upstream::Request&)> responder);
  // Lets every held reply go, now and later.
  void Release();

  std::vector<upstream::Request> requests() const;
  size_t request_count() const;
  // Calls that have started and not yet answered.
  int in_flight() const;

  asio::awaitable<upstream::CallResult> Do(upstream::Request request,
                                           asio::cancellation_slot cancel = {}) override;

 private:
  FakeReply Next(const upstream::Request& request);

  mutable std::mutex mu_;
  std::deque<FakeReply> queue_;
  std::function<FakeReply(const upstream::Request&)> responder_;
  std::vector<upstream::Request> requests_;
  int in_flight_ = 0;
  std::shared_ptr<auth::OneShot<int>> gate_;
};

}  // namespace relay::testing
