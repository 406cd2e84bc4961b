/*
 * Pins down what callers see of a token request: the error text for failed replies, the time
 * bound, and the expiry read from a good reply. The failure table and the hang test drive a client
 * through the Harness's fake transport, while the last test calls ParseOAuthReply directly with a
 * fixed time. The table spells out whole messages, so a change of wording in the code, the
 * transport or the JSON library shows up here.
 */
#include "auth/token_request.h"

#include <gtest/gtest.h>

#include "auth_test_util.h"

namespace relay::auth::test {
namespace {

using relay::testing::Fail;
using relay::testing::Never;
using relay::testing::Reply;

json AuthorizedUser() {
  return {{"type", "authorized_user"},
          {"client_id", "id.apps.example"},
          {"client_secret", "s3cr3t-client"},
          {"refresh_token", "1//refresh-s3cr3t"}};
}

// One failing reply and the message it must lead to. The name also becomes part of the test's
// name, so it must be unique and free of spaces and punctuation.
struct FailureCase {
  const char* name;
  relay::testing::FakeReply reply;
  std::string error;  // the whole message, or its beginning when `prefix_only`
  bool prefix_only = false;
};
// GoogleTest finds this by argument-dependent lookup and prints the name instead of dumping the
// bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class TokenServiceFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(TokenServiceFailure, IsReportedWithItsCause) {
  Harness h;
  auto client = h.Client(AuthorizedUser());
  ASSERT_NE(client, nullptr);
  relay::testing::FakeReply reply = GetParam().reply;
  h.transport.Push(std::move(reply));
  auto token = h.Get(*client);
  ASSERT_FALSE(token.ok());
  const std::string& message = token.error().message();
  if (GetParam().prefix_only) {
    // A message shorter than the prefix fails as well, since substr then returns all of it.
    EXPECT_EQ(message.substr(0, GetParam().error.size()), GetParam().error) << message;
  } else {
    EXPECT_EQ(message, GetParam().error);
  }
  // nlohmann::json ends its syntax errors with a "last read" part that quotes the input. In a
  // reply with status 200 that could be a piece of a token, so the part must not reach the
  // message.
  EXPECT_EQ(message.find("last read"), std::string::npos) << message;
}

const std::string kPrefix = "failed to get access token: oauth2: cannot fetch token: ";
const std::string kUrl = "\"https://oauth2.googleapis.com/token\"";

// Rows with an error status expect the status line and the body; rows with 200 expect the reason
// the reply was unusable. The bound is 1 << 20 = 1048576 bytes: a 200 reply one byte longer is an
// error, whereas the 400 reply of 1 + 1048575 + 524288 bytes is cut after its last 'e', and the
// 503 of exactly 1048576 bytes is kept whole. A missing, empty or null token gives the same
// message.
INSTANTIATE_TEST_SUITE_P(
    Table, TokenServiceFailure,
    ::testing::Values(
        FailureCase{"Unavailable", Reply(503, "backend\nunavailable"),
                    kPrefix + "503 Service Unavailable\nResponse: backend\nunavailable"},
        FailureCase{"Rejected",
                    Reply(400, R"({"error":"invalid_grant","error_description":"Bad Request"})"),
                    kPrefix + "400 Bad Request\nResponse: "
                              R"({"error":"invalid_grant","error_description":"Bad Request"})"},
        FailureCase{"Garbage", Reply(200, "<html>ok</html>"),
                    "failed to get access token: oauth2: cannot fetch token: cannot parse token "
                    "response: [json.exception.parse_error.101] parse error at line 1, column 1: "
                    "syntax error while parsing value - invalid literal"},
        FailureCase{"NotAnObject", Reply(200, "[]"),
                    "failed to get access token: oauth2: cannot fetch token: cannot parse token "
                    "response: json: the document must be an object, but is array"},
        FailureCase{"TokenNotText", Reply(200, R"({"access_token": 12})"),
                    "failed to get access token: oauth2: cannot fetch token: cannot parse token "
                    "response: json: member \"access_token\" must be string, but is number"},
        FailureCase{"ExpiryNotNumber", Reply(200, R"({"access_token": "t", "expires_in": "soon"})"),
                    "failed to get access token: oauth2: cannot fetch token: cannot parse token "
                    "response: \"expires_in\" is not a number"},
        FailureCase{
            "TransportError",
            Fail(upstream::Stage::kExchange, "dial tcp 127.0.0.1:443: connect: connection refused"),
            kPrefix + "Post " + kUrl + ": dial tcp 127.0.0.1:443: connect: connection refused"},
        // The transport's own words for the bound, "the limit of" included.
        FailureCase{
            "ReplyTooLarge", Reply(200, std::string((1 << 20) + 1, ' ')),
            kPrefix + "Post " + kUrl + ": response body exceeds the limit of 1048576 bytes"},
        FailureCase{"TokenMissing", Reply(200, R"({"token_type":"Bearer","expires_in":3600})"),
                    "failed to get access token: oauth2: server response missing access_token"},
        FailureCase{"TokenEmpty", Reply(200, R"({"access_token":"","expires_in":3600})"),
                    "failed to get access token: oauth2: server response missing access_token"},
        FailureCase{"TokenNull", Reply(200, R"({"access_token":null})"),
                    "failed to get access token: oauth2: server response missing access_token"},
        // An error reply larger than the bound keeps its status and the bound's worth of body.
        FailureCase{"LargeErrorReply",
                    Reply(400, "{" + std::string((1 << 20) - 1, 'e') + std::string(1 << 19, 'x')),
                    kPrefix + "400 Bad Request\nResponse: {" + std::string((1 << 20) - 1, 'e')},
        FailureCase{"ErrorReplyAtTheBound", Reply(503, std::string(1 << 20, 'u')),
                    kPrefix + "503 Service Unavailable\nResponse: " + std::string(1 << 20, 'u')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TokenRequest, AHangingTokenServiceHitsTheBoundAndTheNextCallStartsAfresh) {
  // The second pass uses a transport that does not react to cancellation: the bound must still end
  // the call, so it cannot depend on the transport's help.
  for (bool transport_ignores_cancel : {false, true}) {
    Harness h(std::chrono::milliseconds(50));
    auto client = h.Client(AuthorizedUser());
    ASSERT_NE(client, nullptr);
    h.transport.Push(Never(transport_ignores_cancel));
    h.transport.Push(Reply(200, R"({"access_token":"after","expires_in":3600})"));

    auto token = h.Get(*client);
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().message(),
              "failed to get access token: token request did not finish within 50ms");
    EXPECT_EQ(token.error().code(), Error::Code::kTimeout);
    // The transport is given the same 50 ms as its own timeout, besides the bound that the caller
    // sees.
    EXPECT_EQ(h.transport.requests()[0].timeout, std::chrono::milliseconds(50));

    // This call must not wait on the abandoned request; it makes its own and takes the second
    // reply.
    EXPECT_EQ(h.Get(*client).value(), "after");
    EXPECT_EQ(h.transport.request_count(), 2u);
    // A transport that honours cancellation has been told to let go of the abandoned call.
    EXPECT_EQ(h.transport.in_flight(), transport_ignores_cancel ? 1 : 0);
  }
}

// An expires_in above zero is added to `now`: 1,000,000 + 60 = 1,000,060, whether sent as a number
// or as text. Zero, negative or absent gives no expiry, not a token already expired. With
// use_id_token the exp of the ID token wins even beside an expires_in, giving 2,000,000; without
// the flag it is ignored.
TEST(ParseOAuthReply, TakesTheExpiryFromExpiresInOrTheIdToken) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000));
  // {"exp": 2000000}
  const std::string id_token = "e30." + std::string("eyJleHAiOjIwMDAwMDB9") + ".c2ln";
  struct Case {
    std::string body;
    bool use_id_token;
    std::optional<int64_t> expiry;  // seconds; nullopt: none
  };
  const Case cases[] = {
      {R"({"access_token":"a","expires_in":60})", false, 1'000'060},
      {R"({"access_token":"a","expires_in":"60"})", false, 1'000'060},
      {R"({"access_token":"a","expires_in":0})", false, std::nullopt},
      {R"({"access_token":"a","expires_in":-5})", false, std::nullopt},
      {R"({"access_token":"a"})", false, std::nullopt},
      {R"({"access_token":"a","expires_in":60,"id_token":")" + id_token + R"("})", true, 2'000'000},
      {R"({"access_token":"a","id_token":")" + id_token + R"("})", true, 2'000'000},
      {R"({"access_token":"a","expires_in":60,"id_token":")" + id_token + R"("})", false,
       1'000'060},
  };
  for (const Case& c : cases) {
    auto token = ParseOAuthReply(c.body, now, c.use_id_token, "p");
    ASSERT_TRUE(token.ok()) << c.body << ": " << token.error().message();
    ASSERT_EQ(token->expiry.has_value(), c.expiry.has_value()) << c.body;
    if (c.expiry) {
      EXPECT_EQ(*token->expiry,
                std::chrono::system_clock::time_point(std::chrono::seconds(*c.expiry)))
          << c.body;
    }
  }
}

}  // namespace
}  // namespace relay::auth::test
