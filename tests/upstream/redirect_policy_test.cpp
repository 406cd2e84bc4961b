#include "upstream/redirect_policy.h"

#include <gtest/gtest.h>

namespace relay::upstream {
namespace {

TEST(RedirectPolicy, MethodAndBodyAfterEachStatus) {
  struct Case {
    int status;
    const char* method;
    const char* next;
    bool body;
  };
  const Case cases[] = {
      {301, "POST", "GET", false}, {302, "PUT", "GET", false},   {303, "DELETE", "GET", false},
      {301, "GET", "GET", false},  {303, "HEAD", "HEAD", false}, {307, "POST", "POST", true},
      {308, "PUT", "PUT", true},   {307, "HEAD", "HEAD", true},
  };
  for (const auto& c : cases) {
    NextRequest next = AfterRedirect(c.status, c.method);
    EXPECT_EQ(next.method, c.next) << c.status << " " << c.method;
    EXPECT_EQ(next.keeps_body, c.body) << c.status << " " << c.method;
  }
  for (int status : {301, 302, 303, 307, 308}) EXPECT_TRUE(IsFollowedRedirect(status));
  for (int status : {300, 304, 305, 306, 200, 404}) EXPECT_FALSE(IsFollowedRedirect(status));
}

TEST(RedirectPolicy, SensitiveHeadersAndReferer) {
  http::Headers headers = {{"Authorization", "a"}, {"Www-Authenticate", "w"}, {"Cookie", "c"},
                           {"Cookie2", "c2"},      {"X-Keep", "k"},           {"Referer", "r"}};
  EXPECT_EQ(FollowUpHeaders(headers, false), headers);
  EXPECT_EQ(FollowUpHeaders(headers, true), (http::Headers{{"X-Keep", "k"}, {"Referer", "r"}}));

  auto url = [](const char* text) { return ParseUrl(text).value(); };
  // Never the query (searches name patients), never to another host.
  EXPECT_EQ(RefererFor(url("https://u:p@h/a?b#c"), url("https://h/x"), false), "https://h/a");
  EXPECT_EQ(RefererFor(url("https://h:8443/a?PatientName=Doe"), url("https://h:9443/x"), false),
            "https://h:8443/a");
  EXPECT_EQ(RefererFor(url("https://h/a?"), url("https://h/x"), false), "https://h/a");
  EXPECT_EQ(RefererFor(url("https://h/a"), url("https://other/x"), false), "");
  EXPECT_EQ(RefererFor(url("https://h/a"), url("https://h/x"), true), "");
  EXPECT_EQ(RefererFor(url("https://h/a"), url("http://h/x"), false), "");
  EXPECT_EQ(RefererFor(url("http://h/a"), url("https://h/x"), false), "http://h/a");
}

TEST(RedirectPolicy, CredentialsAndBodiesStayWithinTheFirstOrigin) {
  auto url = [](const char* text) { return ParseUrl(text).value(); };
  struct Case {
    const char* first;
    const char* next;
    bool same;
  };
  const Case cases[] = {
      {"https://h/a", "https://h/b?x", true},
      {"https://h/a", "https://H:443/b", true},
      {"http://h/a", "http://h:80/b", true},
      {"https://h/a", "http://h/a", false},  // never from https to http
      {"https://h:8443/a", "http://h:8443/a", false},
      {"https://h/a", "https://h:8443/a", false},  // another port of the same host
      {"https://h/a", "https://api.h/a", false},   // a subdomain is another origin
      {"https://[::1]:5/a", "https://[::1]:5/b", true},
      {"https://[::1]:5/a", "https://[::1]:6/b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSameOrigin(url(c.first), url(c.next)), c.same) << c.first << " -> " << c.next;
    EXPECT_EQ(BodyMayFollow(url(c.first), url(c.next)), c.same) << c.first << " -> " << c.next;
  }
  for (const char* name : {"Authorization", "authorization", "Proxy-Authorization", "Cookie",
                           "Cookie2", "Www-Authenticate"}) {
    EXPECT_TRUE(IsSensitiveHeader(name)) << name;
  }
  for (const char* name : {"Accept", "Referer", "X-Authorization-Note"}) {
    EXPECT_FALSE(IsSensitiveHeader(name)) << name;
  }
}

}  // namespace
}  // namespace relay::upstream
