#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "auth/token_provider.h"
#include "upstream/transport.h"

namespace relay::testing {

class FakeTokenProvider final : public auth::TokenProvider {
 public:
  explicit FakeTokenProvider(Result<std::string> token = std::string("tok-123"))
      : token_(std::move(token)) {}

  asio::awaitable<Result<std::string>> GetAccessToken() override {
    ++calls;
    co_return token_;
  }

  int calls = 0;

 private:
  Result<std::string> token_;
};

// Records every request and answers with `reply` (200 with no headers and no body by default).
class StubTransport final : public upstream::Transport {
 public:
  asio::awaitable<upstream::CallResult> Do(upstream::Request request,
                                           asio::cancellation_slot cancel) override {
    request_body_seen.push_back(request.body.data());
    slots.push_back(cancel);
    requests.push_back(std::move(request));
    if (!reply) co_return upstream::Response{200, "200 OK", {}, {}};
    co_return reply(requests.back());
  }

  std::function<upstream::CallResult(const upstream::Request&)> reply;
  std::vector<upstream::Request> requests;
  std::vector<asio::cancellation_slot> slots;
  std::vector<const char*> request_body_seen;  // where each request body arrived
};

}  // namespace relay::testing
