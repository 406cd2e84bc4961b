#include "api/handlers/forwarded_headers.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace relay::api::handlers {
namespace {

// Besides the hop-by-hop lines: credentials for a proxy of the viewer's, and the site's cookies.
bool IsKeptHere(std::string_view name) {
  return http::IsHopByHop(name) || name == "Proxy-Authorization" || name == "Cookie";
}

bool IsCrossOriginHeader(std::string_view name) {
  constexpr std::string_view kPrefix = "access-control-";
  return name.size() >= kPrefix.size() &&
         http::EqualsIgnoreCase(name.substr(0, kPrefix.size()), kPrefix);
}

// The Vary tokens of `out` followed by those of `more`, each once (letter case ignored).
std::string MergedVary(const http::Headers& out, std::string_view more) {
  std::vector<std::string_view> tokens;
  auto add = [&](std::string_view token) {
    const bool seen = std::any_of(tokens.begin(), tokens.end(), [&](std::string_view t) {
      return http::EqualsIgnoreCase(t, token);
    });
    if (!seen) tokens.push_back(token);
  };
  for (std::string_view value : out.Values("Vary")) http::ForEachListElement(value, add);
  http::ForEachListElement(more, add);
  std::string joined;
  for (std::string_view token : tokens) {
    if (!joined.empty()) joined.append(", ");
    joined.append(token);
  }
  return joined;
}

}  // namespace

http::Headers ForwardedRequestHeaders(const http::Headers& headers) {
  http::Headers out;
  // One more for the Authorization line the store client sets.
  out.reserve(headers.size() + 1);
  for (const http::HeaderField& field : headers) {
    if (!headers.IsFirstOfName(field)) continue;
    if (IsKeptHere(field.name) || headers.HasToken("Connection", field.name)) continue;
    out.Add(field);
  }
  return out;
}

void CopyStoreReplyHeaders(http::Headers reply, http::Headers& out) {
  out.reserve(out.size() + reply.size());
  for (http::HeaderField& line : reply.TakeLines()) {
    // The service's own request ID, set before the call, is the one the viewer sees.
    if (IsCrossOriginHeader(line.name) || line.name == "X-Request-Id") continue;
    if (line.name == "Vary") {
      line.value = MergedVary(out, line.value);
    }
    out.Set(std::move(line));
  }
}

}  // namespace relay::api::handlers
