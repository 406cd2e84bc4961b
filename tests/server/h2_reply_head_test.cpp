/*
 * Checks the header list that BuildH2ReplyHead makes of a handler's response for HTTP/2. One table
 * drives it: each case fills a BufferedResponse, and the result is compared as an ordered list.
 * The status comes first, then the handler's lines with lower-case names, then the date, length
 * and type that are added where they are due.
 */
#include "server/h2_reply_head.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace relay::server {
namespace {

// Passing a fixed date to the builder is what lets the expected lists be exact.
constexpr std::string_view kDate = "Thu, 24 Dec 2026 12:00:00 GMT";

struct Case {
  const char* name;
  int status;
  std::vector<H2Field> lines;  // the handler's header lines
  std::string body;            // held body
  bool head = false;           // a HEAD request
  bool streamed = false;       // a streamed reply, with `length`
  std::optional<uint64_t> length;
  std::vector<H2Field> want;
};

TEST(H2ReplyHead, FieldsFollowTheHttp11HeadRules) {
  // A held body's real length replaces the handler's (2 for [], not 99), but for HEAD there is no
  // body to count and 1234 stays. An empty held body gets length 0 and no type. A 304 loses even
  // the handler's own type. A Date set by the handler is kept, with no second one added. In
  // values, CR and LF each become a blank and outer blanks go, so one and two end up two blanks
  // apart.
  const std::vector<Case> cases = {
      {"held body: length and sniffed type",
       200,
       {{"X-Id", "7"}},
       "hello",
       false,
       false,
       std::nullopt,
       {{":status", "200"},
        {"x-id", "7"},
        {"date", std::string(kDate)},
        {"content-length", "5"},
        {"content-type", "text/plain; charset=utf-8"}}},
      {"connection-specific lines dropped, the handler's length replaced",
       200,
       {{"Connection", "close"},
        {"Keep-Alive", "timeout=5"},
        {"Transfer-Encoding", "chunked"},
        {"Upgrade", "h2c"},
        {"Proxy-Connection", "x"},
        {"Te", "trailers"},
        {"Content-Length", "99"},
        {"Content-Type", "application/dicom+json"}},
       "[]",
       false,
       false,
       std::nullopt,
       {{":status", "200"},
        {"content-type", "application/dicom+json"},
        {"date", std::string(kDate)},
        {"content-length", "2"}}},
      {"HEAD keeps the handler's length",
       200,
       {{"Content-Length", "1234"}},
       "",
       true,
       false,
       std::nullopt,
       {{":status", "200"}, {"content-length", "1234"}, {"date", std::string(kDate)}}},
      {"no body for 304, no type either",
       304,
       {{"Content-Type", "image/jpeg"}, {"ETag", "\"a\""}},
       "",
       false,
       false,
       std::nullopt,
       {{":status", "304"}, {"etag", "\"a\""}, {"date", std::string(kDate)}}},
      {"streamed: the declared length, nothing sniffed",
       200,
       {{"Date", "earlier"}},
       "",
       false,
       true,
       4096,
       {{":status", "200"}, {"date", "earlier"}, {"content-length", "4096"}}},
      {"streamed without length: none",
       200,
       {},
       "",
       false,
       true,
       std::nullopt,
       {{":status", "200"}, {"date", std::string(kDate)}}},
      {"values cleaned, bad names dropped",
       200,
       {{"X-A", " one\r\ntwo "}, {"Bad Name", "x"}},
       "",
       false,
       false,
       std::nullopt,
       {{":status", "200"},
        {"x-a", "one  two"},
        {"date", std::string(kDate)},
        {"content-length", "0"}}},
      {"a status outside 100-999 goes out as 500",
       1000,
       {},
       "",
       false,
       false,
       std::nullopt,
       {{":status", "500"}, {"date", std::string(kDate)}, {"content-length", "0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BufferedResponse response;
    for (const auto& [name, value] : c.lines) response.header().Add(name, value);
    response.WriteHeader(c.status);
    response.body() = c.body;
    // A null body pointer marks a streamed reply, whose length comes from c.length and whose type
    // cannot be sniffed. A held body is passed even when empty, which is why it gets
    // content-length 0.
    std::vector<H2Field> got = BuildH2ReplyHead(
        response, c.head, c.streamed ? nullptr : &response.body(), c.length, kDate);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace relay::server
