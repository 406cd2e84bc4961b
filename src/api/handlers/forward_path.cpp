#include "api/handlers/forward_path.h"

#include <optional>

#include "http/url.h"
#include "server/routing_state.h"

namespace relay::api::handlers {
namespace {

constexpr std::string_view kPrefix = "/dicomWeb";

// Decodes every "%XX" (either case); a "%" without two hex digits after it stays as it is.
std::string DecodeLeniently(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = http::HexValue(s[i + 1]);
      const int lo = http::HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The path as sent when it is a valid escaped form of the decoded path; otherwise the
// standard escaping of the decoded path.
std::string EscapedPath(const server::Request& request) {
  if (!request.raw_path.empty() && http::IsValidEscapedPath(request.raw_path)) {
    std::optional<std::string> decoded = http::PathUnescape(request.raw_path);
    if (decoded && *decoded == request.path) return request.raw_path;
  }
  return http::EscapePath(request.path);
}

}  // namespace

std::string_view PathBelowPrefix(const server::Request& request) {
  if (request.routing != nullptr) {
    std::string_view capture = request.routing->Capture("*");
    if (!capture.empty()) return capture;
  }
  std::string_view path = request.path;
  if (path.starts_with(kPrefix)) return path.substr(kPrefix.size());
  return {};
}

bool IsConfined(std::string_view path) {
  const std::string decoded = DecodeLeniently(path);
  if (decoded.find_first_of("?#") != std::string::npos) return false;
  size_t start = 0;
  while (true) {
    const size_t slash = decoded.find('/', start);
    const std::string_view piece =
        std::string_view(decoded).substr(start, slash == std::string::npos ? slash : slash - start);
    if (piece == "." || piece == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

std::string EscapedTarget(const server::Request& request) {
  std::string out;
  // An absolute-form target keeps its scheme and authority in front of the path.
  std::string_view target = request.target;
  if (!target.empty() && target.front() != '/') {
    if (size_t scheme_end = target.find("://"); scheme_end != std::string_view::npos) {
      size_t authority_end = target.find_first_of("/?", scheme_end + 3);
      out.append(target.substr(0, authority_end));
    }
  }
  out.append(EscapedPath(request));
  if (request.has_query) out.append("?").append(request.raw_query);
  return out;
}

}  // namespace relay::api::handlers
