// The command line of the real binary: --version, --help, refused arguments, and --check
// against a store stand-in and a token service stand-in on loopback.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "support/closed_port.h"
#include "support/metadata_stand_in.h"
#include "support/relay_process.h"
#include "support/store_stand_ins.h"
#include "support/test_ca.h"
#include "support/tls_server.h"

namespace relay::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kToken[] = "ya29.check-token-5e2a";
constexpr char kUsage[] = "usage: dicomweb-relay [--check | --help | --version]";

// getline drops the newline that ends each line, so two lines of output give two entries, not
// three, and back() is the last line printed. Blank lines in between are kept as empty strings.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A configuration file that would start the service: options must act before it is read.
const std::string kServingConfig =
    "server:\n  port: 1\ngoogle:\n  credentials_path: /nonexistent/credentials.json\n";

TEST(CommandLine, VersionPrintsNameAndVersion) {
  Relay relay = Relay::Start(
      {.config_yaml = kServingConfig, .wait_until_listening = false, .args = {"--version"}});
  ASSERT_EQ(relay.process().Wait(15s), 0);
  EXPECT_EQ(relay.Stdout(), std::string("dicomweb-relay ") + RELAY_VERSION + "\n");
  EXPECT_EQ(relay.Stderr(), "");
}

TEST(CommandLine, HelpNamesTheOptionsAndWhereTheConfigurationIs) {
  Relay relay = Relay::Start(
      {.config_yaml = kServingConfig, .wait_until_listening = false, .args = {"--help"}});
  ASSERT_EQ(relay.process().Wait(15s), 0);
  const std::string out = relay.Stdout();
  // rfind with position 0 tries only the very start, so this means "begins with".
  EXPECT_EQ(out.rfind(std::string("dicomweb-relay ") + RELAY_VERSION + "\n", 0), 0u) << out;
  for (const char* part : {kUsage, "--check", "-h, --help", "--version", "./config/",
                           "working directory", "GOOGLE_CREDENTIALS_PATH", "/dicomWeb"}) {
    EXPECT_NE(out.find(part), std::string::npos) << part;
  }
  EXPECT_TRUE(relay.Records().empty()) << out;
  EXPECT_EQ(relay.Stderr(), "");

  Relay short_form =
      Relay::Start({.config_yaml = kServingConfig, .wait_until_listening = false, .args = {"-h"}});
  ASSERT_EQ(short_form.process().Wait(15s), 0);
  EXPECT_EQ(short_form.Stdout(), out);
}

struct Refused {
  const char* name;
  std::vector<std::string> args;
  const char* cause;
};

class RefusedArguments : public ::testing::TestWithParam<Refused> {};

// Status 2 sets a refused command line apart from a failed check, which exits with 1. The usage
// goes to standard error alone, and the whole line is compared.
TEST_P(RefusedArguments, OneLineUsageOnStandardErrorAndStatusTwo) {
  const Refused& c = GetParam();
  Relay relay =
      Relay::Start({.config_yaml = kServingConfig, .wait_until_listening = false, .args = c.args});
  ASSERT_EQ(relay.process().Wait(15s), 2);
  EXPECT_EQ(relay.Stderr(), std::string("dicomweb-relay: ") + c.cause + "; " + kUsage + "\n");
  EXPECT_EQ(relay.Stdout(), "");
}

// An empty argument counts as an unknown option, and a real newline in an argument is printed as a
// backslash and an n, which keeps the message on one line. In the last row each option is valid
// alone; it is the pair that is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedArguments,
    ::testing::Values(Refused{"Unknown", {"--verbose"}, "unknown option \"--verbose\""},
                      Refused{"WithoutDashes", {"check"}, "unknown option \"check\""},
                      Refused{"Empty", {""}, "unknown option \"\""},
                      Refused{"ValueGlued", {"--check=1"}, "unknown option \"--check=1\""},
                      Refused{"ControlBytesQuoted", {"a\nb"}, "unknown option \"a\\nb\""},
                      Refused{"TwoKnownOptions", {"--check", "--version"}, "one option at most"}),
    [](const auto& info) { return std::string(info.param.name); });

// --check: what each step printed, by its name.
struct StepLine {
  std::string mark;  // "passed", "FAILED", "skipped"
  std::string detail;
};

// Reads lines of the form "[mark] step: detail" into a map by step name. In "[passed] store URL:
// x" the "] " is at 7 and the ": " at 18, so the name is the 18 - 7 - 2 = 9 characters from 9 on.
// Only the first ": " splits: a detail may contain more of them, a step name may not. Warning
// lines have the same shape and land in the map too, under keys that the test does not look up.
std::map<std::string, StepLine> Steps(const std::string& out) {
  std::map<std::string, StepLine> steps;
  for (const std::string& line : Lines(out)) {
    if (line.empty() || line[0] != '[') continue;
    const size_t close = line.find("] ");
    if (close == std::string::npos) continue;
    const size_t colon = line.find(": ", close);
    std::string step =
        line.substr(close + 2, colon == std::string::npos ? colon : colon - close - 2);
    steps[step] = {line.substr(1, close - 1),
                   colon == std::string::npos ? "" : line.substr(colon + 2)};
  }
  return steps;
}

// A step that can fail must stand before the steps skipped because of it: the test walks this list
// and expects the failure to be known when it meets a skipped step. The order of the printed lines
// is not compared.
const std::vector<std::string> kStepNames = {"configuration file", "HTTPS client", "store URL",
                                             "credentials",        "access token", "store reply"};

enum class StoreKind { kStandIn, kUnreachable };

struct CheckCase {
  const char* name;
  Reply token_reply;
  Reply store_reply;
  StoreKind store = StoreKind::kStandIn;
  bool write_config = true;
  bool write_credentials = true;
  const char* credentials_source = "file";
  // Pasted in right after credentials_source, so each line needs the section's two-space indent
  // and its own newline.
  const char* google_lines = "";      // more lines of the google section
  std::vector<std::string> warnings;  // the "[warning] " lines expected, in order
  MetadataStandIn::Mode metadata_mode = MetadataStandIn::Mode::kServe;
  // What the credentials step says when it passes; $SA stands for the key file's path.
  const char* credentials = "service_account relay@test-project.iam.gserviceaccount.com (file $SA)";
  int exit_status = 1;
  // Marks of the steps that did not pass; every other step passed.
  std::map<std::string, std::string> not_passed;
  const char* failure_detail = "";  // in the failed step's detail
};

// The message is pasted in without JSON escaping, so it must contain no quotes or backslashes. The
// StoreNotFound row shows what becomes of it: the check prints "404 Not Found", a colon and this
// message.
Reply GoogleError(int status, const char* message) {
  Reply r;
  r.status = status;
  r.body = std::string(R"({"error":{"code":)") + std::to_string(status) + R"(,"message":")" +
           message + R"(","status":"X"}})";
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

// An empty result list: the store step must pass even when the search finds no study.
Reply StudiesFound() {
  Reply r;
  r.body = "[]";
  r.headers.emplace_back("Content-Type", "application/dicom+json");
  return r;
}

// GoogleTest makes a new fixture for each row, so the requests recorded by store_ belong to that
// row alone. store_ also runs when the row points the relay at closed_, which lets the test
// confirm that it received nothing.
class Check : public ::testing::TestWithParam<CheckCase> {
 protected:
  std::string dir_ = MakeTempDir("relay-check-");
  TlsServer token_service_;
  TlsServer store_;
  ClosedPort closed_;  // nothing answers there: the unreachable store
  MetadataStandIn metadata_;
};

TEST_P(Check, ReportsEachStepAndExitStatus) {
  const CheckCase& c = GetParam();
  token_service_.SetResponder([&c](const RecordedRequest&) { return c.token_reply; });
  store_.SetResponder([&c](const RecordedRequest&) { return c.store_reply; });
  // The path goes into the configuration even when no file is written there; that is how
  // NoCredentialsFile gets its read error.
  std::string sa = dir_ + "/service-account.json";
  if (c.write_credentials) sa = WriteServiceAccount(dir_, token_service_.Url("/token"));
  const std::string origin = c.store == StoreKind::kStandIn
                                 ? store_.Origin()
                                 : "https://127.0.0.1:" + std::to_string(closed_.port());
  metadata_.SetMode(c.metadata_mode);
  metadata_.SetToken(kToken);
  const std::string config =
      RelayConfigYaml({.store_origin = origin,
                       .credentials_path = sa,
                       .google_lines = std::string("  credentials_source: ") +
                                       c.credentials_source + "\n" + c.google_lines,
                       .top_lines = "allowed_origins: [https://viewer.example.org]\n"});
  Relay relay = Relay::Start({.config_yaml = c.write_config ? config : "",
                              .env = {{"GCE_METADATA_HOST", metadata_.Host()}},
                              .wait_until_listening = false,
                              .args = {"--check"}});
  ASSERT_EQ(relay.process().Wait(120s), c.exit_status) << relay.Stdout() << relay.Stderr();
  const std::string out = relay.Stdout();

  const auto steps = Steps(out);
  std::vector<std::string> failed;
  for (const std::string& name : kStepNames) {
    ASSERT_TRUE(steps.contains(name)) << name << "\n" << out;
    const auto expected = c.not_passed.find(name);
    const std::string mark = expected == c.not_passed.end() ? "passed" : expected->second;
    EXPECT_EQ(steps.at(name).mark, mark) << name << "\n" << out;
    if (mark == "FAILED") {
      failed.push_back(name);
      EXPECT_NE(steps.at(name).detail.find(c.failure_detail), std::string::npos) << out;
    }
    if (mark == "skipped") {
      // A skipped step names the one that failed, so exactly one failure must have been seen by
      // now. For TokenServiceRefuses the store reply step reads "not tried, access token failed".
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(steps.at(name).detail, "not tried, " + failed[0] + " failed");
    }
  }
  const std::vector<std::string> lines = Lines(out);
  std::vector<std::string> warnings;
  for (const std::string& line : lines) {
    if (line.starts_with("[warning] ")) warnings.push_back(line.substr(10));
  }
  // Compared in rows without warnings too, so an unexpected one fails them.
  EXPECT_EQ(warnings, c.warnings) << out;
  ASSERT_FALSE(lines.empty());
  // The last line sums up the run and names the failed step, as in "check failed: credentials" for
  // NoCredentialsFile.
  EXPECT_EQ(lines.back(), failed.empty() ? "check passed" : "check failed: " + failed[0]);

  // In the rows where the configuration file fails, the store URL step is skipped as well, so this
  // one condition covers both details.
  if (!c.not_passed.contains("configuration file")) {
    EXPECT_EQ(steps.at("configuration file").detail, relay.work_dir() + "/config/config.yaml");
    EXPECT_EQ(steps.at("store URL").detail, origin + kStoreBase);
  }
  if (!c.not_passed.contains("credentials")) {
    std::string credentials = c.credentials;
    // The key file lies in a temporary directory, so its path is known only at run time. The
    // metadata rows have no $SA and stay as written.
    if (const size_t at = credentials.find("$SA"); at != std::string::npos) {
      credentials.replace(at, 3, sa);
    }
    EXPECT_EQ(steps.at("credentials").detail, credentials);
  }
  // No secret on either stream, and no port opened: the service never started.
  for (const std::string& stream : {out, relay.Stderr()}) {
    EXPECT_EQ(stream.find(kToken), std::string::npos) << stream;
    if (c.write_credentials) {
      // These words stand in the header line of a PEM private key, so finding them would mean that
      // the key itself was printed.
      EXPECT_EQ(stream.find("PRIVATE KEY"), std::string::npos) << stream;
    }
  }
  EXPECT_TRUE(relay.Records().empty()) << out;

  // The search reached the store with the token, when the check got that far.
  const auto requests = store_.Requests();
  if (c.store == StoreKind::kStandIn && !c.not_passed.contains("access token") &&
      !c.not_passed.contains("credentials")) {
    // Exactly one: an error reply must not lead to a second attempt.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, std::string(kStoreBase) + "/studies?limit=1");
    EXPECT_EQ(requests[0].Header("Authorization"), std::string("Bearer ") + kToken);
  } else {
    EXPECT_TRUE(requests.empty());
  }
}

// UnknownCredentialsSource has a configuration file that is present but holds a value the decoder
// refuses, so it fails at the first step and not at the credentials step. MetadataServer sets no
// token_reply because its token comes from metadata_. When that server fails, the credentials step
// still passes, with no account name in its detail, and the failure appears at the access token.
INSTANTIATE_TEST_SUITE_P(
    Cases, Check,
    ::testing::Values(
        CheckCase{.name = "WorkingStack",
                  .token_reply = TokenGrant(kToken),
                  .store_reply = StudiesFound(),
                  .exit_status = 0},
        CheckCase{.name = "ConfigurationWarningsFailNoStep",
                  .token_reply = TokenGrant(kToken),
                  .store_reply = StudiesFound(),
                  .google_lines = "  projectid: proj\n",
                  .warnings = {"Unknown configuration key, ignored (key=google.projectid, "
                               "hint=did you mean google.project_id?)"},
                  .exit_status = 0},
        CheckCase{.name = "StoreNotFound",
                  .token_reply = TokenGrant(kToken),
                  .store_reply = GoogleError(404, "DICOM store not found"),
                  .not_passed = {{"store reply", "FAILED"}},
                  .failure_detail = "404 Not Found: DICOM store not found"},
        CheckCase{.name = "StoreForbidden",
                  .token_reply = TokenGrant(kToken),
                  .store_reply = GoogleError(403,
                                             "Permission healthcare.dicomStores.dicomWebRead"
                                             " denied"),
                  .not_passed = {{"store reply", "FAILED"}},
                  .failure_detail = "403 Forbidden: Permission healthcare.dicomStores."
                                    "dicomWebRead denied"},
        CheckCase{.name = "StoreUnreachable",
                  .token_reply = TokenGrant(kToken),
                  .store_reply = StudiesFound(),
                  .store = StoreKind::kUnreachable,
                  .not_passed = {{"store reply", "FAILED"}},
                  .failure_detail = "failed to execute request: "},
        CheckCase{.name = "TokenServiceRefuses",
                  .token_reply = GoogleError(400, "invalid_grant"),
                  .store_reply = StudiesFound(),
                  .not_passed = {{"access token", "FAILED"}, {"store reply", "skipped"}},
                  .failure_detail = "failed to get access token: "},
        CheckCase{
            .name = "MetadataServer",
            .store_reply = StudiesFound(),
            .write_credentials = false,
            .credentials_source = "metadata",
            .credentials = "metadata relay-node@proj.iam.gserviceaccount.com (metadata server)",
            .exit_status = 0},
        CheckCase{.name = "MetadataServerFails",
                  .store_reply = StudiesFound(),
                  .write_credentials = false,
                  .credentials_source = "metadata",
                  .metadata_mode = MetadataStandIn::Mode::kError,
                  .credentials = "metadata (metadata server)",
                  .not_passed = {{"access token", "FAILED"}, {"store reply", "skipped"}},
                  .failure_detail = "failed to get access token: "},
        CheckCase{.name = "UnknownCredentialsSource",
                  .store_reply = StudiesFound(),
                  .credentials_source = "keyless",
                  .not_passed = {{"configuration file", "FAILED"},
                                 {"store URL", "skipped"},
                                 {"HTTPS client", "skipped"},
                                 {"credentials", "skipped"},
                                 {"access token", "skipped"},
                                 {"store reply", "skipped"}},
                  .failure_detail = "failed to unmarshal config: 1 error(s) decoding:"},
        CheckCase{.name = "NoCredentialsFile",
                  .token_reply = TokenGrant(kToken),
                  .store_reply = StudiesFound(),
                  .write_credentials = false,
                  .not_passed = {{"credentials", "FAILED"},
                                 {"access token", "skipped"},
                                 {"store reply", "skipped"}},
                  .failure_detail = "failed to read credentials file: "},
        CheckCase{.name = "NoConfigurationFile",
                  .token_reply = TokenGrant(kToken),
                  .store_reply = StudiesFound(),
                  .write_config = false,
                  .not_passed = {{"configuration file", "FAILED"},
                                 {"store URL", "skipped"},
                                 {"HTTPS client", "skipped"},
                                 {"credentials", "skipped"},
                                 {"access token", "skipped"},
                                 {"store reply", "skipped"}},
                  .failure_detail = "Config File \"config\" Not Found"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace relay::testing
