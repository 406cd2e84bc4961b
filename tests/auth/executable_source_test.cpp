/*
 * Drives the executable credential source through a whole token request. Tests write shell scripts
 * into the harness's temporary directory, name them in an external_account document and ask the
 * resulting client for a token. What a script prints shows up as the subject_token of the first
 * recorded request, while a failure shows up in the exact error text. Replies for the token
 * services are queued on the fake transport before the token is asked for, and are used up in that
 * order.
 */
#include "auth/executable_source.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <thread>

#include "auth_test_util.h"

namespace relay::auth::test {
namespace {

using relay::testing::Reply;

constexpr const char* kAudience =
    "//iam.googleapis.com/projects/1/locations/global/workloadIdentityPools/p/providers/exec";
constexpr const char* kJwtType = "urn:ietf:params:oauth:token-type:jwt";

// Holds the members that stay the same across tests; a test that needs impersonation adds that
// member to the returned document.
json External(json executable) {
  return {{"type", "external_account"},
          {"audience", kAudience},
          {"subject_token_type", kJwtType},
          {"token_url", "https://sts.googleapis.com/v1/token"},
          {"credential_source", {{"executable", std::move(executable)}}}};
}

// True once `pid` has ended: no such process, or a zombie left for its new parent to collect.
bool AwaitDeath(pid_t pid) {
  // Up to 5000 rounds with a pause of at least 1 ms, so a living process is given about five
  // seconds before the answer is false.
  for (int i = 0; i < 5000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // A process that is gone has no stat file, so the stream never opens and getline fails.
    if (!std::getline(stat, line)) return true;
    // The state letter follows the command name, which stands in parentheses and may itself
    // contain ")" or spaces. Searching from the right finds the true end: in "42 (a) b) Z 1" the
    // last ")" is at index 8 and the state at index 10.
    size_t paren = line.rfind(')');
    if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z')
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The "#!" must be the first two bytes of the file, or the kernel cannot pick the interpreter when
// the script is executed directly.
std::string Script(const std::string& body) { return "#!/bin/sh\n" + body + "\n"; }

TEST(ExecutableSource, RunsTheCommandWithItsEnvironmentAndExchangesItsToken) {
  Harness h;
  // Each check leaves with its own status, 3 to 7, so the "exited with status" error tells which
  // argument or variable was wrong.
  std::string script = h.dir.Write("supplier.sh",
                                   Script(R"(
[ "$1" = "--flag" ] || exit 3
[ "$GOOGLE_EXTERNAL_ACCOUNT_AUDIENCE" = ")" +
                                          std::string(kAudience) + R"(" ] || exit 4
[ "$GOOGLE_EXTERNAL_ACCOUNT_TOKEN_TYPE" = "urn:ietf:params:oauth:token-type:jwt" ] || exit 5
[ "$GOOGLE_EXTERNAL_ACCOUNT_INTERACTIVE" = "0" ] || exit 6
[ "$GOOGLE_EXTERNAL_ACCOUNT_IMPERSONATED_EMAIL" = "sa@p.iam.gserviceaccount.com" ] || exit 7
cat <<EOF
{"version": 1, "success": true, "token_type": "urn:ietf:params:oauth:token-type:jwt",
 "id_token": "exec-subject", "expiration_time": 4000000000}
EOF)"),
                                   /*executable=*/true);
  // The two spaces matter: if each one split the command, $1 would be an empty argument and the
  // script would exit with 3.
  json file = External({{"command", script + "  --flag"}});
  // The document carries the email only inside this URL, between the last "/" and
  // ":generateAccessToken". The script's last check therefore also covers taking it out.
  file["service_account_impersonation_url"] =
      "https://iamcredentials.googleapis.com/v1/projects/-/serviceAccounts/"
      "sa@p.iam.gserviceaccount.com:generateAccessToken";
  auto client = h.Client(file, /*allow_executables=*/true);
  ASSERT_NE(client, nullptr);
  // The first reply answers the token exchange, the second the impersonation call, whose token is
  // the one the caller gets.
  h.transport.Push(Reply(200, R"({"access_token":"sts","expires_in":3600})"));
  h.transport.Push(Reply(200, R"({"accessToken":"sa","expireTime":"2023-11-14T23:13:20Z"})"));

  auto token = h.Get(*client);
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_EQ(token.value(), "sa");
  auto requests = h.transport.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(DecodeForm(requests[0].body)["subject_token"], "exec-subject");
}

TEST(ExecutableSource, UsesAStillValidOutputFileInsteadOfRunning) {
  Harness h;
  std::string output = h.dir.Path("cached.json");
  // Running the command would fail; the output file must be used instead.
  std::string script = h.dir.Write("fail.sh", Script("exit 9"), true);
  // The output file does not exist yet at this point. It is written after the client is built, so
  // the test also needs the file to be looked up at the request and not at construction.
  auto client = h.Client(External({{"command", script}, {"output_file", output}}), true);
  ASSERT_NE(client, nullptr);

  // With the saml2 token type the subject token is taken from "saml_response" in place of
  // "id_token".
  h.dir.Write("cached.json",
              R"({"version":1,"success":true,"token_type":"urn:ietf:params:oauth:token-type:saml2",
    "saml_response":"cached-saml","expiration_time":4000000000})");
  h.transport.Push(Reply(200, R"({"access_token":"a","expires_in":60})"));
  ASSERT_TRUE(h.Get(*client).ok());
  EXPECT_EQ(DecodeForm(h.transport.requests().at(0).body)["subject_token"], "cached-saml");

  // An expired response in the file sends the request to the command.
  h.dir.Write(
      "cached.json",
      R"({"version":1,"success":true,"token_type":"urn:ietf:params:oauth:token-type:id_token",
    "id_token":"old","expiration_time":1})");
  // The first access token lives 60 seconds. Moving the clock by that much makes the client look
  // for a new subject token; otherwise the cached token could answer.
  h.clock.Advance(std::chrono::seconds(60));
  auto token = h.Get(*client);
  ASSERT_FALSE(token.ok());
  // Status 9 is set by the script alone, so this text proves that the command ran.
  EXPECT_EQ(token.error().message(),
            "failed to get access token: executable credential source: the executable exited "
            "with status 9");
}

// One row of the failure table. "$CMD" in the error stands for the command's path, which is not
// known until the test has its own temporary directory.
struct RunCase {
  const char* name;
  std::string script;  // body of the shell script; empty: a command that does not exist
  json extra;          // more members of the executable object
  std::string error;   // after "failed to get access token: executable credential source: "
};
// gtest finds this by argument-dependent lookup and prints the case name where it would otherwise
// dump the struct's bytes.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class ExecutableFailure : public ::testing::TestWithParam<RunCase> {};

TEST_P(ExecutableFailure, IsReported) {
  Harness h;
  const RunCase& c = GetParam();
  std::string command = c.script.empty() ? h.dir.Path("missing-command")
                                         : h.dir.Write("run.sh", Script(c.script), true);
  json executable = {{"command", command}};
  // Set after "command", so a row that used the same key would replace the path.
  for (const auto& [k, v] : c.extra.items()) executable[k] = v;
  auto client = h.Client(External(executable), true);
  ASSERT_NE(client, nullptr);
  auto token = h.Get(*client);
  ASSERT_FALSE(token.ok());
  std::string error = c.error;
  // Replaces the first "$CMD" only, so a row can use it once.
  if (auto at = error.find("$CMD"); at != std::string::npos) error.replace(at, 4, command);
  EXPECT_EQ(token.error().message(),
            "failed to get access token: executable credential source: " + error);
  // Without a usable subject token there is nothing to exchange, so no request may go out.
  EXPECT_EQ(h.transport.request_count(), 0u);
}

// ExitStatus prints valid JSON and still fails on its status, so the status is judged ahead of the
// output. Garbage expects the parser's message to end at "invalid literal", without the excerpt of
// the input that the JSON library normally adds. Expired uses second 5 after the epoch. TooSlow
// sleeps 20 seconds against a limit of 200 ms, so the time-out and not the script ends the run.
INSTANTIATE_TEST_SUITE_P(
    Table, ExecutableFailure,
    ::testing::Values(
        RunCase{
            "Unsuccessful",
            R"(echo '{"version":1,"success":false,"code":"401","message":"Caller not authorized."}')",
            json::object(), "the executable failed with code \"401\": \"Caller not authorized.\""},
        RunCase{"ExitStatus", "echo '{}'; exit 2", json::object(),
                "the executable exited with status 2"},
        RunCase{"Garbage", "echo secret-ish-output", json::object(),
                "invalid executable response: [json.exception.parse_error.101] parse error at line "
                "1, column 1: syntax error while parsing value - invalid literal"},
        RunCase{
            "Expired",
            R"(echo '{"version":1,"success":true,"token_type":"urn:ietf:params:oauth:token-type:jwt","id_token":"x","expiration_time":5}')",
            json::object(), "the executable's token has expired"},
        RunCase{
            "NewerVersion",
            R"(echo '{"version":2,"success":true,"token_type":"urn:ietf:params:oauth:token-type:jwt","id_token":"x"}')",
            json::object(), "invalid executable response: unsupported version 2"},
        RunCase{
            "NoExpiryWithOutputFile",
            R"(echo '{"version":1,"success":true,"token_type":"urn:ietf:params:oauth:token-type:jwt","id_token":"x"}')",
            json{{"output_file", "/nonexistent/out.json"}},
            "invalid executable response: missing \"expiration_time\", needed with an output "
            "file"},
        RunCase{"TooSlow", "sleep 20", json{{"timeout_millis", 200}}, "$CMD timed out after 200ms"},
        RunCase{"Missing", "", json::object(), "failed to run $CMD: no such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExecutableSource, TheRequestBoundStopsTheCommandAndItsChildren) {
  // This bound covers the whole token request. The executable object sets no timeout of its own,
  // so the expected error is the request's and not the "timed out after" text of the table.
  Harness h(std::chrono::milliseconds(200));
  // The script stores the id of its background child ($!) here; "wait" then keeps the shell alive,
  // so that both processes are running when the bound is hit.
  std::string pid_file = h.dir.Path("pid");
  // The shell starts a child of its own; both must go when the bound is hit.
  std::string script =
      h.dir.Write("slow.sh", Script("sleep 30 &\necho $! > " + pid_file + "\nwait"), true);
  auto client = h.Client(External({{"command", script}}), true);
  ASSERT_NE(client, nullptr);
  auto token = h.Get(*client);
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().message(),
            "failed to get access token: token request did not finish within 200ms");

  // Let the abandoned request wind down, then the grandchild must be gone.
  h.io.restart();
  // A stopped context would return from run_for at once, which is why restart() comes first. The
  // call ends before the five seconds are up if no work is left.
  h.io.run_for(std::chrono::seconds(5));
  std::ifstream in(pid_file);
  pid_t pid = 0;
  // Fails if the script was stopped before it wrote the id; the check on the grandchild would then
  // mean nothing.
  ASSERT_TRUE(in >> pid);
  EXPECT_TRUE(AwaitDeath(pid));
}

}  // namespace
}  // namespace relay::auth::test
