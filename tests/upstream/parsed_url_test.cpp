#include "upstream/parsed_url.h"

#include <gtest/gtest.h>

namespace relay::upstream {
namespace {

struct WireCase {
  const char* url;
  const char* wire;
};

TEST(ParseUrl, WireFormEscapesWhatCannotStandInAPath) {
  const WireCase cases[] = {
      {"https://h.example/dicomWeb", "https://h.example/dicomWeb"},
      {"https://h.example", "https://h.example/"},
      {"HTTPS://H.example:8443/a", "https://H.example:8443/a"},
      {"https://h/a b/\xc3\xa9", "https://h/a%20b/%C3%A9"},
      // An already escaped path stays as written, also its escaped slashes.
      {"https://h/a%2Fb/%41", "https://h/a%2Fb/%41"},
      // Once anything needs escaping, the decoded path is escaped as a whole.
      {"https://h/a%2Fb c", "https://h/a/b%20c"},
      {"https://h/./a/../b/", "https://h/./a/../b/"},
      {"https://h/p?q=a%2Cb&x=1/2#frag", "https://h/p?q=a%2Cb&x=1/2"},
      {"https://h/p?q=a b", "https://h/p?q=a%20b"},
      {"https://h/p?", "https://h/p?"},
      {"https://u:pw@h/p", "https://u:pw@h/p"},
      {"https://[::1]:443/x", "https://[::1]:443/x"},
      {"https://h/!$&'()*+,;=:@[]", "https://h/!$&'()*+,;=:@[]"},
  };
  for (const auto& c : cases) {
    Result<ParsedUrl> url = ParseUrl(c.url);
    ASSERT_TRUE(url.ok()) << c.url << ": " << url.error().message();
    EXPECT_EQ(url->WireUrl(), c.wire) << c.url;
  }
}

TEST(ParseUrl, RejectsWhatCannotBeSent) {
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"https://h/%zz", R"(parse "https://h/%zz": invalid URL escape "%zz")"},
      {"https://h/a%2", R"(parse "https://h/a%2": invalid URL escape "%2")"},
      {"https://h/a\x01", R"(parse "https://h/a\x01": invalid control character in URL)"},
      {"https://h/a\nb", R"(parse "https://h/a\nb": invalid control character in URL)"},
      {std::string("https://h/a\x7f"),
       R"(parse "https://h/a\x7f": invalid control character in URL)"},
      {"https://h:8x/", R"(parse "https://h:8x/": invalid port ":8x" after host)"},
      {"https://a b/", R"(parse "https://a b/": invalid character " " in host name)"},
      {"https://h/#%zz", R"(parse "https://h/#%zz": invalid URL escape "%zz")"},
      {"://h/", R"(parse "://h/": missing protocol scheme)"},
      {"https://[::1/", R"(parse "https://[::1/": missing ']' in host)"},
      {"https://us er@h/", R"(parse "https://us er@h/": invalid userinfo)"},
  };
  for (const auto& c : cases) {
    Result<ParsedUrl> url = ParseUrl(c.url);
    ASSERT_FALSE(url.ok()) << c.url;
    EXPECT_EQ(url.error().message(), c.error);
  }
}

TEST(ParseUrl, PartsAndForms) {
  Result<ParsedUrl> url = ParseUrl("https://user:secret@Example.COM:8443/a%20b?x=1#top");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->Hostname(), "example.com");
  EXPECT_EQ(url->EffectivePort(), "8443");
  EXPECT_EQ(url->DisplayUrl(), "https://user:***@Example.COM:8443/a%20b?x=1#top");
  EXPECT_EQ(url->RefererUrl(), "https://Example.COM:8443/a%20b?x=1");
  EXPECT_EQ(ParseUrl("http://[::1]/")->Hostname(), "::1");
  EXPECT_EQ(ParseUrl("http://h/")->EffectivePort(), "80");
  EXPECT_EQ(ParseUrl("https://h/")->EffectivePort(), "443");
  // No scheme, or no host: parsed, refused later when sending.
  EXPECT_EQ(ParseUrl("/relative")->scheme, "");
  EXPECT_EQ(ParseUrl("https:///path")->host, "");
  EXPECT_EQ(ParseUrl("mailto:x@y")->opaque, "x@y");
}

TEST(ResolveReference, FollowsTheStandardRules) {
  const WireCase cases[] = {
      {"final", "https://h:1/a/b/final"},
      {"../c", "https://h:1/a/c"},
      {"./", "https://h:1/a/b/"},
      {"/x/./y/../z", "https://h:1/x/z"},
      {"?q=2", "https://h:1/a/b/r?q=2"},
      {"", "https://h:1/a/b/r?q=1"},
      {"#f", "https://h:1/a/b/r?q=1"},
      {"//other:2/p", "https://other:2/p"},
      {"http://other/p/../q", "http://other/q"},
      {"https://other", "https://other/"},
      {"sp ace/\xc3\xa9", "https://h:1/a/b/sp%20ace/%C3%A9"},
  };
  Result<ParsedUrl> base = ParseUrl("https://h:1/a/b/r?q=1");
  ASSERT_TRUE(base.ok());
  for (const auto& c : cases) {
    Result<ParsedUrl> url = ResolveReference(*base, c.url);
    ASSERT_TRUE(url.ok()) << c.url;
    EXPECT_EQ(url->WireUrl(), c.wire) << c.url;
  }
  EXPECT_FALSE(ResolveReference(*base, "/%zz").ok());
}

}  // namespace
}  // namespace relay::upstream
