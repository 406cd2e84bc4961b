/*
 * Checks, on plain data and without a connection, how request headers are vetted and prepared for
 * libcurl. CheckRequestHeaders returns the cause of a refusal, or an empty string when the headers
 * may go out. AsksForGzip decides whether to request compression, and CurlHeaderLines takes such a
 * choice as its flag.
 */
#include "upstream/request_headers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace relay::upstream {
namespace {

using ::testing::ElementsAre;

TEST(CheckRequestHeaders, ConnectionLevelHeadersThatCannotBeDropped) {
  struct Case {
    http::Headers headers;
    std::string cause;
  };
  // Two Connection lines are refused even though each value would pass alone. The value with a NUL
  // is built with an explicit length, as the literal would otherwise end at the NUL.
  const Case cases[] = {
      {{{"Connection", ""}}, ""},
      {{{"Connection", "close"}}, ""},
      {{{"Connection", "Keep-Alive"}}, ""},
      {{{"Connection", "upgrade"}}, R"(invalid Connection request header: ["upgrade"])"},
      {{{"Connection", "close"}, {"Connection", "close"}},
       R"(invalid Connection request header: ["close" "close"])"},
      {{{"Upgrade", ""}}, ""},
      {{{"Upgrade", "websocket"}}, R"(invalid Upgrade request header: ["websocket"])"},
      {{{"Transfer-Encoding", "chunked"}}, ""},
      {{{"Transfer-Encoding", "gzip"}}, R"(invalid Transfer-Encoding request header: ["gzip"])"},
      {{{"Keep-Alive", "timeout=5"}, {"Proxy-Connection", "x"}}, ""},
      {{{"X-Ok", "a\tb \xc3\xa9"}}, ""},
      {{{"X-Bad", "a\r\nInjected: 1"}}, R"(invalid header field value for "X-Bad")"},
      {{{"X-Bad", std::string("a\0b", 3)}}, R"(invalid header field value for "X-Bad")"},
      {{{"Bad Name", "v"}}, R"(invalid header field name "Bad Name")"},
      {{{"", "v"}}, R"(invalid header field name "")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckRequestHeaders(c.headers), c.cause) << c.cause;
  }
}

TEST(AsksForGzip, OnlyWithoutAcceptEncodingRangeOrHead) {
  EXPECT_TRUE(AsksForGzip({{"Accept", "x"}}, "GET"));
  // An empty Accept-Encoding counts as none.
  EXPECT_TRUE(AsksForGzip({{"Accept-Encoding", ""}}, "POST"));
  EXPECT_FALSE(AsksForGzip({{"Accept-Encoding", "br"}}, "GET"));
  EXPECT_FALSE(AsksForGzip({{"Range", "bytes=0-1"}}, "GET"));
  EXPECT_FALSE(AsksForGzip({}, "HEAD"));
}

TEST(CurlHeaderLines, CallerLinesThenSuppressionOfCurlsOwn) {
  http::Headers headers = {{"Host", "evil"},    {"Content-Length", "99"},
                           {"X-A", " spaced "}, {"Transfer-Encoding", "chunked"},
                           {"X-Empty", ""},     {"Authorization", "Bearer t"}};
  // In libcurl's syntax "X-Empty;" sends a header with an empty value, while "Accept:" with
  // nothing after it removes the line libcurl would add itself. The caller's Host, Content-Length
  // and Transfer-Encoding are left out.
  EXPECT_THAT(CurlHeaderLines(headers, true, ""),
              ElementsAre("X-A: spaced", "X-Empty;", "Authorization: Bearer t",
                          "Accept:", "Expect:", "Content-Type:", "Accept-Encoding: gzip"));
  http::Headers own = {
      {"Accept", "a/b"}, {"Expect", "100-continue"}, {"Content-Type", "c/d"}, {"User-Agent", ""}};
  // A header the caller set takes the place of its suppression line. The empty User-Agent becomes
  // "User-Agent:", which suppresses it, unlike X-Empty above.
  EXPECT_THAT(CurlHeaderLines(own, false, "https://h/prev"),
              ElementsAre("Accept: a/b", "Expect: 100-continue", "Content-Type: c/d",
                          "User-Agent:", "Referer: https://h/prev"));
}

}  // namespace
}  // namespace relay::upstream
