#include "auth/token_cache.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <string>
#include <utility>

#include "auth/texts.h"
#include "common/duration_text.h"

namespace relay::auth {
namespace {

using Strand = asio::strand<asio::any_io_executor>;

// One bounded token request. Everything here is touched only on `strand`.
struct BoundedFetch {
  explicit BoundedFetch(const Strand& strand) : timer(strand) {}
  OneShot<Result<Token>> done;
  std::shared_ptr<FetchAbort> abort = std::make_shared<FetchAbort>();
  asio::steady_timer timer;
};

// Keeps `source` and `state` alive for as long as the request runs, which may be past the
// bound when the work in flight ignores the abort.
asio::awaitable<void> FetchInto(std::shared_ptr<BoundedFetch> state,
                                std::shared_ptr<TokenSource> source, FetchContext ctx) {
  std::optional<Result<Token>> result;
  try {
    result.emplace(co_await source->Fetch(std::move(ctx)));
  } catch (const std::exception&) {
    // The exception text may quote what was being parsed; it stays out of the error.
    result.emplace(Error(std::string(texts::kRequestFailedUnexpectedly)));
  }
  state->timer.cancel();
  state->done.Complete(std::move(*result));
}

}  // namespace

bool TokenIsFresh(const Token& token, std::chrono::system_clock::time_point now) {
  if (token.access_token.empty()) return false;
  if (!token.expiry) return true;
  return !(*token.expiry - kExpiryMargin < now);
}

TokenCache::TokenCache(std::shared_ptr<TokenSource> source, upstream::Transport& transport,
                       WallClock now, std::chrono::milliseconds bound)
    : source_(std::move(source)), transport_(transport), now_(std::move(now)), bound_(bound) {}

asio::awaitable<Result<Token>> TokenCache::Get() { return Obtain(false); }

asio::awaitable<Result<Token>> TokenCache::Refresh() { return Obtain(true); }

void TokenCache::AddListener(Listener listener) { listeners_.push_back(std::move(listener)); }

TokenState TokenCache::State() const {
  std::lock_guard lock(mu_);
  TokenState state;
  state.fresh = token_ && TokenIsFresh(*token_, now_());
  state.fetched = fetched_;
  state.last_failed = last_failed_;
  if (token_) state.expiry = token_->expiry;
  return state;
}

asio::awaitable<Result<Token>> TokenCache::Obtain(bool even_if_fresh) {
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::lock_guard lock(mu_);
    if (!even_if_fresh && token_ && TokenIsFresh(*token_, now_())) {
      Token cached = *token_;
      co_return cached;
    }
    if (!in_flight_) {
      in_flight_ = std::make_shared<Flight>();
      leader = true;
    }
    flight = in_flight_;
  }
  if (!leader) co_return co_await flight->Wait();

  // Should this coroutine be destroyed before the request ends (its execution context going
  // away), the waiters are released rather than left suspended for ever.
  struct Abandon {
    TokenCache* cache;
    std::shared_ptr<Flight>* flight;
    // Only std::bad_alloc can leave Finish; out of memory here ends the process, as it would
    // anywhere on the request path.
    ~Abandon() {  // NOLINT(bugprone-exception-escape)
      if (*flight) cache->Finish(*flight, Error(std::string(texts::kRequestAbandoned)));
    }
  } abandon{this, &flight};

  Result<Token> result = co_await RunBounded();
  auto finished = std::move(flight);
  flight = nullptr;
  Finish(finished, result);
  co_return result;
}

void TokenCache::Finish(const std::shared_ptr<Flight>& flight, const Result<Token>& result) {
  {
    std::lock_guard lock(mu_);
    if (result.ok()) token_ = result.value();
    fetched_ = true;
    last_failed_ = !result.ok();
    if (in_flight_ == flight) in_flight_.reset();
  }
  for (const Listener& listener : listeners_) listener(result);
  flight->Complete(result);
}

asio::awaitable<Result<Token>> TokenCache::RunBounded() {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto state = std::make_shared<BoundedFetch>(strand);

  FetchContext ctx;
  ctx.transport = &transport_;
  ctx.now = now_;
  ctx.call_timeout = bound_;
  ctx.abort = state->abort;

  // The timer and the request share the strand, so the abort never races the request's own
  // steps; the waiter below is released by whichever ends first.
  state->timer.expires_after(bound_);
  state->timer.async_wait([state, bound = bound_](const boost::system::error_code& ec) {
    if (ec) return;
    if (state->done.Complete(Error(std::string(texts::kDidNotFinishWithin) + DurationText(bound),
                                   Error::Code::kTimeout))) {
      state->abort->Abort();
    }
  });
  asio::co_spawn(strand, FetchInto(state, source_, std::move(ctx)), asio::detached);
  co_return co_await state->done.Wait();
}

}  // namespace relay::auth
