/*
 * Trades a refresh token for an access token with a form POST, and keeps the newest refresh token
 * for the next call. Fetch copies the held token under the lock, sends the request unlocked, then
 * takes the lock again to store a replacement.
 */
#include "auth/refresh_grant.h"

#include <mutex>

#include "auth/encoding.h"
#include "auth/texts.h"
#include "auth/token_request.h"

namespace relay::auth {
namespace {

constexpr std::string_view kPhrase = texts::kOAuth2CannotFetch;

class RefreshGrantSource final : public TokenSource {
 public:
  explicit RefreshGrantSource(RefreshGrant grant) : grant_(std::move(grant)) {}

  asio::awaitable<Result<Token>> Fetch(FetchContext ctx) override {
    std::string refresh_token;
    {
      // The lock covers only the copy. Held across the co_await, it could block another Fetch on
      // the same thread or be released on a different one.
      std::lock_guard lock(mu_);
      refresh_token = grant_.refresh_token;
    }
    std::vector<std::pair<std::string, std::string>> form;
    http::Headers headers;
    if (grant_.client_auth == ClientAuth::kFormBody) {
      form = {{"client_id", grant_.client_id},
              {"client_secret", grant_.client_secret},
              {"grant_type", "refresh_token"},
              {"refresh_token", refresh_token}};
    } else {
      form = {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}};
      headers.Add("Authorization",
                  "Basic " + Base64Encode(grant_.client_id + ":" + grant_.client_secret));
    }
    upstream::CallResult outcome =
        co_await SendTokenCall(ctx, FormPost(grant_.token_url, form, std::move(headers)));
    auto body = SuccessBody(outcome, "POST", grant_.token_url, kPhrase);
    if (!body.ok()) co_return body.error();
    auto token = ParseOAuthReply(body.value(), ctx.now(), /*expiry_from_id_token=*/false, kPhrase);
    if (!token.ok()) co_return token.error();
    {
      std::lock_guard lock(mu_);
      // A reply without a refresh token leaves the held one in force: with "r1" held, "r2" in a
      // reply replaces it, and an empty one keeps "r1". Either way the returned token carries the
      // current one.
      if (!token->refresh_token.empty()) grant_.refresh_token = token->refresh_token;
      token->refresh_token = grant_.refresh_token;
    }
    co_return token;
  }

 private:
  std::mutex mu_;
  // The other members never change after construction and are read without the lock.
  RefreshGrant grant_;  // refresh_token guarded by mu_
};

}  // namespace

std::shared_ptr<TokenSource> NewRefreshGrantSource(RefreshGrant grant) {
  return std::make_shared<RefreshGrantSource>(std::move(grant));
}

}  // namespace relay::auth
