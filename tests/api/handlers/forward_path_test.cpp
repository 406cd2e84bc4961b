/*
 * Table tests for three steps in passing a request on: cutting the path down to the part below
 * /dicomWeb, deciding whether that part may be forwarded, and rebuilding the escaped request
 * target. Requests are filled in by hand instead of being parsed, so a row has to give raw,
 * decoded and captured forms that belong together. A failing row is named by its path or target.
 */
#include "api/handlers/forward_path.h"

#include <gtest/gtest.h>

#include "server/routing_state.h"

namespace relay::api::handlers {
namespace {

TEST(PathBelowPrefix, Table) {
  struct Case {
    const char* path;     // decoded request path
    const char* capture;  // the router's "*" capture
    const char* want;
  } cases[] = {
      {"/dicomWeb", "", ""},
      {"/dicomWeb/", "", "/"},
      {"/dicomWeb//", "", "//"},
      {"/dicomWeb/studies", "studies", "studies"},
      {"/dicomWeb/studies/", "studies", "studies"},
      {"/dicomWeb/studies/1.2.3/series/4.5.6/instances", "studies/1.2.3/series/4.5.6/instances",
       "studies/1.2.3/series/4.5.6/instances"},
      {"/dicomWeb//studies", "/studies", "/studies"},
      {"/dicomWeb/a/b", "a%2Fb", "a%2Fb"},  // encoded routing path keeps its escapes
      {"/dicomweb/x", "", ""},              // prefix is case-sensitive
      {"/other", "", ""},
  };
  for (const auto& c : cases) {
    // Built anew for each row so that captures do not pile up, and declared before the request,
    // which points at it.
    server::RoutingState routing;
    // Two captures share the name "*", and the later one must win. Were the first taken,
    // "/dicomWeb/studies" would give "ignored" instead of "studies".
    routing.captures.emplace_back("*", "ignored");
    routing.captures.emplace_back("*", c.capture);
    server::Request request;
    request.path = c.path;
    request.routing = &routing;
    EXPECT_EQ(PathBelowPrefix(request), c.want) << c.path;
  }
}

// With no capture to consult, the text after the prefix is returned as it stands, so both slashes
// of "/studies/" survive. With a capture, the same path gives "studies".
TEST(PathBelowPrefix, WithoutRoutingStateUsesThePath) {
  server::Request request;
  request.path = "/dicomWeb/studies/";
  EXPECT_EQ(PathBelowPrefix(request), "/studies/");
}

// Segments are judged after one round of decoding: "a%2F.." becomes "a/.." and is refused for its
// last segment, while "..." and "..a" are ordinary names. A "?" or "#" is refused even when
// escaped, since once decoded it would end the path.
TEST(IsConfined, Table) {
  struct Case {
    const char* path;
    bool confined;
  } cases[] = {
      {"", true},
      {"/", true},
      {"//", true},
      {"studies/1.2.3", true},
      {"studies/1.2.3/frames/1,2,3", true},
      {"...", true},
      {"..a", true},
      {"a..", true},
      {"a%2Fb", true},
      {"%zz", true},  // not an escape: stays as it is
      {"a%2", true},
      {"%", true},
      {"%252e%252e", true},  // decoded once only: "%2e%2e"
      {"..", false},
      {".", false},
      {"studies/../x", false},
      {"studies/..", false},
      {"../studies", false},
      {"./a", false},
      {"a/./b", false},
      {"a/.", false},
      {"%2e%2e", false},
      {"studies/%2E%2e/x", false},
      {"a/%2e", false},
      {"a%2F..", false},
      {"a%2F%2E", false},
      {"a?b", false},
      {"a#b", false},
      {"a%3Fb", false},
      {"a%3fb", false},
      {"a%23b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsConfined(c.path), c.confined) << c.path;
}

TEST(EscapedTarget, Table) {
  struct Case {
    const char* target;
    const char* raw_path;
    const char* path;
    const char* raw_query;
    // Kept apart from raw_query because an empty query and no query differ: "/dicomWeb/studies?"
    // must keep its question mark.
    bool has_query;
    const char* want;
  } cases[] = {
      {"/dicomWeb/studies?limit=10", "/dicomWeb/studies", "/dicomWeb/studies", "limit=10", true,
       "/dicomWeb/studies?limit=10"},
      {"/dicomWeb/studies?", "/dicomWeb/studies", "/dicomWeb/studies", "", true,
       "/dicomWeb/studies?"},
      {"/dicomWeb/studies", "/dicomWeb/studies", "/dicomWeb/studies", "", false,
       "/dicomWeb/studies"},
      {"/dicomWeb/a%2Fb", "/dicomWeb/a%2Fb", "/dicomWeb/a/b", "", false, "/dicomWeb/a%2Fb"},
      {"/dicomWeb/a%41", "/dicomWeb/a%41", "/dicomWeb/aA", "", false, "/dicomWeb/a%41"},
      // Bytes that may not stand in a path are escaped again.
      {"/dicomWeb/a b", "/dicomWeb/a b", "/dicomWeb/a b", "", false, "/dicomWeb/a%20b"},
      {"http://relay.example/dicomWeb/x?y=1", "/dicomWeb/x", "/dicomWeb/x", "y=1", true,
       "http://relay.example/dicomWeb/x?y=1"},
  };
  for (const auto& c : cases) {
    server::Request request;
    request.target = c.target;
    request.raw_path = c.raw_path;
    request.path = c.path;
    request.raw_query = c.raw_query;
    request.has_query = c.has_query;
    EXPECT_EQ(EscapedTarget(request), c.want) << c.target;
  }
}

}  // namespace
}  // namespace relay::api::handlers
