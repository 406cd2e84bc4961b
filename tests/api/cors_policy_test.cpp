/*
 * Pins down the decisions of CorsPolicy: which origins, methods and request headers it accepts.
 * Most tests walk a table of inputs and expected answers, and use EXPECT so that one failing row
 * does not hide the ones after it. Origins are judged by a policy built from a configured list,
 * while methods and header names go through static functions that need no configuration.
 */
#include "api/cors_policy.h"

#include <gtest/gtest.h>

namespace relay::api {
namespace {

// Scheme and port are part of the comparison, letter case is not, and an empty list allows every
// origin. For "ab*ba" the prefix and suffix need four characters between them, so "aba" must fail:
// its single "b" cannot serve both.
TEST(CorsPolicy, OriginTable) {
  struct Case {
    std::vector<std::string> configured;
    const char* origin;
    bool allowed;
  } cases[] = {
      {{"https://viewer.example.org"}, "https://viewer.example.org", true},
      {{"https://viewer.example.org"}, "https://VIEWER.Example.org", true},
      {{"HTTPS://Viewer.Example.ORG"}, "https://viewer.example.org", true},
      {{"https://viewer.example.org"}, "https://viewer.example.org:8443", false},
      {{"https://viewer.example.org"}, "http://viewer.example.org", false},
      {{"https://a.example", "https://b.example"}, "https://b.example", true},
      {{"https://a.example"}, "https://c.example", false},
      // Patterns: prefix before the first "*", suffix after it.
      {{"https://*.example.org"}, "https://pacs.example.org", true},
      {{"https://*.example.org"}, "https://a.b.example.org", true},
      {{"https://*.example.org"}, "https://.example.org", true},  // "*" stands for nothing
      {{"https://*.example.org"}, "https://example.org", false},
      {{"https://*.example.org"}, "http://pacs.example.org", false},
      {{"HTTPS://*.EXAMPLE.org"}, "https://Pacs.example.ORG", true},
      // Shorter than prefix and suffix together, though it starts and ends right.
      {{"ab*ba"}, "aba", false},
      {{"ab*ba"}, "abba", true},
      // Further stars are ordinary characters of the suffix.
      {{"https://*.ex*"}, "https://a.ex*", true},
      {{"https://*.ex*"}, "https://a.exz", false},
      // Everything.
      {{"*"}, "https://anything.example", true},
      {{"https://a.example", "*", "https://b.example"}, "https://z.example", true},
      {{}, "https://anything.example", true},
  };
  for (const auto& c : cases) {
    CorsPolicy policy(c.configured);
    // The message shows only the first configured entry; the empty check is needed because front()
    // on an empty vector is undefined.
    EXPECT_EQ(policy.IsOriginAllowed(c.origin), c.allowed)
        << c.origin << " against " << (c.configured.empty() ? "" : c.configured.front());
  }
}

TEST(CorsPolicy, AllOriginsFlag) {
  EXPECT_TRUE(CorsPolicy({}).allows_all_origins());
  EXPECT_TRUE(CorsPolicy({"https://a.example", "*"}).allows_all_origins());
  EXPECT_FALSE(CorsPolicy({"https://a.example"}).allows_all_origins());
  EXPECT_FALSE(CorsPolicy({"https://*.example"}).allows_all_origins());
}

// Case is ignored here too, and the empty method is refused rather than treated as a default.
TEST(CorsPolicy, MethodTable) {
  struct Case {
    const char* method;
    bool allowed;
  } cases[] = {
      {"GET", true},    {"get", true},     {"Post", true},    {"PUT", true},
      {"DELETE", true}, {"OPTIONS", true}, {"options", true}, {"PATCH", false},
      {"HEAD", false},  {"", false},       {"TRACE", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CorsPolicy::IsMethodAllowed(c.method), c.allowed) << c.method;
}

// One unknown name refuses the whole list, as "Range" does beside the accepted "Accept"; an empty
// list has nothing to refuse and passes.
TEST(CorsPolicy, HeaderTable) {
  struct Case {
    std::vector<std::string> names;
    bool allowed;
  } cases[] = {
      {{}, true},
      {{"Content-Type", "X-Csrf-Token"}, true},
      {{"Accept", "Authorization", "Origin"}, true},
      {{"accept"}, true},
      {{"X-CSRF-TOKEN"}, true},
      {{"X-Requested-With"}, false},
      {{"Accept", "Range"}, false},
  };
  for (const auto& c : cases) {
    // The last name labels the row because in the mixed row that is the refused one.
    EXPECT_EQ(CorsPolicy::AreHeadersAllowed(c.names), c.allowed)
        << (c.names.empty() ? "(none)" : c.names.back());
  }
}

}  // namespace
}  // namespace relay::api
