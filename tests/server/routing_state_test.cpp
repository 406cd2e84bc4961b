/*
 * Covers the routing record of a request and the pool that lends it out. Nested captures must read
 * innermost first, a returned state must come back empty, and the pool must cap what it keeps.
 */
#include "server/routing_state.h"

#include <gtest/gtest.h>

#include <vector>

namespace relay::server {
namespace {

TEST(RoutingState, CaptureReadsTheLastPairOfThatName) {
  RoutingState state;
  state.captures = {{"*", "outer"}, {"id", "7"}, {"*", "inner"}};
  EXPECT_EQ(state.Capture("*"), "inner");
  EXPECT_EQ(state.Capture("id"), "7");
  EXPECT_EQ(state.Capture("none"), "");
}

TEST(RoutingStatePool, ReusesStatesAndHandsThemOutEmpty) {
  RoutingStatePool pool;
  RoutingState* first = nullptr;
  {
    RoutingStatePool::Lease lease = pool.Acquire();
    // Remembered beyond the lease to recognise the same object later.
    first = lease.get();
    // Fills every field that is checked after the second Acquire; a field added to the state needs
    // a line in both places.
    lease->route_path_override = "/x";
    lease->route_method = "GET";
    lease->captures.emplace_back("*", "x");
    lease->method_not_allowed = true;
    lease->allowed_methods.emplace_back("GET");
    EXPECT_EQ(pool.idle(), 0u);
  }
  EXPECT_EQ(pool.idle(), 1u);
  RoutingStatePool::Lease again = pool.Acquire();
  EXPECT_EQ(again.get(), first);
  EXPECT_TRUE(again->route_path_override.empty());
  EXPECT_TRUE(again->route_method.empty());
  EXPECT_TRUE(again->captures.empty());
  EXPECT_FALSE(again->method_not_allowed);
  EXPECT_TRUE(again->allowed_methods.empty());
}

TEST(RoutingStatePool, KeepsABoundedNumberIdle) {
  RoutingStatePool pool;
  {
    std::vector<RoutingStatePool::Lease> leases;
    // Holding all leases together forces kMaxIdle + 10 separate states, so ten too many come back
    // when the vector goes.
    for (size_t i = 0; i < RoutingStatePool::kMaxIdle + 10; ++i) leases.push_back(pool.Acquire());
  }
  EXPECT_EQ(pool.idle(), RoutingStatePool::kMaxIdle);
}

}  // namespace
}  // namespace relay::server
