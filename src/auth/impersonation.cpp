/*
 * Obtains service-account tokens through the generate-access-token call. GenerateAccessToken posts
 * the request with a source token as bearer and turns the JSON reply into a Token.
 * ImpersonatedSource first fetches that source token from another TokenSource, and a failure there
 * ends the fetch before any generate call.
 */
#include "auth/impersonation.h"

#include "auth/json_reader.h"
#include "auth/rfc3339.h"
#include "auth/texts.h"
#include "auth/token_request.h"

namespace relay::auth {
namespace {

constexpr std::string_view kPhrase = texts::kImpersonateCannotGenerate;

class ImpersonatedSource final : public TokenSource {
 public:
  ImpersonatedSource(std::shared_ptr<TokenSource> source, ImpersonationCall call)
      : source_(std::move(source)), call_(std::move(call)) {}

  asio::awaitable<Result<Token>> Fetch(FetchContext ctx) override {
    auto source_token = co_await source_->Fetch(ctx);
    if (!source_token.ok()) co_return source_token.error();
    // source_token stays in this frame while the call is awaited, so the string_view passed on
    // remains valid.
    co_return co_await GenerateAccessToken(ctx, call_, source_token->access_token);
  }

 private:
  const std::shared_ptr<TokenSource> source_;
  const ImpersonationCall call_;
};

}  // namespace

// The parameters are references and a view held across suspension, so the caller must keep them
// alive until the result is awaited.
asio::awaitable<Result<Token>> GenerateAccessToken(const FetchContext& ctx,
                                                   const ImpersonationCall& call,
                                                   std::string_view source_token) {
  // The lifetime is sent as text with a unit: 3600 becomes "3600s". With no delegates an empty
  // array is sent.
  Json request = {
      {"delegates", Json(call.delegates)},
      {"lifetime", std::to_string(call.lifetime_seconds) + "s"},
      {"scope", Json::array({kCloudPlatformScope})},
  };
  std::string body = request.dump(-1, ' ', false, Json::error_handler_t::replace);
  upstream::CallResult outcome =
      co_await SendTokenCall(ctx, JsonPostWithBearer(call.url, std::move(body), source_token));
  auto reply_body = SuccessBody(outcome, "POST", call.url, kPhrase);
  if (!reply_body.ok()) co_return reply_body.error();

  auto reply = ParseJsonObject(reply_body.value());
  if (!reply.ok())
    co_return reply.error().Wrap(std::string(kPhrase).append(texts::kCannotParseReply));
  Token token;
  auto access_token = StringMember(reply.value(), "accessToken");
  if (!access_token.ok()) {
    co_return access_token.error().Wrap(std::string(kPhrase).append(texts::kCannotParseReply));
  }
  token.access_token = std::move(access_token.value());
  token.token_type = "Bearer";
  auto expire_time = StringMember(reply.value(), "expireTime");
  // A missing or unreadable expireTime and a malformed one end in the same error. No expiry is
  // assumed, so an otherwise usable access token is refused.
  auto expiry = expire_time.ok() ? ParseRfc3339(expire_time.value()) : std::nullopt;
  if (!expiry) {
    co_return Error(std::string(kPhrase).append(texts::kExpireTimeInvalid));
  }
  token.expiry = *expiry;
  co_return token;
}

std::shared_ptr<TokenSource> NewImpersonatedSource(std::shared_ptr<TokenSource> source,
                                                   ImpersonationCall call) {
  return std::make_shared<ImpersonatedSource>(std::move(source), std::move(call));
}

}  // namespace relay::auth
