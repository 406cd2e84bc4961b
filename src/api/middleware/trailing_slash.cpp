#include "api/middleware/trailing_slash.h"

#include <string_view>
#include <utility>

#include "server/routing_state.h"

namespace relay::api::middleware {
namespace {

void StripOneSlash(server::Request& r) {
  server::RoutingState* state = r.routing;
  if (state == nullptr) return;
  std::string& override_path = state->route_path_override;
  if (!override_path.empty()) {
    if (override_path.size() > 1 && override_path.back() == '/') override_path.pop_back();
  } else if (r.path.size() > 1 && r.path.back() == '/') {
    override_path.assign(r.path, 0, r.path.size() - 1);
  }
}

}  // namespace

server::Middleware StripSlashes() {
  return [](server::Handler next) -> server::Handler {
    // Nothing to wait for here: the routing override is set before `next` runs, and the
    // awaitable `next` returns is handed back as it is.
    return [next = std::move(next)](server::ResponseWriter& w, server::Request& r) {
      StripOneSlash(r);
      return next(w, r);
    };
  };
}

}  // namespace relay::api::middleware
