#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "auth/fetch_context.h"
#include "auth/one_shot.h"
#include "auth/token.h"
#include "common/asio.h"
#include "common/error.h"
#include "upstream/transport.h"

namespace relay::auth {

// What the cache holds at one moment.
struct TokenState {
  bool fresh = false;        // a token is held and fresh (TokenIsFresh)
  bool fetched = false;      // some token request has ended, successfully or not
  bool last_failed = false;  // the last token request that ended failed
  std::optional<std::chrono::system_clock::time_point> expiry;  // of the token held, if any
};

// Holds the current token of one provider and fetches a new one when it is missing, empty or
// about to expire. Concurrent callers that find it stale share one token request: they are
// suspended (no thread is held) until it ends and then all receive its result, failure included.
// Each request is bounded in time; a failure leaves the cached token as it was.
class TokenCache {
 public:
  TokenCache(std::shared_ptr<TokenSource> source, upstream::Transport& transport, WallClock now,
             std::chrono::milliseconds bound);
  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;

  asio::awaitable<Result<Token>> Get();
  // Fetches a new token even when the one held is fresh (joining a request already under way);
  // callers of Get keep receiving the held token meanwhile.
  asio::awaitable<Result<Token>> Refresh();

  // Called with the result of every token request that ends, on the thread that ended it,
  // after the cache took it in. Add listeners before the first Get or Refresh.
  using Listener = std::function<void(const Result<Token>&)>;
  void AddListener(Listener listener);

  TokenState State() const;
  const WallClock& clock() const { return now_; }

 private:
  using Flight = OneShot<Result<Token>>;

  asio::awaitable<Result<Token>> Obtain(bool even_if_fresh);

  asio::awaitable<Result<Token>> RunBounded();
  void Finish(const std::shared_ptr<Flight>& flight, const Result<Token>& result);

  const std::shared_ptr<TokenSource> source_;
  upstream::Transport& transport_;
  const WallClock now_;
  const std::chrono::milliseconds bound_;

  std::vector<Listener> listeners_;

  mutable std::mutex mu_;
  std::optional<Token> token_;
  std::shared_ptr<Flight> in_flight_;
  bool fetched_ = false;
  bool last_failed_ = false;
};

// A token counts as expired this long before its expiry, so that it does not run out in transit.
inline constexpr std::chrono::seconds kExpiryMargin{10};

bool TokenIsFresh(const Token& token, std::chrono::system_clock::time_point now);

}  // namespace relay::auth
