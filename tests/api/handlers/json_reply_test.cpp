/*
 * Checks the one-line JSON object writer on its own, then the reply helper that sends such a line
 * through a buffered response.
 */
#include "api/handlers/json_reply.h"

#include <gtest/gtest.h>

#include "server/buffered_response.h"

namespace relay::api::handlers {
namespace {

// Keys come out in byte order whatever order they are given in: "Z" (0x5A), "_" (0x5F), then the
// lower-case letters.
TEST(JsonObjectLine, SortsKeysByteWiseAndEscapes) {
  EXPECT_EQ(JsonObjectLine({}), "{}\n");
  EXPECT_EQ(JsonObjectLine({{"timestamp", "t"}, {"status", "ok"}, {"Z", "z"}, {"_", "u"}}),
            "{\"Z\":\"z\",\"_\":\"u\",\"status\":\"ok\",\"timestamp\":\"t\"}\n");
  // The explicit length 3 keeps the NUL byte in the value. Invalid UTF-8 yields one U+FFFD for
  // each bad byte, so the three-byte surrogate gives three.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string_view("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xff\xc3", R"("\ufffd\ufffd")"},            // not UTF-8
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"/ '", R"("/ '")"},
  };
  for (const auto& [value, json] : cases) {
    EXPECT_EQ(JsonObjectLine({{"k", value}}), "{\"k\":" + std::string(json) + "}\n") << json;
  }
}

TEST(WriteJsonReply, SetsTheTypeThenWritesStatusAndBodyOnce) {
  server::BufferedResponse w;
  // A type set earlier must be replaced, not joined by a second value.
  w.header().Add("Content-Type", "text/html");
  WriteJsonReply(w, {{"a", "b"}});
  EXPECT_EQ(w.headers().Values("Content-Type"), std::vector<std::string_view>{"application/json"});
  EXPECT_EQ(w.written_status(), 200);
  EXPECT_EQ(w.body(), "{\"a\":\"b\"}\n");
}

}  // namespace
}  // namespace relay::api::handlers
