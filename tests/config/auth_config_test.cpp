/*
 * Tests how Load fills and checks the auth section: defaults, values from the file, overrides from
 * the environment and refused settings. A test writes config/config.yaml into a scratch directory,
 * may set variables, and then calls Load, which takes no arguments and finds its input through the
 * working directory and the environment. Both belong to the whole process, so these tests must not
 * run side by side in one process.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "config/scratch_dir.h"

namespace relay::config {
namespace {

using testing::ConfigVariables;
using testing::ScopedEnv;
using testing::ScratchDir;

// The fixture hands these names to ScopedEnv, since an inherited AUTH_MODE, for instance, would
// override the file. A claim's variable carries the claim name in capitals, so a test that
// overrides another claim needs its name here too.
std::vector<std::string> Variables() {
  std::vector<std::string> names = ConfigVariables();
  for (const char* name :
       {"AUTH", "AUTH_MODE", "AUTH_ISSUER", "AUTH_AUDIENCE", "AUTH_JWKS_URL", "AUTH_LEEWAY_SECONDS",
        "AUTH_REQUIRED_CLAIMS", "AUTH_REQUIRED_CLAIMS_HD"}) {
    names.emplace_back(name);
  }
  return names;
}

class AuthConfigTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
  ScopedEnv env_{Variables()};
};

// The count in the heading is fixed at 1, so this fits only loads in which exactly one setting
// fails.
std::string OneFailure(const std::string& line) {
  return "failed to unmarshal config: 1 error(s) decoding:\n\n* " + line;
}

// The leeway of 60 seconds is a real default, unlike the empty lists, and applies though the file
// has no auth section.
TEST_F(AuthConfigTest, AbsentMeansNone) {
  dir_.Write("config/config.yaml", "server: {port: 1}");
  Result<Config> got = Load();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->auth.mode, "none");
  EXPECT_EQ(got->auth.leeway_seconds, 60);
  EXPECT_TRUE(got->auth.audience.empty());
  EXPECT_TRUE(got->auth.required_claims.empty());
}

TEST_F(AuthConfigTest, EveryKeyFromTheFile) {
  dir_.Write("config/config.yaml", R"(
auth:
  mode: oidc
  issuer: https://accounts.example.org
  audience: [viewer, other]
  jwks_url: https://accounts.example.org/keys
  leeway_seconds: 5
  required_claims:
    hd: example.org
    groups: [radiology, oncology]
    email_verified: true
)");
  Result<Config> got = Load();
  ASSERT_TRUE(got.ok()) << got.error().message();
  const AuthConfig& a = got->auth;
  EXPECT_EQ(a.mode, "oidc");
  EXPECT_EQ(a.issuer, "https://accounts.example.org");
  EXPECT_EQ(a.audience, (std::vector<std::string>{"viewer", "other"}));
  EXPECT_EQ(a.jwks_url, "https://accounts.example.org/keys");
  EXPECT_EQ(a.leeway_seconds, 5);
  using Claims = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // Claims come back sorted by name, not in file order: hd is written first and ends last. A
  // single value becomes a list of one, and the boolean becomes the text "true".
  EXPECT_EQ(a.required_claims, (Claims{{"email_verified", {"true"}},
                                       {"groups", {"radiology", "oncology"}},
                                       {"hd", {"example.org"}}}));
  // The claims are keys of the service, not unknown ones.
  for (const Warning& w : got->warnings) EXPECT_NE(w.message, "Unknown configuration key, ignored");
}

TEST_F(AuthConfigTest, EnvironmentOverrides) {
  dir_.Write("config/config.yaml", R"(
auth: {mode: none, issuer: x, audience: a, required_claims: {hd: example.com}}
)");
  env_.Set("AUTH_MODE", "oidc");
  env_.Set("AUTH_ISSUER", "https://id.example.org");
  env_.Set("AUTH_AUDIENCE", "one,two");
  env_.Set("AUTH_REQUIRED_CLAIMS_HD", "example.org,example.net");
  Result<Config> got = Load();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->auth.mode, "oidc");
  EXPECT_EQ(got->auth.issuer, "https://id.example.org");
  EXPECT_EQ(got->auth.audience, (std::vector<std::string>{"one", "two"}));
  // One claim with two values means that the variable replaced example.com from the file and added
  // no second entry. The assertion also guards the index below.
  ASSERT_EQ(got->auth.required_claims.size(), 1u);
  EXPECT_EQ(got->auth.required_claims[0].second,
            (std::vector<std::string>{"example.org", "example.net"}));
}

TEST_F(AuthConfigTest, SettingsThatCannotWorkAreRefused) {
  struct {
    const char* yaml;
    // An owning string, because OneFailure returns a temporary that a plain pointer would outlive.
    std::string error;
  } cases[] = {
      {"auth: {mode: saml}", OneFailure("'auth.mode' must be none, oidc or iap, got \"saml\"")},
      {"auth: {mode: oidc, audience: a}",
       OneFailure("'auth.issuer' is required when 'auth.mode' is oidc")},
      {"auth: {mode: oidc, issuer: https://x}",
       OneFailure("'auth.audience' is required when 'auth.mode' is oidc")},
      {"auth: {mode: iap, audience: ['']}",
       OneFailure("'auth.audience' is required when 'auth.mode' is iap")},
      {"auth: {mode: iap, audience: a, leeway_seconds: -1}",
       OneFailure("'auth.leeway_seconds' must not be negative, got -1")},
      {"auth: {required_claims: hd}",
       OneFailure("'auth.required_claims' expected a mapping, got a text")},
      {"auth: {required_claims: {groups: [[a]]}}",
       OneFailure("'auth.required_claims.groups[0]' expected a text or a list of texts, got a "
                  "list")},
  };
  // An audience holding just an empty text counts as missing. The row with the negative leeway
  // reports nothing else, so iap needs no issuer. The claims rows name no mode, which shows that
  // their types are checked even while the mode is none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    dir_.Write("config/config.yaml", c.yaml);
    Result<Config> got = Load();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

}  // namespace
}  // namespace relay::config
