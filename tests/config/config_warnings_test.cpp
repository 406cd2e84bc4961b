// The warnings Load returns with a configuration it accepts: unknown keys, empty store
// identifiers, allowed origins that can never match, no allowed origins at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/scratch_dir.h"

namespace relay::config {
namespace {

using testing::ConfigVariables;
using testing::ScopedEnv;
using testing::ScratchDir;

// A warning as one line, "<msg> | <name>=<value> | ...", for readable differences.
std::string Line(const Warning& w) {
  // The message comes first and stays alone when a warning has no fields, which is why
  // kEveryOrigin below can be a bare sentence.
  std::string line(w.message);
  // Fields are appended in the order they are stored, so the comparisons also fix that order: a
  // warning that put hint before key would fail a case even with the right values.
  for (const auto& [name, value] : w.fields)
    line.append(" | ").append(name).append("=").append(value);
  return line;
}

// Keeps the order of the warnings and drops no duplicates, so comparing the result with a list
// checks the sequence and the number of warnings as well as their text.
std::vector<std::string> Lines(const std::vector<Warning>& warnings) {
  std::vector<std::string> lines;
  for (const Warning& w : warnings) lines.push_back(Line(w));
  return lines;
}

// Builds the expected line for an unknown key, in the format Line produces. The key is the full
// dotted name: Unknown("server.prot", "server.port") gives "Unknown configuration key, ignored |
// key=server.prot | hint=did you mean server.port?".
std::string Unknown(const std::string& key, const std::string& near = "") {
  std::string line = "Unknown configuration key, ignored | key=" + key;
  // Without a near key the hint field is expected to be absent altogether, not present with an
  // empty value.
  if (!near.empty()) line += " | hint=did you mean " + near + "?";
  return line;
}

// Expected line for a store identifier that is absent, null, empty or blank; the four cases share
// one text. It never carries a hint.
std::string Empty(const std::string& key) {
  return "Store identifier is empty: every DICOMweb request will fail | key=" + key;
}

std::string NeverMatches(const std::string& origin, const std::string& reason,
                         const std::string& fix = "") {
  std::string line = "Allowed origin can never match a browser's Origin header | origin=" + origin +
                     " | reason=" + reason;
  if (!fix.empty()) line += " | hint=did you mean " + fix + "?";
  return line;
}

const std::string kEveryOrigin = "No allowed_origins configured: every origin is allowed";

// Everything set and sound: no warning. Cases add to it or replace parts of it.
const std::string kStore =
    "google:\n  project_id: p\n  location: l\n  dataset: d\n  dicom_store: s\n"
    "  credentials_path: /c.json\n";
// This starts a new top-level key, so it ends the google section that kStore leaves open. Extra
// google keys, indented by two spaces, must go between the two, as in kStore + "  region: r\n" +
// kOrigins.
const std::string kOrigins = "allowed_origins: [https://viewer.example.org]\n";

// The sound configuration with one allowed origin, as written between single quotes.
std::string WithOrigin(const std::string& origin) {
  // Single quotes keep YAML from giving characters such as * and # a special meaning and preserve
  // leading and trailing spaces. An empty origin becomes [''], a list with one empty entry, which
  // differs from the empty list. An origin containing a single quote would end the string early.
  return kStore + "allowed_origins: ['" + origin + "']\n";
}

// GoogleTest builds a new fixture for each test, but the rows of one table share a single
// instance, and so the same directory and environment.
class WarningsTest : public ::testing::Test {
 protected:
  // Writes the text as the configuration file, loads it and returns the warnings as lines. Load
  // takes no path, so the relative name given to Write has to be the place where Load looks.
  // Variables set through env_ must be set before this call.
  std::vector<std::string> LoadWarnings(const std::string& yaml) {
    dir_.Write("config/config.yaml", yaml);
    Result<Config> got = Load();
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(got.ok()) << got.error().message();
    // The placeholder matches no expected list, so a failed load also fails the comparison in
    // cases that expect no warnings; an empty list would pass there.
    return got.ok() ? Lines(got->warnings) : std::vector<std::string>{"load failed"};
  }

  ScratchDir dir_;
  ScopedEnv env_{ConfigVariables()};
};

// Each row compares the complete list, so an unexpected extra warning fails it too. Most rows
// therefore include both kStore and kOrigins, leaving just the fault under test to report. Where
// several kinds occur together, unknown keys come before allowed origins: the misspelt
// allowed_origin row expects its key first and then kEveryOrigin, because no valid list remains.
TEST_F(WarningsTest, Table) {
  struct Case {
    const char* name;
    std::string yaml;
    std::vector<std::string> want;
  } cases[] = {
      {"sound", kStore + kOrigins, {}},
      {"known keys in any letter case",
       "SERVER: {Port: 1}\nLog_Level: info\n" + kStore + kOrigins,
       {}},
      {"dotted key at the top level is a known key", "google.ca_file: x\n" + kStore + kOrigins, {}},
      {"null section", "server:\n" + kStore + kOrigins, {}},
      // Unknown keys, with and without a near known key.
      {"misspelt key",
       kStore + "  credentals_path: /c.json\n" + kOrigins,
       {Unknown("google.credentals_path", "google.credentials_path")}},
      {"words joined",
       kStore + "  projectid: p\n" + kOrigins,
       {Unknown("google.projectid", "google.project_id")}},
      {"dash for underscore",
       "server: {read-timeout-seconds: 5}\n" + kStore + kOrigins,
       {Unknown("server.read-timeout-seconds", "server.read_timeout_seconds")}},
      {"letters swapped",
       "server: {prot: 1}\n" + kStore + kOrigins,
       {Unknown("server.prot", "server.port")}},
      {"key in the wrong section",
       "server: {dicom_store: s}\n" + kStore + kOrigins,
       {Unknown("server.dicom_store", "google.dicom_store")}},
      {"section key at the top level",
       "dataset: d\n" + kStore + kOrigins,
       {Unknown("dataset", "google.dataset")}},
      {"extra word",
       kStore + "  dataset_id: d\n" + kOrigins,
       {Unknown("google.dataset_id", "google.dataset")}},
      {"word missing",
       kStore + "  store: s\n" + kOrigins,
       {Unknown("google.store", "google.dicom_store")}},
      {"misspelt top-level key",
       kStore + "allowed_origin: [https://a.example]\n",
       {Unknown("allowed_origin", "allowed_origins"), kEveryOrigin}},
      {"misspelt section, reported once",
       "googel:\n  project_id: p\n  dataset: d\n" + kStore + kOrigins,
       {Unknown("googel", "google")}},
      {"unknown section without a near key",
       "metrics: {enabled: true}\n" + kStore + kOrigins,
       {Unknown("metrics")}},
      {"empty unknown section", "tls: {}\n" + kStore + kOrigins, {Unknown("tls")}},
      {"unknown key without a near key",
       kStore + "  region: r\n" + kOrigins,
       {Unknown("google.region")}},
      {"ambiguous words give no hint",
       "server: {seconds: 1}\n" + kStore + kOrigins,
       {Unknown("server.seconds")}},
      {"unknown key below a known section's key",
       kStore + "  dataset.extra: x\n" + kOrigins,
       {Unknown("google.dataset.extra")}},
      {"unknown keys in file order",
       "zeta: 1\nalpha: 2\n" + kStore + kOrigins,
       {Unknown("zeta"), Unknown("alpha")}},
      // Store identifiers.
      {"every identifier absent",
       "google: {credentials_path: /c.json}\n" + kOrigins,
       {Empty("google.project_id"), Empty("google.location"), Empty("google.dataset"),
        Empty("google.dicom_store")}},
      {"empty and blank identifiers",
       "google: {project_id: '', location: ' ', dataset: d, dicom_store: \"\\t\"}\n" + kOrigins,
       {Empty("google.project_id"), Empty("google.location"), Empty("google.dicom_store")}},
      {"null identifier",
       "google: {project_id: ~, location: l, dataset: d, dicom_store: s}\n" + kOrigins,
       {Empty("google.project_id")}},
      // Allowed origins.
      {"allowed_origins absent", kStore, {kEveryOrigin}},
      {"allowed_origins empty", kStore + "allowed_origins: []\n", {kEveryOrigin}},
      {"allowed_origins null", kStore + "allowed_origins:\n", {kEveryOrigin}},
      {"every origin on purpose", kStore + "allowed_origins: ['*']\n", {}},
      {"each entry checked, in order",
       kStore + "allowed_origins: [viewer.example.org, 'https://ok.example', "
                "'https://b.example/']\n",
       {NeverMatches("viewer.example.org", "no scheme"),
        NeverMatches("https://b.example/", "trailing slash", "https://b.example")}},
  };
  for (const Case& c : cases) {
    // The trace also covers the load check inside LoadWarnings, which otherwise would not tell
    // which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoadWarnings(c.yaml), c.want);
  }
}

// Each origin is the sole entry of an otherwise sound configuration, so a row yields one warning
// or none. An origin with several faults gets a single reason: " viewer.example.org" lacks a
// scheme as well, but the space is what is reported, and there is no hint because trimming alone
// would not make it match.
TEST_F(WarningsTest, Origins) {
  struct Case {
    const char* origin;
    const char* reason;  // nullptr: can match, no warning
    // An empty string means that no hint is expected.
    const char* fix;
  } cases[] = {
      // Forms that can match.
      {"https://viewer.example.org", nullptr, ""},
      {"HTTPS://Viewer.Example.org", nullptr, ""},
      {"http://localhost:3000", nullptr, ""},
      {"http://127.0.0.1:8080", nullptr, ""},
      {"http://[::1]:8080", nullptr, ""},
      {"http://[::1]", nullptr, ""},
      {"https://example.org:8443", nullptr, ""},
      {"chrome-extension://abcdefghijklmnop", nullptr, ""},
      {"null", nullptr, ""},
      {"*", nullptr, ""},
      {"https://*.example.org", nullptr, ""},
      {"*.example.org", nullptr, ""},
      {"http://localhost:*", nullptr, ""},
      {"*://viewer.example.org", nullptr, ""},
      {"https://*", nullptr, ""},
      {"http*", nullptr, ""},
      // Forms that never match.
      {"", "empty", ""},
      {"viewer.example.org", "no scheme", ""},
      {"localhost:3000", "no scheme", ""},
      {"localhost:*", "no scheme", ""},
      {"://viewer.example.org", "no scheme", ""},
      {"https:/viewer.example.org", "no scheme", ""},
      {"https://", "no host", ""},
      {"https:///app", "no host", ""},
      {"https://viewer.example.org/", "trailing slash", "https://viewer.example.org"},
      {"https://*.example.org/", "trailing slash", "https://*.example.org"},
      {"*.example.org/", "trailing slash", "*.example.org"},
      {"https://viewer.example.org/app", "has a path", "https://viewer.example.org"},
      {"https://viewer.example.org/*", "has a path", "https://viewer.example.org"},
      {"https://viewer.example.org?x=1", "has a query or fragment", "https://viewer.example.org"},
      {"https://viewer.example.org#top", "has a query or fragment", "https://viewer.example.org"},
      {"https://user@viewer.example.org", "has user information", "https://viewer.example.org"},
      {"https://viewer.example.org:443", "default port (browsers leave it out of Origin)",
       "https://viewer.example.org"},
      {"http://viewer.example.org:80", "default port (browsers leave it out of Origin)",
       "http://viewer.example.org"},
      {"https://viewer.example.org:", "port is not a number", ""},
      {"https://viewer.example.org:https", "port is not a number", ""},
      {" https://viewer.example.org", "contains spaces or control characters",
       "https://viewer.example.org"},
      {"https://viewer.example.org ", "contains spaces or control characters",
       "https://viewer.example.org"},
      {"https://viewer .example.org", "contains spaces or control characters", ""},
      {" viewer.example.org", "contains spaces or control characters", ""},
      {"https://bücher.example",
       "contains non-ASCII characters (browsers send a host in its xn-- form)", ""},
      {"https://*.*.example.org", "only the first * is a wildcard", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    std::vector<std::string> want;
    // The null check must come first, since constructing a std::string from a null pointer is
    // undefined. Rows that can match leave want empty, which asserts that there is no warning.
    if (c.reason != nullptr) want.push_back(NeverMatches(c.origin, c.reason, c.fix));
    EXPECT_EQ(LoadWarnings(WithOrigin(c.origin)), want);
  }
}

// The environment's values count, as the service will use them; a variable only counts for a
// key the file has.
TEST_F(WarningsTest, EffectiveValuesFromTheEnvironment) {
  // The file has project_id but leaves it empty; the variable fills it, so no warning is expected
  // for that key.
  env_.Set("GOOGLE_PROJECT_ID", "from-env");
  // Replaces the file's sound list. The space after the comma stays part of the second entry,
  // which is why that entry is expected to be reported with a leading space and a hint without it.
  env_.Set("ALLOWED_ORIGINS", "https://a.example, https://b.example");
  // The file below has no dataset key, so this value is not used and the identifier still counts
  // as empty.
  env_.Set("GOOGLE_DATASET", "ignored: the file has no dataset key");
  EXPECT_EQ(LoadWarnings("google: {project_id: '', location: l, dicom_store: s}\n" + kOrigins),
            (std::vector<std::string>{
                Empty("google.dataset"),
                NeverMatches(" https://b.example", "contains spaces or control characters",
                             "https://b.example")}));
}

// The example configuration documents every key: not one of them is unknown, and its values
// are sound.
TEST_F(WarningsTest, ExampleConfigurationHasNone) {
  // RELAY_SOURCE_DIR has to be defined by the build. The test reads the example from the source
  // tree, so adding a key there that the loader does not know, or blanking a store identifier,
  // fails here.
  std::ifstream in(std::filesystem::path(RELAY_SOURCE_DIR) / "config/config.example.yaml");
  // Stops the test if the file cannot be opened; otherwise empty text would be loaded and the
  // failure would point at the warnings instead of the path.
  ASSERT_TRUE(in.good());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(LoadWarnings(text.str()), std::vector<std::string>{});
}

}  // namespace
}  // namespace relay::config
