#include "api/handlers/query.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "http/url.h"

namespace relay::api::handlers {
namespace {

// "+" is a space; "%XX" is that byte; any other "%" makes the text unusable.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = http::HexValue(s[i + 1]);
      const int lo = http::HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string ReencodeQuery(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  while (start <= raw_query.size()) {
    size_t amp = raw_query.find('&', start);
    if (amp == std::string_view::npos) amp = raw_query.size();
    const std::string_view piece = raw_query.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    const size_t eq = piece.find('=');
    std::optional<std::string> key = QueryUnescape(piece.substr(0, eq));
    std::optional<std::string> value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
    if (!key || !value) continue;
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  // Stable: the values of one key keep the order in which they were sent. std::string compares
  // bytes as unsigned, which is the byte order wanted here.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    http::AppendQueryEscaped(out, key);
    out.push_back('=');
    http::AppendQueryEscaped(out, value);
  }
  return out;
}

}  // namespace relay::api::handlers
