/*
 * Fetches a token with one GET and turns the reply into a Token with an absolute expiry. Fetch
 * first makes sure that a metadata server replied, then lets SuccessBody sort out failures, and
 * hands the body to ParseMetadataToken. The source keeps only its URL, which never changes, so
 * fetches share no mutable state.
 */
#include "auth/metadata_source.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "auth/json_reader.h"
#include "auth/metadata_server.h"
#include "auth/texts.h"
#include "auth/token_request.h"

namespace relay::auth {
namespace {

constexpr std::string_view kPhrase = texts::kMetadataCannotFetch;

Error Failed(std::string_view cause) {
  return Error(std::string(kPhrase) + std::string(texts::kPhraseSeparator) + std::string(cause));
}

// The reply is {"access_token": ..., "expires_in": seconds, "token_type": "Bearer"}; a token
// without a lifetime could never be renewed, so one is required.
Result<Token> ParseMetadataToken(std::string_view body, std::chrono::system_clock::time_point now) {
  auto doc = ParseJsonObject(body);
  if (!doc.ok())
    return doc.error().Wrap(std::string(kPhrase) + std::string(texts::kCannotParseTokenResponse));
  const Json& reply = doc.value();
  Token token;
  // Each pair names a member and the field it fills. An absent member leaves an empty string,
  // which is refused below for access_token but accepted for token_type.
  for (auto [key, field] : {std::pair{"access_token", &token.access_token},
                            std::pair{"token_type", &token.token_type}}) {
    auto value = StringMember(reply, key);
    if (!value.ok()) {
      return value.error().Wrap(std::string(kPhrase) +
                                std::string(texts::kCannotParseTokenResponse));
    }
    *field = std::move(value.value());
  }
  if (token.access_token.empty()) return Failed(texts::kMetadataNoAccessToken);
  auto expires_in = reply.find("expires_in");
  // Fractions are accepted here, but a number inside a string is not, and neither is null.
  if (expires_in == reply.end() || !expires_in->is_number()) {
    return Failed(texts::kMetadataNoLifetime);
  }
  double seconds = expires_in->get<double>();
  // Must come before the cast to an integer, which is undefined for a NaN. A lifetime of 0.5 is
  // refused, as it would be cut to 0.
  if (!std::isfinite(seconds) || seconds < 1) return Failed(texts::kMetadataNoLifetime);
  // Go-style cap: nothing real lasts longer, and the clock arithmetic stays safe.
  seconds = std::min(seconds, double{std::numeric_limits<int32_t>::max()});
  // The cast cuts fractions, so 3599.9 counts as 3599 and the expiry is not put later than the
  // server said.
  token.expiry = now + std::chrono::seconds(static_cast<int64_t>(seconds));
  return token;
}

class MetadataSource final : public TokenSource {
 public:
  explicit MetadataSource(std::string host) : url_(MetadataTokenUrl(host)) {}

  asio::awaitable<Result<Token>> Fetch(FetchContext ctx) override {
    upstream::Request request;
    request.method = "GET";
    request.url = url_;
    request.headers.Add(kMetadataFlavorHeader, kMetadataFlavor);
    request.direct = true;
    upstream::CallResult outcome = co_await SendTokenCall(ctx, std::move(request));
    // Runs before the status is looked at, so an error page from some other server is reported as
    // coming from the wrong place. A call that failed outright has no headers and goes on to
    // SuccessBody.
    if (outcome.ok() && outcome->headers.Get(kMetadataFlavorHeader) != kMetadataFlavor) {
      co_return Failed(std::string(texts::kGetWord) + std::string(texts::kUrlOpen) + url_ +
                       std::string(texts::kUrlClose) + std::string(texts::kNotMetadataServer));
    }
    auto body = SuccessBody(outcome, "GET", url_, kPhrase);
    if (!body.ok()) co_return body.error();
    // The clock is read after the reply has come, so the lifetime counts from then.
    co_return ParseMetadataToken(body.value(), ctx.now());
  }

 private:
  const std::string url_;
};

}  // namespace

std::shared_ptr<TokenSource> NewMetadataSource(std::string host) {
  return std::make_shared<MetadataSource>(std::move(host));
}

}  // namespace relay::auth
