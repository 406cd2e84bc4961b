/*
 * Checks that the step removes a trailing slash for routing only. It writes the shortened path to
 * the routing state's override, which the inner handler records along with the request's own path.
 */
#include "api/middleware/trailing_slash.h"

#include <gtest/gtest.h>

#include "server/routing_state.h"
#include "server/run_handler.h"

namespace relay::api::middleware {
namespace {

TEST(StripSlashes, DropsOneTrailingSlashFromTheRoutingPath) {
  struct Case {
    const char* target;
    const char* preset_override;
    // Empty when the step left the override unset, as it does for "/" and for paths with no
    // trailing slash.
    const char* override_seen;
  };
  const Case cases[] = {
      {"/health/", "", "/health"},
      {"/health//", "", "/health/"},
      {"/health", "", ""},
      {"/", "", ""},
      {"/a%2Fb/", "", "/a/b"},  // taken from the decoded path
      {"/a%20b/", "", "/a b"},
      {"/x/", "/inner/", "/inner"},  // an override already set is the path to strip
      {"/x/", "/", "/"},
  };
  for (const Case& c : cases) {
    std::string seen_override;
    std::string seen_path;
    server::Handler handler =
        StripSlashes()([&](server::ResponseWriter&, server::Request& r) -> asio::awaitable<void> {
          seen_override = r.routing->route_path_override;
          seen_path = r.path;
          co_return;
        });
    server::RoutingState state;
    state.route_path_override = c.preset_override;
    server::Request r = server::testing::MakeRequest("GET", c.target);
    r.routing = &state;
    server::testing::Serve(handler, r);
    EXPECT_EQ(seen_override, c.override_seen) << c.target;
    // A freshly made request supplies the expected path, so a change made to the served one cannot
    // hide in the comparison.
    EXPECT_EQ(seen_path, *http::PathUnescape(server::testing::MakeRequest("GET", c.target).raw_path))
        << "the request's own path stays: " << c.target;
  }
}

// Without a routing state there is nowhere to put an override. The step must notice the null
// pointer and still call the handler, with the path unchanged.
TEST(StripSlashes, PassesARequestWithoutRoutingState) {
  bool reached = false;
  server::Handler handler =
      StripSlashes()([&](server::ResponseWriter&, server::Request& r) -> asio::awaitable<void> {
        reached = r.path == "/x/";
        co_return;
      });
  server::Request r = server::testing::MakeRequest("GET", "/x/");
  server::testing::Serve(handler, r);
  EXPECT_TRUE(reached);
}

}  // namespace
}  // namespace relay::api::middleware
