/*
 * Checks which request ids are accepted, what generated ones look like, and how the middleware
 * step chooses between them. The step settles on one id before the handler runs, and the tests
 * compare what the handler sees in the request with what the reply carries.
 */
#include "api/middleware/request_id.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "server/run_handler.h"

namespace relay::api::middleware {
namespace {

TEST(IsValidRequestId, OneTo128VisibleAsciiCharacters) {
  // Takes both ends of each range: lengths 1 and 128, and the characters '!' and '~', the first
  // and last visible ones in ASCII.
  for (const std::string& ok : {std::string("a"), std::string("4bf92f3577b34da6a3ce929d0e0e4736"),
                                std::string("!~{}[]<>\"'"), std::string(128, 'x')}) {
    EXPECT_TRUE(IsValidRequestId(ok)) << ok;
  }
  // The NUL case gives its length of 5 explicitly; without it the string would stop at the NUL and
  // become the valid id "nul". A line break has to be refused because the id is echoed in a header
  // line.
  for (const std::string& bad :
       {std::string(), std::string(129, 'x'), std::string("has space"), std::string("tab\there"),
        std::string("line\r\nbreak"), std::string("caf\xc3\xa9"), std::string("nul\0x", 5),
        std::string("del\x7f")}) {
    EXPECT_FALSE(IsValidRequestId(bad)) << bad;
  }
}

TEST(NewRequestId, ThirtyTwoHexDigitsNeverRepeated) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = NewRequestId();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // insert() reports false in `second` when the value was already in the set, so a repeat fails
    // at once.
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

TEST(RequestId, KeepsAValidIdAndReplacesAnyOther) {
  const std::string too_long(129, 'a');
  struct Case {
    const char* why;
    server::testing::HeaderLines headers;
    std::string kept;  // empty: a new one is made
  } cases[] = {
      {"none sent", {}, ""},
      {"valid", {{"X-Request-Id", "req-1f2e"}}, "req-1f2e"},
      {"name in any case", {{"x-request-id", "req-1f2e"}}, "req-1f2e"},
      {"first of two", {{"X-Request-Id", "one"}, {"X-Request-Id", "two"}}, "one"},
      {"empty", {{"X-Request-Id", ""}}, ""},
      {"blank inside", {{"X-Request-Id", "a b"}}, ""},
      {"too long", {{"X-Request-Id", too_long}}, ""},
      {"non-ASCII", {{"X-Request-Id", "r\xc3\xa9q"}}, ""},
  };
  for (const Case& c : cases) {
    std::string seen_by_handler;
    size_t lines_seen = 0;
    const server::Handler handler =
        RequestId()([&](server::ResponseWriter&, server::Request& r) -> asio::awaitable<void> {
          seen_by_handler = r.headers.Get("X-Request-Id");
          // Must come out as 1 even when two lines were sent: the step replaces the header and
          // does not add to it.
          lines_seen = r.headers.Values("X-Request-Id").size();
          co_return;
        });
    server::Request r = server::testing::MakeRequest("GET", "/dicomWeb/studies", c.headers);
    server::testing::Served served = server::testing::Serve(handler, r);
    const std::string echoed(served.reply.header().Get("X-Request-Id"));
    // A generated id cannot be predicted, so only its form is checked here. That the handler and
    // the reply share it is checked below for both branches.
    if (c.kept.empty()) {
      EXPECT_TRUE(IsValidRequestId(echoed) && echoed.size() == 32) << c.why << ": " << echoed;
    } else {
      EXPECT_EQ(echoed, c.kept) << c.why;
    }
    EXPECT_EQ(seen_by_handler, echoed) << c.why;
    EXPECT_EQ(lines_seen, 1u) << c.why;
  }
}

}  // namespace
}  // namespace relay::api::middleware
