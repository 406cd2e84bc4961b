#include "api/middleware/trailing_slash.h"

#include <string_view>
#include <utility>

#include "server/routing_state.h"

namespace relay::api::middleware {

server::Middleware StripSlashes() {
  return [](server::Handler next) -> server::Handler {
    return [next = std::move(next)](server::ResponseWriter& w,
                                    server::Request& r) -> asio::awaitable<void> {
      if (server::RoutingState* state = r.routing; state != nullptr) {
        std::string& override_path = state->route_path_override;
        if (!override_path.empty()) {
          if (override_path.size() > 1 && override_path.back() == '/') override_path.pop_back();
        } else if (r.path.size() > 1 && r.path.back() == '/') {
          override_path.assign(r.path, 0, r.path.size() - 1);
        }
      }
      co_await next(w, r);
    };
  };
}

}  // namespace relay::api::middleware
