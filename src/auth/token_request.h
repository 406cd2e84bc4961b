#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/fetch_context.h"
#include "auth/token.h"
#include "common/asio.h"
#include "common/error.h"
#include "http/headers.h"
#include "upstream/transport.h"

namespace relay::auth {

// Replies of the token services are small; a larger successful one is refused, a larger error
// reply keeps this much of its body.
inline constexpr uint64_t kMaxTokenReplyBytes = uint64_t{1} << 20;
// How much of an error reply is read so that its status is not lost to the bound above.
inline constexpr uint64_t kMaxTokenErrorReadBytes = uint64_t{16} << 20;

// Sends one HTTPS call of a token request: bounded by the request's call time-out, stopped by its
// abort. A 2xx reply body over kMaxTokenReplyBytes fails the call in the body stage; another
// status keeps its first kMaxTokenReplyBytes (read up to kMaxTokenErrorReadBytes).
asio::awaitable<upstream::CallResult> SendTokenCall(const FetchContext& ctx,
                                                    upstream::Request request);

// A POST of an application/x-www-form-urlencoded body, with `headers` after its Content-Type.
upstream::Request FormPost(std::string url,
                           const std::vector<std::pair<std::string, std::string>>& form,
                           http::Headers headers = {});
// A POST of a JSON body with a bearer token.
upstream::Request JsonPostWithBearer(std::string url, std::string body, std::string_view token);

// The body of a 2xx reply. Otherwise "<phrase>: <cause>", the cause being the HTTPS client's
// `Post "url": ...` for a failed call, or for another status its status line, a line break,
// "Response: " and the body (when `with_body`).
Result<std::string> SuccessBody(upstream::CallResult& outcome, std::string_view method,
                                std::string_view url, std::string_view phrase,
                                bool with_body = true);

// Reads an OAuth 2.0 token endpoint reply (access_token, token_type, refresh_token, expires_in,
// id_token). The expiry is now + expires_in when positive; with `expiry_from_id_token` an ID token
// in the reply sets it from its "exp" claim instead. Errors read "<phrase>: ...".
Result<Token> ParseOAuthReply(std::string_view body, std::chrono::system_clock::time_point now,
                              bool expiry_from_id_token, std::string_view phrase);

// "POST" -> "Post", as the HTTPS client names a method in its errors.
std::string MethodWord(std::string_view method);

// Seconds since the Unix epoch, clamped to the range the clock can hold.
std::chrono::system_clock::time_point FromUnixSeconds(int64_t seconds);

}  // namespace relay::auth
