#include "signin/verified_cache.h"

#include <gtest/gtest.h>

namespace relay::signin {
namespace {

TEST(VerifiedCache, ServesUntilTheExpiryAndStaysWithinItsBound) {
  VerifiedCache cache(2);
  cache.Insert("token-a", "ann", 100, 0);
  cache.Insert("token-b", "bob", 200, 0);
  EXPECT_EQ(cache.Find("token-a", 100), "ann");
  EXPECT_EQ(cache.Find("token-a", 101), std::nullopt);
  EXPECT_EQ(cache.Find("token-c", 0), std::nullopt);
  // Full: the expired entry makes room.
  cache.Insert("token-c", "cy", 300, 150);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.Find("token-b", 150), "bob");
  EXPECT_EQ(cache.Find("token-c", 150), "cy");
  // Full of live entries: they all go.
  cache.Insert("token-d", "di", 400, 150);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.Find("token-d", 150), "di");
}

}  // namespace
}  // namespace relay::signin
