/*
 * Downloads the JSON documents sign-in depends on and reads how long a reply may be kept. The key
 * set cache calls FetchDocument for the discovery document and the key set, then hands the key set
 * reply's Cache-Control value to MaxAge. Neither function keeps state, and parsing the body is
 * left to the caller.
 */
#include "signin/fetch.h"

#include <charconv>
#include <utility>

#include "http/headers.h"
#include "signin/texts.h"

namespace relay::signin {

asio::awaitable<Result<upstream::Response>> FetchDocument(upstream::Transport& transport,
                                                          std::string url,
                                                          std::chrono::milliseconds timeout) {
  upstream::Request request;
  request.method = "GET";
  request.url = std::move(url);
  request.headers.Add("Accept", "application/json");
  request.max_body_bytes = kMaxDocumentBytes;
  request.timeout = timeout;
  upstream::CallResult result = co_await transport.Do(std::move(request));
  if (!result.ok()) co_return result.error().error;
  if (result->status != 200) {
    co_return Error(std::string(texts::kUnexpectedStatus) + result->status_text);
  }
  co_return std::move(result).value();
}

std::optional<int64_t> MaxAge(std::string_view cache_control) {
  std::optional<int64_t> out;
  http::ForEachListElement(cache_control, [&](std::string_view directive) {
    constexpr std::string_view kName = "max-age=";
    if (directive.size() <= kName.size() ||
        !http::EqualsIgnoreCase(directive.substr(0, kName.size()), kName)) {
      return;
    }
    std::string_view digits = directive.substr(kName.size());
    // The quoted form counts too. The size check keeps a lone quote from serving as both ends.
    if (digits.size() >= 2 && digits.front() == '"' && digits.back() == '"') {
      digits = digits.substr(1, digits.size() - 2);
    }
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The digits must fill the whole text: "60s" stops early and "-5" is negative, so both are
    // ignored, as is a number too large for int64_t. When several directives are valid, the last
    // one wins.
    if (ec == std::errc{} && end == digits.data() + digits.size() && value >= 0) out = value;
  });
  return out;
}

}  // namespace relay::signin
