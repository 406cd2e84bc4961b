#pragma once

#include <cstddef>
#include <string_view>

namespace relay::api::middleware {

// The route a request is counted under: a few fixed values, never the path itself, so that
// the number of series stays bounded whatever viewers send.
enum class Route : unsigned char { kDicomWeb, kHealth, kAuth, kOther };
inline constexpr size_t kRouteCount = 4;

// As the route table routes the (decoded) path: /dicomWeb and below, /health and /ready (the
// probes, with one trailing slash), /auth and below, anything else.
Route RouteOf(std::string_view path);
std::string_view RouteName(Route route);

}  // namespace relay::api::middleware
