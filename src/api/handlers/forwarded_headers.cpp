#include "api/handlers/forwarded_headers.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace relay::api::handlers {
namespace {

// Canonical names, as http::Headers holds them.
constexpr std::array<std::string_view, 9> kNotForwarded = {
    "Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authorization",
    "Te",         "Trailer",    "Upgrade",          "Transfer-Encoding",
    "Cookie"};

// Calls `each` with every non-empty element of a comma-separated list, blanks trimmed.
template <typename F>
void ForEachListElement(std::string_view list, F&& each) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view element = http::TrimBlanks(list.substr(0, comma));
    if (!element.empty()) each(element);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

bool NamedByConnection(const http::Headers& headers, std::string_view name) {
  bool named = false;
  for (std::string_view value : headers.Values("Connection")) {
    ForEachListElement(value, [&](std::string_view token) {
      if (http::EqualsIgnoreCase(token, name)) named = true;
    });
  }
  return named;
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
  for (std::string_view value : out.Values("Vary")) ForEachListElement(value, add);
  ForEachListElement(more, add);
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
    if (std::find(kNotForwarded.begin(), kNotForwarded.end(), field.name) != kNotForwarded.end())
      continue;
    if (NamedByConnection(headers, field.name)) continue;
    out.Add(field);
  }
  return out;
}

void CopyStoreReplyHeaders(http::Headers reply, http::Headers& out) {
  out.reserve(out.size() + reply.size());
  for (http::HeaderField& line : reply.TakeLines()) {
    if (IsCrossOriginHeader(line.name)) continue;
    if (line.name == "Vary") {
      line.value = MergedVary(out, line.value);
    }
    out.Set(std::move(line));
  }
}

}  // namespace relay::api::handlers
