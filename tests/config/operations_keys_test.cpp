// The keys that say how the service is run: the listening address, the trusted proxies, the
// drain time, the token prefetch and the plain trace line.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/scratch_dir.h"

namespace relay::config {
namespace {

using testing::ConfigVariables;
using testing::ScopedEnv;
using testing::ScratchDir;

// Builds the complete message for a load with a single bad key. The count is fixed at one, so a
// second, unexpected error also breaks the comparison.
std::string OneFailure(const std::string& line) {
  return "failed to unmarshal config: 1 error(s) decoding:\n\n* " + line;
}

// Each test gets a new fixture, and so its own directory and a cleared set of variables.
class OperationsKeys : public ::testing::Test {
 protected:
  // Writes the file where Load looks for it, below the working directory. A further call in the
  // same test overwrites the file, which the table loops rely on.
  Result<Config> LoadYaml(const std::string& yaml) {
    dir_.Write("config/config.yaml", yaml);
    return Load();
  }
  // Becomes the working directory on construction, so Load can't pick up a config file from where
  // the tests were started.
  ScratchDir dir_;
  // Unsets the variables Load consults, so values from the calling shell can't change a result,
  // and restores them afterwards.
  ScopedEnv env_{ConfigVariables()};
};

TEST_F(OperationsKeys, AbsentKeysKeepTodaysBehaviour) {
  Result<Config> got = LoadYaml("server: {port: 1}\n");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->server.address, "");
  // Absence has to stay visible as nullopt, because an empty list is a different setting.
  EXPECT_FALSE(got->server.trusted_proxies.has_value());
  EXPECT_EQ(got->server.shutdown_timeout_seconds, 10);
  EXPECT_FALSE(got->google.prefetch_token);
  EXPECT_TRUE(got->log_request_urls);
}

TEST_F(OperationsKeys, ValuesFromTheFile) {
  Result<Config> got = LoadYaml(R"(
server:
  address: "::1"
  trusted_proxies: [10.0.0.0/8, "2001:db8::/32", 192.0.2.7]
  shutdown_timeout_seconds: 25
google:
  prefetch_token: true
log_request_urls: false
)");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->server.address, "::1");
  // Entries are kept as written: the bare address gains no prefix length.
  EXPECT_EQ(got->server.trusted_proxies,
            (std::vector<std::string>{"10.0.0.0/8", "2001:db8::/32", "192.0.2.7"}));
  EXPECT_EQ(got->server.shutdown_timeout_seconds, 25);
  EXPECT_TRUE(got->google.prefetch_token);
  EXPECT_FALSE(got->log_request_urls);
}

// An empty list and an empty string both give a list that is present but has no entries. Only a
// null value counts as if the key were absent.
TEST_F(OperationsKeys, AnEmptyListIsNotAnAbsentOne) {
  for (const char* yaml : {"server: {trusted_proxies: []}", "server: {trusted_proxies: \"\"}"}) {
    Result<Config> got = LoadYaml(yaml);
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_TRUE(got->server.trusted_proxies.has_value()) << yaml;
    EXPECT_TRUE(got->server.trusted_proxies->empty()) << yaml;
  }
  Result<Config> null_list = LoadYaml("server: {trusted_proxies: ~, port: 1}");
  ASSERT_TRUE(null_list.ok());
  EXPECT_FALSE(null_list->server.trusted_proxies.has_value());
}

// Each variable differs from the value in the file, so a check passes only if the environment won.
// The list arrives as one string and is split at the comma.
TEST_F(OperationsKeys, EnvironmentOverrides) {
  env_.Set("SERVER_ADDRESS", "127.0.0.1");
  env_.Set("SERVER_TRUSTED_PROXIES", "10.1.0.0/16,fd00::1");
  env_.Set("SERVER_SHUTDOWN_TIMEOUT_SECONDS", "40");
  env_.Set("GOOGLE_PREFETCH_TOKEN", "true");
  env_.Set("LOG_REQUEST_URLS", "0");
  Result<Config> got = LoadYaml(R"(
server: {address: "0.0.0.0", trusted_proxies: [], shutdown_timeout_seconds: 5}
google: {prefetch_token: false}
log_request_urls: true
)");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->server.address, "127.0.0.1");
  EXPECT_EQ(got->server.trusted_proxies, (std::vector<std::string>{"10.1.0.0/16", "fd00::1"}));
  EXPECT_EQ(got->server.shutdown_timeout_seconds, 40);
  EXPECT_TRUE(got->google.prefetch_token);
  EXPECT_FALSE(got->log_request_urls);
}

TEST_F(OperationsKeys, BooleanTexts) {
  struct Case {
    const char* text;
    // Empty means that the text must be refused.
    std::optional<bool> value;
  } cases[] = {{"1", true},           {"t", true},          {"TRUE", true},     {"True", true},
               {"0", false},          {"f", false},         {"False", false},   {"", false},
               {"yes", std::nullopt}, {"on", std::nullopt}, {"2", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The quotes make the value text, so 1 or TRUE is judged by the boolean parser and not by
    // YAML's own typing. That parser takes more spellings than YAML does, such as "t" and "0". An
    // empty text gives false, although an absent key gives true.
    Result<Config> got = LoadYaml(std::string("log_request_urls: \"") + c.text + "\"\n");
    if (c.value) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->log_request_urls, *c.value);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(),
                OneFailure(std::string("cannot parse 'log_request_urls' as bool: "
                                       "strconv.ParseBool: parsing \"") +
                           c.text + "\": invalid syntax"));
    }
  }
  // A list has no text to parse, so it is refused by its type, with a different message.
  Result<Config> listed = LoadYaml("google: {prefetch_token: [true]}");
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().message(),
            OneFailure("'google.prefetch_token' expected a boolean, got a list"));
}

TEST_F(OperationsKeys, WrongValuesAreRefusedAtLoad) {
  struct Case {
    const char* yaml;
    std::string error;
  } cases[] = {
      {"server: {address: localhost}",
       "'server.address' must be an IPv4 or IPv6 address, got \"localhost\""},
      {"server: {address: \"127.0.0.1:8080\"}",
       "'server.address' must be an IPv4 or IPv6 address, got \"127.0.0.1:8080\""},
      {"server: {address: \"[::1]\"}",
       "'server.address' must be an IPv4 or IPv6 address, got \"[::1]\""},
      {"server: {trusted_proxies: [10.0.0.0/33]}",
       "'server.trusted_proxies': \"10.0.0.0/33\" has an invalid prefix length (0 to 32)"},
      {"server: {trusted_proxies: [10.0.0.1/8]}",
       "'server.trusted_proxies': \"10.0.0.1/8\" has bits set beyond its /8 prefix"},
      {"server: {trusted_proxies: [proxy.internal]}",
       "'server.trusted_proxies': \"proxy.internal\" is not an IP address or a CIDR range "
       "(such as 10.0.0.0/8)"},
      {"server: {shutdown_timeout_seconds: 0}",
       "'server.shutdown_timeout_seconds' must be at least 1, got 0"},
      {"server: {shutdown_timeout_seconds: -5}",
       "'server.shutdown_timeout_seconds' must be at least 1, got -5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Result<Config> got = LoadYaml(c.yaml);
    ASSERT_FALSE(got.ok());
    // Comparing the whole message also checks that the error names the full dotted key.
    EXPECT_EQ(got.error().message(), OneFailure(c.error));
  }
}

}  // namespace
}  // namespace relay::config
