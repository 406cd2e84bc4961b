/*
 * Maps a request path to one of four fixed metric labels by comparing prefixes and exact names,
 * case-sensitively.
 */
#include "api/middleware/route_label.h"

namespace relay::api::middleware {
namespace {

// A mount's reach: the prefix itself and everything below it.
bool Below(std::string_view path, std::string_view prefix) {
  // "/dicomWeb/studies" is below "/dicomWeb", "/dicomWebX" is not. The size test comes first so
  // that the index stays inside the path.
  return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

bool Probe(std::string_view path) {
  // Drops one slash only: "/health/" matches, "/health//" does not.
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path == "/health" || path == "/ready";
}

}  // namespace

Route RouteOf(std::string_view path) {
  if (Below(path, "/dicomWeb")) return Route::kDicomWeb;
  if (Probe(path)) return Route::kHealth;
  if (Below(path, "/auth")) return Route::kAuth;
  return Route::kOther;
}

std::string_view RouteName(Route route) {
  switch (route) {
    case Route::kDicomWeb:
      return "dicomweb";
    case Route::kHealth:
      return "health";
    case Route::kAuth:
      return "auth";
    case Route::kOther:
      return "other";
  }
  return "other";
}

}  // namespace relay::api::middleware
