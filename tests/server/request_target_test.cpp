/*
 * Runs ParseRequestTarget over a table of targets: paths, absolute URLs, the CONNECT authority and
 * the asterisk, each with the parts it must split into. A target that fits no form for its method
 * must yield no value.
 */
#include "server/request_target.h"

#include <gtest/gtest.h>

namespace relay::server {
namespace {

struct TargetCase {
  const char* method;
  const char* target;
  bool ok;
  const char* raw_path;
  const char* raw_query;
  // Tells "/a?" from "/a": raw_query is empty for both, but the first did carry a question mark.
  bool has_query;
  const char* authority;
};

TEST(ParseRequestTarget, SplitsEveryTargetForm) {
  const TargetCase cases[] = {
      {"GET", "/dicomWeb/studies?limit=1&x", true, "/dicomWeb/studies", "limit=1&x", true, ""},
      {"GET", "/a?", true, "/a", "", true, ""},
      {"GET", "/a?b?c", true, "/a", "b?c", true, ""},
      {"GET", "//health", true, "//health", "", false, ""},  // a path, not an authority
      {"GET", "/a%2Fb#frag", true, "/a%2Fb#frag", "", false, ""},
      {"GET", "http://example.test:8080/p/q?r=1", true, "/p/q", "r=1", true, "example.test:8080"},
      {"GET", "https://h?x", true, "", "x", true, "h"},
      {"GET", "http://h", true, "", "", false, "h"},
      {"CONNECT", "h:443", true, "", "", false, "h:443"},
      {"OPTIONS", "*", true, "*", "", false, ""},
      {"GET", "h:443", false, "", "", false, ""},
      {"GET", "relative/path", false, "", "", false, ""},
      {"GET", "", false, "", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto parsed = ParseRequestTarget(c.target, c.method);
    ASSERT_EQ(parsed.has_value(), c.ok);
    // A refused target leaves no value behind, so the parts below must not be read.
    if (!c.ok) continue;
    EXPECT_EQ(parsed->raw_path, c.raw_path);
    EXPECT_EQ(parsed->raw_query, c.raw_query);
    EXPECT_EQ(parsed->has_query, c.has_query);
    EXPECT_EQ(parsed->authority, c.authority);
    // The asterisk flag has no column of its own; it is expected for the target "*" and for no
    // other row.
    EXPECT_EQ(parsed->asterisk, std::string_view(c.target) == "*");
  }
}

}  // namespace
}  // namespace relay::server
