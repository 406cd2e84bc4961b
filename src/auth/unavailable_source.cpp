/*
 * Provides a token source that cannot succeed: the factory stores the reason, and each Fetch
 * ignores its context and returns that text as a generic error.
 */
#include "auth/unavailable_source.h"

namespace relay::auth {
namespace {

class UnavailableSource final : public TokenSource {
 public:
  explicit UnavailableSource(std::string reason) : reason_(std::move(reason)) {}
  asio::awaitable<Result<Token>> Fetch(FetchContext) override { co_return Error(reason_); }

 private:
  const std::string reason_;
};

}  // namespace

std::shared_ptr<TokenSource> NewUnavailableSource(std::string reason) {
  return std::make_shared<UnavailableSource>(std::move(reason));
}

}  // namespace relay::auth
