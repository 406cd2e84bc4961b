#include "store_urls/json_urls.h"

#include <gtest/gtest.h>

namespace relay::store_urls {
namespace {

constexpr char kStore[] = "https://store.test/v1/projects/p/dicomWeb";
constexpr char kService[] = "http://relay.test/dicomWeb";

struct Case {
  std::string in;
  std::string want;  // the same as `in` when nothing changes
  size_t count;
};

TEST(JsonUrls, RewritesStringValuesInPlaceAndNothingElse) {
  const Case cases[] = {
      {R"([{"7FE00010":{"vr":"OB","BulkDataURI":"https://store.test/v1/projects/p/dicomWeb/studies/1/bulk/7FE00010"}}])",
       R"([{"7FE00010":{"vr":"OB","BulkDataURI":"http://relay.test/dicomWeb/studies/1/bulk/7FE00010"}}])",
       1},
      // Blanks, number forms, member order and other values are left as written.
      {"{ \"a\" : 1.50E+3 ,\"b\":[ \"https://STORE.test:443/v1/projects/p/dicomWeb\" , -0, "
       "true,null],"
       "\"c\":\"\\u00e9\"}\n",
       "{ \"a\" : 1.50E+3 ,\"b\":[ \"http://relay.test/dicomWeb\" , -0, true,null],"
       "\"c\":\"\\u00e9\"}\n",
       1},
      // Escaped solidus: the base is written anew, the rest keeps its escapes.
      {R"({"u":"https:\/\/store.test\/v1\/projects\/p\/dicomWeb\/studies\/1"})",
       R"({"u":"http://relay.test/dicomWeb\/studies\/1"})", 1},
      {R"({"u":"https:\u002F\u002Fstore.test\u002Fv1/projects/p/dicomWeb\u002Fstudies"})",
       R"({"u":"http://relay.test/dicomWeb\u002Fstudies"})", 1},
      {R"({"u":"\u0068ttps://store.test/v1/projects/p/dicomWeb"})",
       R"({"u":"http://relay.test/dicomWeb"})", 1},
      // Values elsewhere, names, look-alikes: untouched.
      {R"({"https://store.test/v1/projects/p/dicomWeb":"https://other.test/v1/projects/p/dicomWeb"})",
       R"({"https://store.test/v1/projects/p/dicomWeb":"https://other.test/v1/projects/p/dicomWeb"})",
       0},
      {R"(["https://store.test/v1/projects/p/dicomWebX", "x https://store.test/v1/projects/p/dicomWeb"])",
       R"(["https://store.test/v1/projects/p/dicomWebX", "x https://store.test/v1/projects/p/dicomWeb"])",
       0},
      {R"(["https://store.test/v1/projects/p/dicomWeb/a","https://store.test/v1/projects/p/dicomWeb/b\"q"])",
       R"(["http://relay.test/dicomWeb/a","http://relay.test/dicomWeb/b\"q"])", 2},
      {"[]", "[]", 0},
      {" \"https://store.test/v1/projects/p/dicomWeb\" ", " \"http://relay.test/dicomWeb\" ", 1},
  };
  const std::optional<UrlBase> base = UrlBase::Parse(kStore);
  ASSERT_TRUE(base);
  const UrlRewriter urls(*base, kService);
  for (const Case& c : cases) {
    std::string out = "untouched";
    Result<size_t> n = RewriteJsonUrls(c.in, urls, out);
    ASSERT_TRUE(n.ok()) << c.in << ": " << n.error().message();
    EXPECT_EQ(*n, c.count) << c.in;
    EXPECT_EQ(c.count == 0 ? c.in : out, c.want) << c.in;
    if (c.count == 0) {
      EXPECT_EQ(out, "untouched");
    }
  }
}

TEST(JsonUrls, MalformedDocumentsAreErrorsAndLeaveTheOutputAlone) {
  const std::string url = "\"https://store.test/v1/projects/p/dicomWeb/x\"";
  const std::string cases[] = {
      "",
      "[" + url,
      "[" + url + ",]",
      "{\"a\" " + url + "}",
      "{\"a\":" + url + "}}",
      "{" + url + "}",
      "[" + url + "] x",
      "[\"a\\x\"," + url + "]",
      "[\"a\\u12g4\"," + url + "]",
      "[\"a\nb\"," + url + "]",
      "[01," + url + "]",
      "[1.," + url + "]",
      "[tru," + url + "]",
      "[" + url.substr(0, 20),
      "[" + url + "\\",
  };
  const std::optional<UrlBase> base = UrlBase::Parse(kStore);
  ASSERT_TRUE(base);
  const UrlRewriter urls(*base, kService);
  for (const std::string& c : cases) {
    std::string out = "untouched";
    Result<size_t> n = RewriteJsonUrls(c, urls, out);
    EXPECT_FALSE(n.ok()) << c;
    if (!n.ok()) {
      EXPECT_TRUE(n.error().message().starts_with("invalid JSON at byte ")) << c;
    }
    EXPECT_EQ(out, "untouched") << c;
  }
}

// The quick refusal may say no only when no value can begin with the base; every text it lets
// through is read whole.
TEST(JsonUrls, OnlyATextThatCannotNameTheBaseIsPassedOver) {
  const std::pair<std::string, bool> cases[] = {
      {R"(["https://store.test/v1/projects/p/dicomWeb/x"])", true},
      {R"(["https:\/\/store.test\/v1\/projects\/p\/dicomWeb"])", true},
      // The path's bytes split by an escape: any \u may be one.
      {R"(["https://store.test/v1/proj\u0065cts/p/dicomWeb"])", true},
      {R"(["https://store.test/v1/projec\u0074s/p/dicomWeb", "\\u"])", true},
      // The base only as a member name: read, and then left alone.
      {R"({"https://store.test/v1/projects/p/dicomWeb":1})", true},
      // The host without the path, short escapes only, a text cut in an escape.
      {R"({"a":"https://store.test/v1/", "b":"store.test"})", false},
      {R"(["https:\/\/store.test\/v1\/pro\"jects", "\n\t\\"])", false},
      {R"(["https:\/\/store.test\/v1\/pro\)", false},
      {"", false},
  };
  const std::optional<UrlBase> base = UrlBase::Parse(kStore);
  ASSERT_TRUE(base);
  for (const auto& [text, may] : cases) EXPECT_EQ(JsonMayNameBase(text, *base), may) << text;
}

}  // namespace
}  // namespace relay::store_urls
