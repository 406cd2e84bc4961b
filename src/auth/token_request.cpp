/*
 * Builds, sends and reads the HTTP calls that obtain tokens. A request made by FormPost or
 * JsonPostWithBearer can go through SendTokenCall, whose outcome SuccessBody turns into a reply
 * body or an error text; ParseOAuthReply then turns a body into a Token. The functions share no
 * state. What links them is the failure stage, which tells SuccessBody whether the error text
 * already names the method and URL.
 */
#include "auth/token_request.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "auth/encoding.h"
#include "auth/json_reader.h"
#include "auth/texts.h"
#include "upstream/call_errors.h"

namespace relay::auth {
namespace {

// Go-style cap on lifetimes: nothing real lasts longer, and the clock arithmetic stays safe.
constexpr int64_t kMaxLifetimeSeconds = std::numeric_limits<int32_t>::max();

// "expires_in" is a number by the standard; some services send it as a string of digits.
Result<int64_t> ExpiresIn(const Json& reply, std::string_view phrase) {
  // Zero stands for no stated lifetime: a missing or null member gives it, and ParseOAuthReply
  // sets an expiry only for a value above zero.
  auto it = reply.find("expires_in");
  if (it == reply.end() || it->is_null()) return int64_t{0};
  double value = 0;
  if (it->is_number()) {
    value = it->get<double>();
  } else if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    // At most 18 digits always fit in 64 bits, so std::stoll below cannot throw. A sign, space or
    // decimal point is refused: "3600" passes, "-1" does not.
    if (s.empty() || s.size() > 18 ||
        !std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); })) {
      return Error(std::string(phrase) + std::string(texts::kExpiresInNotNumber));
    }
    value = static_cast<double>(std::stoll(s));
  } else {
    return Error(std::string(phrase) + std::string(texts::kExpiresInNotNumber));
  }
  if (!std::isfinite(value)) value = 0;
  // The clamp comes before the cast, since converting a double outside the integer's range is
  // undefined. Fractions are cut off: 3599.9 gives 3599, and 0.5 gives 0, hence no expiry.
  return static_cast<int64_t>(std::clamp<double>(value, -1, kMaxLifetimeSeconds));
}

// Reads the "exp" claim from the part between the first two dots. In "aa.bb.cc" they are at 2 and
// 5, so substr(3, 2) takes "bb".
Result<int64_t> IdTokenExpiry(std::string_view id_token) {
  size_t first = id_token.find('.');
  size_t second = first == std::string_view::npos ? first : id_token.find('.', first + 1);
  if (second == std::string_view::npos) return Error(std::string(texts::kIdTokenNotJws));
  auto claims = Base64UrlDecode(id_token.substr(first + 1, second - first - 1));
  if (!claims) return Error(std::string(texts::kIdTokenClaimsNotBase64));
  auto doc = ParseJsonObject(*claims);
  if (!doc.ok()) return Error(std::string(texts::kIdTokenClaimsNotJson));
  auto exp = doc->find("exp");
  if (exp == doc->end() || !exp->is_number()) return Error(std::string(texts::kIdTokenNoExp));
  double seconds = exp->get<double>();
  if (!std::isfinite(seconds)) return Error(std::string(texts::kIdTokenNoExp));
  // Bounds the value so that the cast is defined; FromUnixSeconds narrows it further to what the
  // clock can hold.
  return static_cast<int64_t>(std::clamp<double>(seconds, -1e12, 1e12));
}

}  // namespace

std::string MethodWord(std::string_view method) {
  std::string word(method);
  for (size_t i = 1; i < word.size(); ++i) {
    word[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[i])));
  }
  return word;
}

std::chrono::system_clock::time_point FromUnixSeconds(int64_t seconds) {
  // The clock counts nanoseconds in 64 bits: about 292 years either side of 1970.
  constexpr int64_t kLimit = int64_t{9'000'000'000};
  // Must precede the conversion, which could overflow: 9e9 seconds are 9e18 nanoseconds, just
  // under the signed 64-bit maximum of about 9.22e18.
  seconds = std::clamp(seconds, -kLimit, kLimit);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(seconds)));
}

asio::awaitable<upstream::CallResult> SendTokenCall(const FetchContext& ctx,
                                                    upstream::Request request) {
  // An abort that has already fired ends the call before anything is sent. The text names the
  // method and URL itself, as SuccessBody expects of the exchange stage.
  if (ctx.abort && ctx.abort->aborted()) {
    co_return upstream::Failure{upstream::Stage::kExchange,
                                Error(MethodWord(request.method) + std::string(texts::kUrlOpen) +
                                          request.url + std::string(texts::kStoppedAtTimeLimit),
                                      Error::Code::kTimeout)};
  }
  request.timeout = ctx.call_timeout;
  // The status is not known before the reply arrives, so the larger error bound is set for every
  // call; the stricter one for 2xx replies is checked afterwards.
  request.max_body_bytes = kMaxTokenErrorReadBytes;
  asio::cancellation_slot slot = ctx.abort ? ctx.abort->slot() : asio::cancellation_slot();
  upstream::CallResult outcome = co_await ctx.transport->Do(std::move(request), slot);
  // A handler the transport left behind must not be invoked once its call is over.
  if (slot.is_connected()) slot.clear();
  if (outcome.ok() && outcome->body.size() > kMaxTokenReplyBytes) {
    upstream::Response& reply = outcome.value();
    if (reply.status >= 200 && reply.status <= 299) {
      co_return upstream::Failure{
          upstream::Stage::kBody,
          Error(upstream::BodyLimitCause(kMaxTokenReplyBytes), Error::Code::kBodyTooLarge)};
    }
    reply.body.resize(kMaxTokenReplyBytes);
  }
  co_return outcome;
}

upstream::Request FormPost(std::string url,
                           const std::vector<std::pair<std::string, std::string>>& form,
                           http::Headers headers) {
  upstream::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.reserve(headers.size() + 1);
  request.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  for (http::HeaderField& line : headers.TakeLines()) request.headers.Add(std::move(line));
  request.body = FormEncode(form);
  return request;
}

upstream::Request JsonPostWithBearer(std::string url, std::string body, std::string_view token) {
  upstream::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.reserve(2);
  request.headers.Add("Content-Type", "application/json");
  request.headers.Add("Authorization", "Bearer " + std::string(token));
  request.body = std::move(body);
  return request;
}

Result<std::string> SuccessBody(upstream::CallResult& outcome, std::string_view method,
                                std::string_view url, std::string_view phrase, bool with_body) {
  std::string prefix = std::string(phrase) + std::string(texts::kPhraseSeparator);
  if (!outcome.ok()) {
    const upstream::Failure& failure = outcome.error();
    // Exchange errors already name the method and URL, so only the phrase goes in front; other
    // stages get both added below. Either way the code, such as kTimeout, is kept.
    if (failure.stage == upstream::Stage::kExchange) return failure.error.Wrap(phrase);
    return Error(prefix + MethodWord(method) + std::string(texts::kUrlOpen) + std::string(url) +
                     std::string(texts::kUrlClose) + failure.error.message(),
                 failure.error.code());
  }
  upstream::Response& response = outcome.value();
  if (response.status < 200 || response.status > 299) {
    std::string status_line =
        response.status_text.empty() ? std::to_string(response.status) : response.status_text;
    if (!with_body) return Error(prefix + status_line);
    return Error(prefix + status_line + std::string(texts::kResponseBody) + response.body);
  }
  // Moves the body out, so the caller must not read it from `outcome` afterwards.
  return std::move(response.body);
}

Result<Token> ParseOAuthReply(std::string_view body, std::chrono::system_clock::time_point now,
                              bool expiry_from_id_token, std::string_view phrase) {
  auto doc = ParseJsonObject(body);
  if (!doc.ok())
    return doc.error().Wrap(std::string(phrase) + std::string(texts::kCannotParseTokenResponse));
  const Json& reply = doc.value();
  Token token;
  for (auto [key, field] :
       {std::pair{"access_token", &token.access_token}, std::pair{"token_type", &token.token_type},
        std::pair{"refresh_token", &token.refresh_token}}) {
    auto value = StringMember(reply, key);
    if (!value.ok())
      return value.error().Wrap(std::string(phrase) +
                                std::string(texts::kCannotParseTokenResponse));
    *field = std::move(value.value());
  }
  // Read even when an ID token will set the expiry, so a malformed value fails the reply either
  // way.
  auto expires_in = ExpiresIn(reply, phrase);
  if (!expires_in.ok()) return expires_in.error();
  // 3600 gives one hour after `now`. Otherwise the expiry stays unset, which the refresher takes
  // as a token to keep for good.
  if (*expires_in > 0) token.expiry = now + std::chrono::seconds(*expires_in);

  if (expiry_from_id_token) {
    auto id_token = StringMember(reply, "id_token");
    if (!id_token.ok())
      return id_token.error().Wrap(std::string(phrase) +
                                   std::string(texts::kCannotParseTokenResponse));
    // An empty ID token leaves the expiry from expires_in in place; a non-empty one must yield an
    // expiry or the reply fails.
    if (!id_token->empty()) {
      auto exp = IdTokenExpiry(id_token.value());
      if (!exp.ok())
        return exp.error().Wrap(std::string(phrase) + std::string(texts::kErrorDecodingJwt));
      token.expiry = FromUnixSeconds(*exp);
    }
  }
  if (token.access_token.empty()) return Error(std::string(texts::kMissingAccessToken));
  return token;
}

}  // namespace relay::auth
