/*
 * Covers how a Google client is built from a credentials file, and the errors it gives at start-up
 * and when a token is requested. Malformed documents must be refused while building, with an exact
 * message and no request sent; well-formed ones must build without contacting a service, even if
 * they cannot yield a token later. The last test gathers messages from both stages and searches
 * them for planted secrets. Harness objects supply a separate directory, clock and transport, so
 * cases share no state except the process environment, which one test sets and clears around
 * building a client.
 */
#include "auth/google_client.h"

#include <gtest/gtest.h>

#include "auth_test_util.h"
#include "metadata_client_test.h"
#include "support/jwt_verify.h"

namespace relay::auth::test {
namespace {

// Starts the message when the file was read but its content refused. A file that cannot be read
// gets the "failed to read credentials file" prefix.
constexpr const char* kInit = "failed to initialize Google client: ";

TEST(NewGoogleClient, ReportsAFileThatCannotBeRead) {
  Harness h;
  std::string missing = h.dir.Path("absent.json");
  auto client = NewGoogleClient(missing, h.transport);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().message(),
            "failed to read credentials file: open " + missing + ": no such file or directory");

  // A directory can be opened but not read, so the message says "read" where the missing file
  // above gives "open".
  std::string dir = h.dir.Path("");
  auto from_dir = NewGoogleClient(dir, h.transport);
  ASSERT_FALSE(from_dir.ok());
  EXPECT_EQ(from_dir.error().message(),
            "failed to read credentials file: read " + dir + ": is a directory");
}

// The document is raw text and not a json value, because some rows hold text that is not valid
// JSON.
struct StartupCase {
  const char* name;
  std::string document;
  std::string error;  // after "failed to initialize Google client: "
};

// Keeps gtest's output to the case name in place of a byte dump of the struct.
void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.name; }

class StartupFailure : public ::testing::TestWithParam<StartupCase> {};

TEST_P(StartupFailure, GivesTheExactCause) {
  Harness h;
  std::string path = h.dir.Write("credentials.json", GetParam().document);
  auto client = NewGoogleClient(path, h.transport);
  ASSERT_FALSE(client.ok());
  // The prefix appears once even if the fault lies in a nested document: ImpersonatedSourceFails
  // reports the inner "robot" type just as a top-level one would be.
  EXPECT_EQ(client.error().message(), kInit + GetParam().error);
  // A refused document must not have caused any traffic before it was refused.
  EXPECT_EQ(h.transport.request_count(), 0u);
}

// Wraps an authorized_user document in the given number of impersonated ones, working from the
// inside out. Nested(1) is one wrapper around the user, and Nested(20) holds 21 documents. Each
// wrapper has both members its type requires, so depth is the only thing left to refuse.
std::string Nested(int depth) {
  json inner = {{"type", "authorized_user"}};
  for (int i = 0; i < depth; ++i) {
    // The braced list copies the old value before the assignment replaces it, so a document never
    // contains itself.
    inner = {{"type", "impersonated_service_account"},
             {"service_account_impersonation_url", "https://iam.example/x:generateAccessToken"},
             {"source_credentials", inner}};
  }
  return inner.dump();
}

// Some rows fix the order of checks. UnusedMemberWrongType fails on the type of project_id,
// although the row has no key either. In WebWithoutRedirectsDecides a "web" object without
// redirect_uris settles the matter: "installed" is not consulted although it has them, and the
// missing type is reported. UnknownTypeQuoted expects the control character as \x01 and the é
// unchanged. NotJson fails at column 4, one past the three characters of "tru".
// ExecutableWithoutCommand treats a command of one space as missing.
INSTANTIATE_TEST_SUITE_P(
    Table, StartupFailure,
    ::testing::Values(
        StartupCase{"NotAnObject", "[1, 2]", "json: the document must be an object, but is array"},
        StartupCase{"NotJson", "tru",
                    "[json.exception.parse_error.101] parse error at line 1, column 4: syntax "
                    "error while parsing value - invalid literal"},
        StartupCase{"Empty", "",
                    "[json.exception.parse_error.101] parse error at line 1, column 1: syntax "
                    "error while parsing value - unexpected end of input; expected '[', '{', or a "
                    "literal"},
        StartupCase{"EmptyObject", "{}", "missing 'type' field in credentials"},
        StartupCase{"EmptyType", R"({"type": ""})", "missing 'type' field in credentials"},
        StartupCase{"UnknownType", R"({"type": "user"})", "unknown credential type: \"user\""},
        StartupCase{"UnknownTypeQuoted", R"({"type": "a\"b\n\u0001é"})",
                    "unknown credential type: \"a\\\"b\\n\\x01é\""},
        StartupCase{"TypeNotText", R"({"type": 5})",
                    "json: member \"type\" must be string, but is number"},
        StartupCase{"KeyNotText", R"({"type": "service_account", "private_key": true})",
                    "json: member \"private_key\" must be string, but is boolean"},
        StartupCase{"UnusedMemberWrongType", R"({"type": "service_account", "project_id": 7})",
                    "json: member \"project_id\" must be string, but is number"},
        StartupCase{"DelegatesNotStrings",
                    R"({"type": "impersonated_service_account", "delegates": [1]})",
                    "json: member \"delegates\" must be array of strings, but is array"},
        StartupCase{"RedirectUrisWrongType", R"({"web": {"redirect_uris": "x"}})",
                    "json: member \"web.redirect_uris\" must be array, but is string"},
        StartupCase{"WebWithoutRedirectsDecides",
                    R"({"web": {"client_id": "a"}, "installed": {"redirect_uris": ["http://l"]}})",
                    "missing 'type' field in credentials"},
        StartupCase{
            "ImpersonatedWithoutUrl",
            R"({"type": "impersonated_service_account", "source_credentials": {"type": "authorized_user"}})",
            "missing 'source_credentials' field or 'service_account_impersonation_url' in "
            "credentials"},
        StartupCase{
            "ImpersonatedWithoutSource",
            R"({"type": "impersonated_service_account", "service_account_impersonation_url": "https://x"})",
            "missing 'source_credentials' field or 'service_account_impersonation_url' in "
            "credentials"},
        StartupCase{
            "ImpersonatedSourceFails",
            R"({"type": "impersonated_service_account", "service_account_impersonation_url": "https://x",
                        "source_credentials": {"type": "robot"}})",
            "unknown credential type: \"robot\""},
        StartupCase{"NestedTooDeeply", Nested(20), "'source_credentials' are nested too deeply"},
        StartupCase{
            "ExternalAuthorizedUserIncomplete",
            R"({"type": "external_account_authorized_user", "client_id": "a", "client_secret": "b",
                        "refresh_token": "c"})",
            "external_account_authorized_user credentials need 'client_id', "
            "'client_secret', 'refresh_token' and 'token_url'"},
        StartupCase{"WorkforceProjectOnWorkloadPool",
                    R"({"type": "external_account",
                        "audience": "//iam.googleapis.com/projects/1/locations/global/workloadIdentityPools/p/providers/q",
                        "workforce_pool_user_project": "proj", "credential_source": {"file": "/t"}})",
                    "workforce_pool_user_project should not be set for non-workforce pool "
                    "credentials"},
        StartupCase{"ExternalWithoutSource",
                    R"({"type": "external_account", "audience": "a", "subject_token_type": "t"})",
                    "missing 'credential_source' in external account credentials"},
        StartupCase{"ExternalWithEmptySource",
                    R"({"type": "external_account", "credential_source": {}})",
                    "missing credential source: 'credential_source' needs one of 'file', 'url', "
                    "'executable' or 'environment_id'"},
        StartupCase{
            "ExternalJsonFormatWithoutField",
            R"({"type": "external_account", "credential_source": {"file": "/t", "format": {"type": "json"}}})",
            "credential_source format \"json\" needs 'subject_token_field_name'"},
        StartupCase{
            "ExternalUnknownEnvironment",
            R"({"type": "external_account", "credential_source": {"environment_id": "azure1"}})",
            "unsupported credential_source environment_id \"azure1\""},
        StartupCase{
            "ExecutableWithoutCommand",
            R"({"type": "external_account", "credential_source": {"executable": {"command": " "}}})",
            "missing 'command' in the executable credential source"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NewGoogleClient, AcceptsEveryKindWithoutContactingAnyService) {
  // Shows how little is checked while building. The service account's key is no key, yet the
  // document passes, so a bad key cannot surface before a token is requested. The workforce
  // audience makes workforce_pool_user_project acceptable, which the failure table refuses for a
  // workload pool. The last document has no "type" at all; redirect_uris under "installed" is
  // enough to recognise it.
  const std::vector<json> kinds = {
      {{"type", "service_account"}, {"private_key", "not a key at all"}},
      {{"type", "authorized_user"},
       {"client_id", "i"},
       {"client_secret", "s"},
       {"refresh_token", "r"}},
      {{"type", "external_account"},
       {"audience", "//iam.googleapis.com/locations/global/workforcePools/p/providers/q"},
       {"workforce_pool_user_project", "proj"},
       {"credential_source", {{"url", "https://idp.example/token"}}}},
      {{"type", "external_account_authorized_user"},
       {"client_id", "i"},
       {"client_secret", "s"},
       {"refresh_token", "r"},
       {"token_url", "https://t"}},
      {{"type", "impersonated_service_account"},
       {"service_account_impersonation_url", "https://iam.example/x:generateAccessToken"},
       {"source_credentials", {{"type", "service_account"}}},
       {"universe_domain", "googleapis.com"}},
      {{"installed", {{"client_id", "i"}, {"redirect_uris", {"http://localhost"}}}}},
  };
  for (const json& kind : kinds) {
    Harness h;
    auto client = h.Build(kind);
    // gtest evaluates the streamed text only if the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(client.ok()) << kind.dump() << ": " << client.error().message();
    EXPECT_EQ(h.transport.request_count(), 0u) << kind.dump();
  }
}

TEST(CredentialsSource, FileIsTodaysBehaviourAndAnUnknownSourceIsRefused) {
  Harness h;
  std::string path = h.dir.Write("c.json", json({{"type", "authorized_user"},
                                                 {"client_id", "i"},
                                                 {"client_secret", "s"},
                                                 {"refresh_token", "r"}})
                                               .dump());
  // Both names must lead to the file at the given path, which the kind read from it confirms.
  for (const char* source : {"", "file"}) {
    auto client = NewGoogleClientFor(source, path, h.transport, WithEnvironment({}));
    ASSERT_TRUE(client.ok()) << client.error().message();
    EXPECT_EQ((*client)->Describe().kind, "authorized_user");
  }
  // Naming the source must give the same text for an unreadable file as calling NewGoogleClient
  // directly.
  auto missing = NewGoogleClientFor("file", h.dir.Path("absent.json"), h.transport);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "failed to read credentials file: open " +
                                           h.dir.Path("absent.json") +
                                           ": no such file or directory");
  // The path is valid here, so the source name alone can be the reason for the refusal.
  auto unknown = NewGoogleClientFor("gce", path, h.transport);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(),
            "unknown credentials source \"gce\" (allowed: file, metadata, default)");
  // One harness serves all the attempts above, so this count covers each of them.
  EXPECT_EQ(h.transport.request_count(), 0u);
}

TEST(GoogleClient, DescribesEachKindOfFile) {
  struct Case {
    json document;
    std::string kind;
    std::string account;
  } cases[] = {
      {{{"type", "service_account"},
        {"client_email", "relay@p.iam.gserviceaccount.com"},
        {"private_key", "k"}},
       "service_account",
       "relay@p.iam.gserviceaccount.com"},
      {{{"type", "authorized_user"}, {"client_id", "i"}, {"refresh_token", "r"}},
       "authorized_user",
       ""},
      {{{"type", "impersonated_service_account"},
        {"service_account_impersonation_url",
         "https://iamcredentials.googleapis.com/v1/projects/-/serviceAccounts/"
         "target@p.iam.gserviceaccount.com:generateAccessToken"},
        {"source_credentials", {{"type", "authorized_user"}}}},
       "impersonated_service_account",
       "target@p.iam.gserviceaccount.com"},
      {{{"type", "external_account"},
        {"audience",
         "//iam.googleapis.com/projects/1/locations/global/workloadIdentityPools/p/"
         "providers/q"},
        {"subject_token_type", "urn:ietf:params:oauth:token-type:jwt"},
        {"credential_source", {{"file", "/var/run/token"}}}},
       "external_account",
       ""},
      {{{"type", "external_account"},
        {"audience",
         "//iam.googleapis.com/projects/1/locations/global/workloadIdentityPools/p/"
         "providers/q"},
        {"subject_token_type", "urn:ietf:params:oauth:token-type:jwt"},
        {"credential_source", {{"file", "/var/run/token"}}},
        {"service_account_impersonation_url",
         "https://iamcredentials.googleapis.com/v1/projects/-/serviceAccounts/"
         "fed@p.iam.gserviceaccount.com:generateAccessToken"}},
       "external_account",
       "fed@p.iam.gserviceaccount.com"},
      {{{"installed", {{"client_id", "i"}, {"redirect_uris", {"http://localhost"}}}}},
       "oauth_client",
       ""},
  };
  for (const Case& c : cases) {
    Harness h;
    auto client = h.Client(c.document);
    ASSERT_NE(client, nullptr) << c.document.dump();
    EXPECT_EQ(client->Describe().kind, c.kind) << c.document.dump();
    EXPECT_EQ(client->Describe().account, c.account) << c.document.dump();
  }
}

TEST(GoogleClient, OAuthClientFileFailsEveryTokenRequestAndStaysUsable) {
  // Recognised before "type": the file below is an OAuth client file, not a service account.
  json file = {{"web",
                {{"client_id", "id.apps.example"},
                 {"client_secret", "oauth-client-secret-value"},
                 {"redirect_uris", {"https://app.example/callback"}}}},
               {"type", "service_account"}};
  Harness h;
  auto client = h.Client(file);
  ASSERT_NE(client, nullptr);
  // The second round shows that a failed request leaves the client able to answer again, with the
  // same text.
  for (int i = 0; i < 2; ++i) {
    auto token = h.Get(*client);
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().message(),
              "failed to get access token: the credentials file holds an OAuth client "
              "configuration, which needs an interactive user authorization that this service "
              "does not offer; use a service account key or another non-interactive credential");
    // Follows from the exact match above, but keeps the rule in force if the expected text is ever
    // changed.
    EXPECT_EQ(token.error().message().find("oauth-client-secret-value"), std::string::npos);
  }
  EXPECT_EQ(h.transport.request_count(), 0u);
}

TEST(GoogleClient, ExecutablesFollowTheEnvironmentWhenNotSetExplicitly) {
  // /bin/false prints nothing and exits with 1, so that status in the error shows that the command
  // really ran.
  json file = {{"type", "external_account"},
               {"audience", "aud"},
               {"subject_token_type", "urn:ietf:params:oauth:token-type:jwt"},
               {"credential_source", {{"executable", {{"command", "/bin/false"}}}}}};
  // The variable belongs to the whole process. It is set before the client is built and removed
  // before the token is requested, so the test passes only if the client takes the setting over
  // while it is built.
  for (const char* value : {"0", "1"}) {
    ::setenv("GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES", value, 1);
    Harness h;
    // nullopt leaves the choice open, so that the environment decides; the tests of the executable
    // source pass true here.
    auto client = h.Client(file, std::nullopt);
    ::unsetenv("GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES");
    // Checked only after the variable is removed: a failing ASSERT returns from the test at once
    // and would otherwise leave it set for later tests.
    ASSERT_NE(client, nullptr);
    auto token = h.Get(*client);
    ASSERT_FALSE(token.ok());
    // Turned into a std::string because == on two char pointers would compare addresses and not
    // text.
    if (std::string(value) == "1") {
      EXPECT_EQ(token.error().message(),
                "failed to get access token: executable credential source: the executable "
                "exited with status 1");
    } else {
      EXPECT_EQ(token.error().message(),
                "failed to get access token: executable credential source: executables need to "
                "be explicitly allowed (set GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES to '1') to "
                "run");
    }
  }
}

}  // namespace
}  // namespace relay::auth::test

namespace relay::auth::test {
namespace {

using relay::testing::Fail;
using relay::testing::Reply;

// Every secret below carries the marker "SECRET"; no error text may show any part of one.
TEST(GoogleClient, NoErrorTextShowsASecret) {
  // A real key, so that its fragments can be searched for as well. Its PEM header contains
  // "PRIVATE KEY", and its body begins with "MII", the Base64 form of the DER bytes 30 82 followed
  // by a small length byte.
  const std::string key = relay::testing::GenerateRsaKeyPair().private_pkcs8_pem;
  // Both halves of the test add to this list and the search runs once at the end, so a new case
  // gets all the checks without more code.
  std::vector<std::string> messages;

  // Start-up: a syntax error inside the key (a raw line break in the string) or the file.
  for (const std::string& document :
       {std::string(R"({"type":"service_account","private_key":")") + key + "SECRET\"}",
        std::string(
            R"({"type":"authorized_user","client_secret":"SECRET-1" "refresh_token":"SECRET-2"})"),
        std::string(
            R"({"type":"authorized_user","client_secret":"SECRET-1","refresh_token":SECRET})")}) {
    // The second document lacks a comma between two members and the third has an unquoted value,
    // so the parser stops next to a secret or on one. The JSON library's own message may quote the
    // text it read last, which must not get through.
    Harness h;
    auto client = NewGoogleClient(h.dir.Write("c.json", document), h.transport);
    ASSERT_FALSE(client.ok());
    messages.push_back(client.error().message());
  }

  // Run time: replies that are cut short, malformed or hold unreadable ID tokens.
  const json user = {{"type", "authorized_user"},
                     {"client_id", "id"},
                     {"client_secret", "SECRET-client"},
                     {"refresh_token", "SECRET-refresh"}};
  // This client signs a token request, so it needs a working key to get as far as the queued
  // reply.
  json account = {{"type", "service_account"}, {"client_email", "a@b"}, {"private_key", key}};
  // The source is the user document above, so a full run takes two replies: the user's token
  // first, then the target account's.
  json impersonated = {
      {"type", "impersonated_service_account"},
      {"service_account_impersonation_url", "https://iam.example/sa:generateAccessToken"},
      {"source_credentials", user}};
  // There is no expected text: a case only has to fail, and its message joins the list.
  struct Case {
    json credentials;
    std::vector<relay::testing::FakeReply> replies;
  };
  std::vector<Case> cases;
  // The body ends inside the token's string, so the parser fails while it is holding the secret.
  cases.push_back({user, {Reply(200, R"({"access_token":"ya29.SECRET)")}});
  // Valid JSON with an array where a number belongs: the failure comes after the token has been
  // parsed.
  cases.push_back({user, {Reply(200, R"({"access_token":"ya29.SECRET","expires_in":[1]})")}});
  cases.push_back({user, {Reply(200, R"(SECRET-access-token)")}});
  // No reply content exists here. The secrets at risk are those in the request, the client secret
  // and the refresh token.
  cases.push_back({user, {Fail(upstream::Stage::kExchange, "connection reset")}});
  cases.push_back({user, {Reply(400, R"({"error":"invalid_grant"})")}});
  // Three parts joined by dots have the shape of a JWT but hold no JSON claims; the next case
  // lacks the dots too. An unreadable id_token fails the request although an access token stands
  // beside it.
  cases.push_back(
      {account, {Reply(200, R"({"access_token":"SECRET","id_token":"SECRET.SECRET.SECRET"})")}});
  cases.push_back({account, {Reply(200, R"({"access_token":"SECRET","id_token":"SECRET"})")}});
  // The first step succeeds. The second reply has a token but a time that cannot be parsed, and
  // the bad value is itself the marker, so quoting it would be caught.
  cases.push_back({impersonated,
                   {Reply(200, R"({"access_token":"SECRET-source"})"),
                    Reply(200, R"({"accessToken":"SECRET-target","expireTime":"SECRET"})")}});
  cases.push_back({impersonated,
                   {Reply(200, R"({"access_token":"SECRET-source"})"),
                    Reply(200, R"({"accessToken":"SECRET-target)")}});
  // The second request fails while its body is being read. The source token has been obtained by
  // then, so it is one more secret the message could show.
  cases.push_back({impersonated,
                   {Reply(200, R"({"access_token":"SECRET-source"})"),
                    Fail(upstream::Stage::kBody, "unexpected EOF")}});
  // Taken by non-const reference because the replies are moved into the transport.
  for (auto& c : cases) {
    Harness h;
    auto client = h.Client(c.credentials);
    ASSERT_NE(client, nullptr);
    for (auto& r : c.replies) h.transport.Push(std::move(r));
    auto token = h.Get(*client);
    // A case that succeeded would have no message to search, so success counts as a failure of the
    // test.
    ASSERT_FALSE(token.ok());
    messages.push_back(token.error().message());
  }

  for (const std::string& message : messages) {
    // Planted values such as "SECRET-1", "SECRET-refresh" and "ya29.SECRET" all contain the
    // marker, so one search covers them. The two checks after it look for the generated key, which
    // has no marker.
    EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
    EXPECT_EQ(message.find("MII"), std::string::npos) << message;
    EXPECT_EQ(message.find("PRIVATE KEY"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace relay::auth::test
