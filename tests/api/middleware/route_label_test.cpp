/*
 * Maps request paths to the small fixed set of route names and checks the boundaries of each.
 */
#include "api/middleware/route_label.h"

#include <gtest/gtest.h>

#include <string>

namespace relay::api::middleware {
namespace {

// A prefix counts only when the path ends there or a slash follows, so "/dicomWebby" is "other".
// The health paths are no prefixes: they allow one trailing slash and nothing more.
TEST(RouteLabel, PathsFallIntoTheFewRoutesTheTableServes) {
  struct Case {
    std::string path;
    std::string_view route;
  } cases[] = {
      {"/dicomWeb", "dicomweb"},
      {"/dicomWeb/", "dicomweb"},
      {"/dicomWeb/studies/1.2.3/series", "dicomweb"},
      {"/dicomWebby", "other"},
      {"/dicomweb/studies", "other"},  // paths are compared byte for byte
      {"/health", "health"},
      {"/health/", "health"},
      {"/health//", "other"},
      {"/ready", "health"},
      {"/ready/", "health"},
      {"/healthz", "other"},
      {"/auth", "auth"},
      {"/auth/login", "auth"},
      {"/authx", "other"},
      {"/", "other"},
      {"", "other"},
      {"/metrics", "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(RouteName(RouteOf(c.path)), c.route) << c.path;
}

}  // namespace
}  // namespace relay::api::middleware
