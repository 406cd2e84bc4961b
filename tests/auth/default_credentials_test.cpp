// Google's application-default order with each source present or absent: the variable's file,
// gcloud's well-known file (under CLOUDSDK_CONFIG or HOME), the metadata server (named by
// GCE_METADATA_HOST, or answering at the default host, or a Google machine's product name).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "metadata_client_test.h"
#include "support/metadata_stand_in.h"

namespace relay::auth::test {
namespace {

using nlohmann::json;
using relay::testing::MetadataStandIn;
using ::testing::StartsWith;

// A directory of its own for one test, removed afterwards. (auth_test_util.h has one too, but
// its fake transport's Reply cannot share a file with the loopback servers' Reply.)
class TempDir {
 public:
  // The pattern is overwritten in place by mkdtemp, so after success it is the directory's path.
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "relay-adc-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // Clean-up errors are swallowed, since throwing from a destructor would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Creates no directories: a name such as "home/.config/gcloud/..." needs its parents made first.
  std::string Write(const std::string& name, const std::string& content) {
    std::string file = (path_ / name).string();
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// State of GOOGLE_APPLICATION_CREDENTIALS. Empty and missing file are kept apart because the first
// falls through to the next source and the second is an error.
enum class Variable { kUnset, kEmpty, kFile, kMissingFile };
// Where the metadata server can be found, if at all. This sets both whether the last source is
// chosen and whether a token can then be fetched.
enum class Metadata {
  kNamed,          // GCE_METADATA_HOST names the stand-in
  kNamedAbsent,    // GCE_METADATA_HOST names a port where nothing listens
  kAnswers,        // no variable; the stand-in answers at the default host
  kSilent,         // no variable; nothing answers at the default host
  kGoogleMachine,  // as kSilent, but the product name says Google
  kNotMetadata,    // no variable; a server without the Metadata-Flavor header answers
};

// One row of the order: which sources exist, then what must come out. Either kind is set and error
// is unused, or kind is empty and error holds the expected start of the message.
struct OrderCase {
  const char* name;
  Variable variable;
  bool home_file;      // $HOME/.config/gcloud/application_default_credentials.json exists
  bool cloudsdk_set;   // CLOUDSDK_CONFIG names a directory of its own
  bool cloudsdk_file;  // ... that holds the file
  Metadata metadata;
  std::string kind;     // of the credential chosen; empty: start-up fails
  std::string account;  // of the credential chosen
  std::string error;    // the start of the error; {dir} stands for the test's directory
  // Has a default so that rows leave it out; the one row that sets it to false removes HOME from
  // the environment while the file still exists on disk.
  bool home_set = true;
};

// Found by GoogleTest through argument-dependent lookup; a failure then shows the row's name
// instead of a dump of the bytes.
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

// Three credentials that tell apart which file was read.
const json kVariableFile = {{"type", "service_account"},
                            {"client_email", "from-variable@p.iam.gserviceaccount.com"},
                            {"private_key", "checked when a token is needed"}};
// Carries no e-mail address, so rows that choose it expect an empty account and are recognised by
// kind alone.
const json kHomeFile = {{"type", "authorized_user"},
                        {"client_id", "i"},
                        {"client_secret", "s"},
                        {"refresh_token", "r"}};
// Copies kHomeFile while it is being initialised, so it must stay below it: namespace-scope
// objects in one source file are initialised in order of definition.
const json kCloudsdkFile = {{"type", "impersonated_service_account"},
                            {"service_account_impersonation_url",
                             "https://iamcredentials.googleapis.com/v1/projects/-/serviceAccounts/"
                             "from-cloudsdk@p.iam.gserviceaccount.com:generateAccessToken"},
                            {"source_credentials", kHomeFile}};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the placeholder
  // cannot loop for ever. The placeholder must not be empty.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class DefaultOrder : public ::testing::TestWithParam<OrderCase> {};

// Lays out the files and variables of one row, builds the client from them, and compares the
// choice. No real environment variable is changed: the variables travel in the options through
// WithEnvironment.
TEST_P(DefaultOrder, ChoosesTheFirstSourcePresent) {
  const OrderCase& c = GetParam();
  TempDir dir;
  MetadataStandIn metadata;
  upstream::testing::TestClient io;
  std::map<std::string, std::string> env;
  // Joining an empty name adds a trailing slash, which is why the expected texts say
  // "{dir}missing.json" and "{dir}home/..." with no slash between.
  const std::string root = dir.Path("");
  const std::string home = dir.Path("home");
  const std::string cloudsdk = dir.Path("cloudsdk");
  // Both directories are made in every row, so a row without a file tests a missing file and not a
  // missing directory.
  std::filesystem::create_directories(home + "/.config/gcloud");
  std::filesystem::create_directories(cloudsdk);
  if (c.home_set) env["HOME"] = home;
  if (c.home_file) {
    dir.Write("home/.config/gcloud/application_default_credentials.json", kHomeFile.dump());
  }
  // Independent of the file below: the variable may name a directory that holds no credentials,
  // and then the file under HOME must not be used either.
  if (c.cloudsdk_set) env["CLOUDSDK_CONFIG"] = cloudsdk;
  if (c.cloudsdk_file) {
    dir.Write("cloudsdk/application_default_credentials.json", kCloudsdkFile.dump());
  }
  switch (c.variable) {
    case Variable::kUnset:
      break;
    case Variable::kEmpty:
      env["GOOGLE_APPLICATION_CREDENTIALS"] = "";
      break;
    case Variable::kFile:
      env["GOOGLE_APPLICATION_CREDENTIALS"] = dir.Write("key.json", kVariableFile.dump());
      break;
    case Variable::kMissingFile:
      env["GOOGLE_APPLICATION_CREDENTIALS"] = dir.Path("missing.json");
      break;
  }
  // Kept as it is by the rows that do not name a metadata host; the two that do replace it with
  // options built from an extended copy of the variables.
  GoogleClientOptions options = WithEnvironment(env);
  switch (c.metadata) {
    case Metadata::kNamed:
      options = WithEnvironment([&] {
        auto e = env;
        e["GCE_METADATA_HOST"] = metadata.Host();
        return e;
      }());
      break;
    case Metadata::kNamedAbsent:
      options = WithEnvironment([&] {
        auto e = env;
        e["GCE_METADATA_HOST"] = "127.0.0.1:1";
        return e;
      }());
      break;
    case Metadata::kAnswers:
      options.metadata_host = metadata.Host();
      break;
    case Metadata::kSilent:
      break;
    case Metadata::kGoogleMachine:
      // With nothing answering, this file is the only sign of a Google machine. Its final line
      // break must not spoil the match.
      options.product_name_file = dir.Write("product_name", "Google Compute Engine\n");
      break;
    case Metadata::kNotMetadata:
      // Set before the client is built, because the server is probed during construction.
      metadata.SetMode(MetadataStandIn::Mode::kNoFlavor);
      options.metadata_host = metadata.Host();
      break;
  }

  // The path is one that no row expects to be used or named in an error: with "default" the order
  // decides where credentials come from.
  auto client = NewGoogleClientFor("default", "/ignored/credentials.json", io.transport(),
                                   std::move(options));
  if (c.kind.empty()) {
    // The text after << is evaluated on failure alone, so the client is dereferenced here just
    // when it exists.
    ASSERT_FALSE(client.ok()) << "chose " << (*client)->Describe().kind;
    // The host is replaced as well as the directory, since both differ from run to run.
    std::string expected = Replace(Replace(c.error, "{dir}", root), "{metadata}", metadata.Host());
    // Compares the start only, because the end can carry the system's own words for a refused
    // connection.
    EXPECT_THAT(client.error().message(), StartsWith(expected));
    return;
  }
  ASSERT_TRUE(client.ok()) << client.error().message();
  EXPECT_EQ((*client)->Describe().kind, c.kind);
  EXPECT_EQ((*client)->Describe().account, c.account);
  if (c.kind == "metadata") {
    // The token comes from where the order found the server, and nothing else was contacted.
    auto token = GetToken(io, **client);
    if (c.metadata == Metadata::kNamed || c.metadata == Metadata::kAnswers) {
      ASSERT_TRUE(token.ok()) << token.error().message();
      EXPECT_EQ(*token, "ya29.metadata-token");
    } else {
      // The metadata credential was accepted although nothing listens there, so the failure shows
      // up when a token is asked for and names the address tried.
      ASSERT_FALSE(token.ok());
      EXPECT_THAT(token.error().message(),
                  StartsWith("failed to get access token: metadata server: cannot fetch token: "
                             "Get \"http://127.0.0.1:1/"));
    }
  } else {
    // A credential found in a file must be settled without asking the metadata server, even in
    // rows such as VariableFirst where GCE_METADATA_HOST names a running one.
    EXPECT_EQ(metadata.server().RequestCount(), 0u);
  }
}

constexpr char kNamedAccount[] = "relay-node@proj.iam.gserviceaccount.com";
// Ends just before the host, so a row appends the address and its own reason. Adjacent literals
// join into one string, and {dir} is filled in by the test.
constexpr char kNoDefault[] =
    "could not find default credentials: GOOGLE_APPLICATION_CREDENTIALS is not set or empty, no "
    "gcloud "
    "credentials file at {dir}home/.config/gcloud/application_default_credentials.json, and no "
    "metadata server answered at ";

// Rows leave later sources present to prove that an earlier one wins or stops the search.
// UnreadableVariableFileIsAnError has a file under HOME and a running metadata server, yet must
// fail. CloudsdkConfigWithoutTheFileSkipsHome has the HOME file too, yet must reach the metadata
// server. NeitherHomeNorCloudsdkConfig has that file on disk but no variable leading to it, so the
// message gives that reason instead of a path.
INSTANTIATE_TEST_SUITE_P(
    Table, DefaultOrder,
    ::testing::Values(
        OrderCase{"VariableFirst", Variable::kFile, true, true, true, Metadata::kNamed,
                  "service_account", "from-variable@p.iam.gserviceaccount.com", ""},
        OrderCase{"UnreadableVariableFileIsAnError", Variable::kMissingFile, true, false, false,
                  Metadata::kNamed, "", "",
                  "credentials named by GOOGLE_APPLICATION_CREDENTIALS: failed to read "
                  "credentials file: open {dir}missing.json: no such file or directory"},
        OrderCase{"EmptyVariableCountsAsUnset", Variable::kEmpty, true, false, false,
                  Metadata::kNamed, "authorized_user", "", ""},
        OrderCase{"WellKnownFileUnderHome", Variable::kUnset, true, false, false, Metadata::kNamed,
                  "authorized_user", "", ""},
        OrderCase{"CloudsdkConfigBeforeHome", Variable::kUnset, true, true, true, Metadata::kNamed,
                  "impersonated_service_account", "from-cloudsdk@p.iam.gserviceaccount.com", ""},
        OrderCase{"CloudsdkConfigWithoutTheFileSkipsHome", Variable::kUnset, true, true, false,
                  Metadata::kNamed, "metadata", kNamedAccount, ""},
        OrderCase{"MetadataNamedByVariable", Variable::kUnset, false, false, false,
                  Metadata::kNamed, "metadata", kNamedAccount, ""},
        OrderCase{"MetadataNamedIsTrustedWithoutAnswer", Variable::kUnset, false, false, false,
                  Metadata::kNamedAbsent, "metadata", "", ""},
        OrderCase{"MetadataAnsweringAtTheDefaultHost", Variable::kUnset, false, false, false,
                  Metadata::kAnswers, "metadata", kNamedAccount, ""},
        OrderCase{"GoogleMachineWhoseServerIsSilent", Variable::kUnset, false, false, false,
                  Metadata::kGoogleMachine, "metadata", "", ""},
        OrderCase{"NothingPresent", Variable::kUnset, false, false, false, Metadata::kSilent, "",
                  "",
                  std::string(kNoDefault) +
                      "127.0.0.1:1 (Get \"http://127.0.0.1:1/computeMetadata/v1/instance/"
                      "service-accounts/default/email\": "},
        OrderCase{"AServerThatIsNoMetadataServer", Variable::kUnset, false, false, false,
                  Metadata::kNotMetadata, "", "",
                  std::string(kNoDefault) +
                      "{metadata} (the reply carries no \"Metadata-Flavor: Google\" header)"},
        OrderCase{
            "NeitherHomeNorCloudsdkConfig", Variable::kUnset, true, false, false, Metadata::kSilent,
            "", "",
            "could not find default credentials: GOOGLE_APPLICATION_CREDENTIALS is not "
            "set or empty, no gcloud credentials file (neither CLOUDSDK_CONFIG nor HOME is set), "
            "and no metadata server answered at 127.0.0.1:1 (",
            /*home_set=*/false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace relay::auth::test
