#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relay::http {

// What the routers know about one request while it is routed. The top-level router attaches one
// (taken from its pool) to every request; mounted sub-routers share it.
struct RoutingState {
  // Non-empty: route by this path instead of the request's own path.
  std::string route_path_override;
  std::string route_method;
  // Appended by every router level whose matched pattern captures.
  std::vector<std::pair<std::string, std::string>> captures;
  bool method_not_allowed = false;
  std::vector<std::string> allowed_methods;

  // Value of the last capture with that name; empty when there is none.
  std::string_view Capture(std::string_view name) const {
    for (auto it = captures.rbegin(); it != captures.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return {};
  }

  void Reset() {
    route_path_override.clear();
    route_method.clear();
    captures.clear();
    method_not_allowed = false;
    allowed_methods.clear();
  }
};

}  // namespace relay::http
