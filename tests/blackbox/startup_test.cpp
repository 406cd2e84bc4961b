// Start-up as a user meets it: configuration and credential failures, ports that cannot be
// opened. Every case runs the real binary in a fresh working directory.
#include <gtest/gtest.h>

#include <regex>

#include "support/raw_http.h"
#include "support/relay_process.h"
#include "support/test_ca.h"

namespace relay::testing {
namespace {

using namespace std::chrono_literals;

// Starts the relay with settings that are broken or at the edge of what is allowed, and checks its
// exit status and what it writes. A configuration that cannot be loaded is reported as a plain
// line on standard error; failures after loading appear as structured records. Cases meant to fail
// pass wait_until_listening = false and wait for exit status 1 before reading the output. Where
// records are counted, the settings have to be free of other warnings, or the counts and indices
// shift.
const std::regex kPlainLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// Store identifiers and allowed origins that draw no configuration warning, for the cases whose
// records are counted: appended where the google section ends the file.
const std::string kSoundRest =
    "  project_id: p\n  location: l\n  dataset: d\n  dicom_store: s\nallowed_origins: ['*']\n";

// The name becomes part of the test's name, so GoogleTest allows only letters, digits and
// underscores in it, and it must be unique within the suite. The message may contain $DIR, which
// the test replaces with the relay's working directory.
struct ConfigFailure {
  const char* name;
  const char* config_yaml;  // nullptr: no configuration file at all
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  const char* message;  // what follows "Failed to load configuration: "
};

class ConfigFailureTest : public ::testing::TestWithParam<ConfigFailure> {};

TEST_P(ConfigFailureTest, PlainLineOnStandardErrorAndStatusOne) {
  const ConfigFailure& c = GetParam();
  Relay relay = Relay::Start({.config_yaml = c.config_yaml ? c.config_yaml : "",
                              .env = c.env,
                              .wait_until_listening = false});
  ASSERT_EQ(relay.process().Wait(15s), 1);
  std::string err = relay.Stderr();
  std::string expected = std::string("Failed to load configuration: ") + c.message;
  std::string dir = relay.work_dir();
  // Replaces each $DIR, searching from the start after every replacement. With the directory
  // /tmp/a, "[$DIR/config $DIR]" becomes "[/tmp/a/config /tmp/a]" in two rounds. The loop ends
  // because the directory's own name does not contain the marker.
  for (size_t at; (at = expected.find("$DIR")) != std::string::npos;) {
    expected.replace(at, 4, dir);
  }
  EXPECT_TRUE(std::regex_search(err, kPlainLine)) << err;
  // The time stamp is 20 characters long: 10 for the date, a space, 8 for the time and a space.
  // Without this check substr would throw on shorter output.
  ASSERT_GE(err.size(), 20u);
  // The entire remainder is compared, so an additional line on standard error fails the test too.
  EXPECT_EQ(err.substr(20), expected + "\n");
  EXPECT_EQ(relay.Stdout(), "");
}

// In the second case the file holds a valid port and the environment a bad one; the error quotes
// "abc", so the environment takes precedence. The third shows that decoding goes on after the
// first bad value and reports both in one message, with the count in front.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigFailureTest,
    ::testing::Values(
        ConfigFailure{"NoFile",
                      nullptr,
                      {},
                      "failed to read config file: Config File \"config\" Not Found in "
                      "\"[$DIR/config $DIR]\""},
        ConfigFailure{"PortFromEnvironmentNotAnInteger",
                      "server:\n  port: 8080\n",
                      {{"SERVER_PORT", "abc"}},
                      "failed to unmarshal config: 1 error(s) decoding:\n\n"
                      "* cannot parse 'server.port' as int: parsing \"abc\": invalid syntax"},
        ConfigFailure{"TwoErrorsSorted",
                      "server:\n  port: x\n  read_timeout_seconds: y\n",
                      {},
                      "failed to unmarshal config: 2 error(s) decoding:\n\n"
                      "* cannot parse 'server.port' as int: parsing \"x\": invalid syntax\n"
                      "* cannot parse 'server.read_timeout_seconds' as int: parsing \"y\": "
                      "invalid syntax"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Startup, YamlSyntaxErrorNamesTheLine) {
  Relay relay =
      Relay::Start({.config_yaml = "server:\n  port: [1, 2\n", .wait_until_listening = false});
  ASSERT_EQ(relay.process().Wait(15s), 1);
  EXPECT_NE(relay.Stderr().find("Failed to load configuration: failed to read config file: "
                                "While parsing config: "),
            std::string::npos)
      << relay.Stderr();
  // The parser's own wording is left open apart from this one word.
  EXPECT_NE(relay.Stderr().find("line"), std::string::npos);
}

// Only the start of the error is pinned, because what follows can come from the system or the JSON
// parser. The name is subject to the same GoogleTest rules as any parameter name.
struct CredentialFailure {
  const char* name;
  const char* credentials;  // nullptr: the path names no file
  const char* error_prefix;
};

class CredentialFailureTest : public ::testing::TestWithParam<CredentialFailure> {};

TEST_P(CredentialFailureTest, FatalRecordBeforeAnyPortOpens) {
  const CredentialFailure& c = GetParam();
  std::string dir = MakeTempDir("relay-creds-");
  std::string path = dir + "/credentials.json";
  // For the missing-file case nothing is written, and the path points into a newly made directory
  // where no such file exists.
  if (c.credentials) WriteFile(path, c.credentials);
  Relay relay =
      Relay::Start({.config_yaml = "server:\n  port: 0\ngoogle:\n  credentials_path: " + path +
                                   "\n" + kSoundRest,
                    .wait_until_listening = false});
  ASSERT_EQ(relay.process().Wait(15s), 1);
  auto records = relay.Records();
  // A single record means that "Starting server" was never logged, so the failure came before the
  // listening stage. It also relies on kSoundRest to keep configuration warnings out.
  ASSERT_EQ(records.size(), 1u) << relay.Stdout();
  EXPECT_EQ(records[0]["level"], "fatal");
  EXPECT_EQ(records[0]["msg"], "Failed to initialize Google auth client");
  std::string error = records[0].value("error", "");
  // Searching backwards from position 0 can match only at position 0, which makes this a
  // starts-with test. A missing error field was read as an empty string above and fails here
  // instead of throwing.
  EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
  EXPECT_TRUE(records[0].contains("stacktrace"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CredentialFailureTest,
    ::testing::Values(
        CredentialFailure{"Missing", nullptr, "failed to read credentials file: "},
        CredentialFailure{"EmptyObject", "{}",
                          "failed to initialize Google client: missing 'type' field in "
                          "credentials"},
        CredentialFailure{"UnknownType", R"({"type":"_user_"})",
                          "failed to initialize Google client: unknown credential type: "
                          "\"_user_\""},
        CredentialFailure{"NotJson", "not json", "failed to initialize Google client: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Startup, EmptyConfigurationEndsAtTheCredentials) {
  // A lone newline is a configuration file without any settings. Loading succeeds, and the first
  // thing that stops the start is the credentials.
  Relay relay = Relay::Start({.config_yaml = "\n", .wait_until_listening = false});
  ASSERT_EQ(relay.process().Wait(15s), 1);
  auto records = relay.Records();
  // The configuration's warnings first: four empty store identifiers, every origin allowed.
  ASSERT_EQ(records.size(), 6u) << relay.Stdout();
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(records[i]["level"], "warn") << records[i];
  // Indices 0 to 3 belong to the store identifiers, 4 to the origins and 5 to the fatal record.
  EXPECT_EQ(records[4]["msg"], "No allowed_origins configured: every origin is allowed");
  EXPECT_EQ(records[5]["msg"], "Failed to initialize Google auth client");
}

// The parameter is 64 bits wide so that it can hold numbers that are no valid port.
class BadPortTest : public ::testing::TestWithParam<int64_t> {};

TEST_P(BadPortTest, StartingServerThenServerFailed) {
  std::string dir = MakeTempDir("relay-port-");
  // No token service runs here. The file only has to be a well-formed service account, as the test
  // ends before a token is needed.
  std::string sa = WriteServiceAccount(dir, "https://127.0.0.1:1/token");
  Relay relay =
      Relay::Start({.config_yaml = "server:\n  port: " + std::to_string(GetParam()) +
                                   "\ngoogle:\n  credentials_path: " + sa + "\n" + kSoundRest,
                    .wait_until_listening = false});
  ASSERT_EQ(relay.process().Wait(15s), 1);
  auto records = relay.Records();
  ASSERT_EQ(records.size(), 2u) << relay.Stdout();
  EXPECT_EQ(records[0]["msg"], "Starting server");
  // The number is recorded as configured, not cut down to 16 bits, which would turn 70000 into
  // 4464 and -1 into 65535.
  EXPECT_EQ(records[0]["port"], GetParam());
  EXPECT_EQ(records[1]["level"], "fatal");
  EXPECT_EQ(records[1]["msg"], "Server failed");
  EXPECT_FALSE(records[1].value("error", "").empty());
}

// Ports run from 0 to 65535, so the first two values lie just outside either end.
INSTANTIATE_TEST_SUITE_P(OutOfRange, BadPortTest, ::testing::Values(-1, 65536, 70000));

TEST(Startup, PortInUseIsServerFailed) {
  std::string dir = MakeTempDir("relay-inuse-");
  std::string sa = WriteServiceAccount(dir, "https://127.0.0.1:1/token");
  auto config = [&sa](uint16_t port) {
    return "server:\n  port: " + std::to_string(port) + "\ngoogle:\n  credentials_path: " + sa +
           "\n" + kSoundRest;
  };
  // The first relay asks for port 0 and the second is configured with whatever port it was given.
  // The clash is therefore certain without a fixed number that something else on the machine might
  // hold.
  Relay first = Relay::Start({.config_yaml = config(0)});
  ASSERT_TRUE(first.listening());
  Relay second = Relay::Start({.config_yaml = config(first.port()), .wait_until_listening = false});
  ASSERT_EQ(second.process().Wait(15s), 1);
  auto records = second.Records();
  ASSERT_EQ(records.size(), 2u) << second.Stdout();
  EXPECT_EQ(records[0]["msg"], "Starting server");
  EXPECT_EQ(records[0]["port"], first.port());  // the configured port, as nothing was bound
  EXPECT_EQ(records[1]["msg"], "Server failed");
  EXPECT_NE(records[1].value("error", "").find("address already in use"), std::string::npos)
      << records[1];
  // The first relay is unaffected by the failed start of the second and still stops with status 0.
  EXPECT_EQ(first.Stop(), 0);
}

// Port 0: the record names the port the kernel chose, before any request is served, on every
// loopback address.
TEST(Startup, PortZeroRecordsThePortBound) {
  std::string dir = MakeTempDir("relay-bound-");
  std::string sa = WriteServiceAccount(dir, "https://127.0.0.1:1/token");
  Relay relay =
      Relay::Start({.config_yaml = "server:\n  port: 0\ngoogle:\n  credentials_path: " + sa + "\n" +
                                   kSoundRest});
  ASSERT_TRUE(relay.listening()) << relay.Stdout() << relay.Stderr();
  // The same port number is tried over IPv4 and then IPv6, with a new connection for each.
  for (bool ipv6 : {false, true}) {
    auto conn = RawConnection::Connect(relay.port(), ipv6);
    ASSERT_TRUE(conn) << "ipv6 " << ipv6;
    ASSERT_TRUE(conn->Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto reply = conn->ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
  ASSERT_TRUE(relay.WaitForRecord("API Request", 10s));
  EXPECT_EQ(relay.Stop(), 0);
  auto records = relay.Records();
  // The start record and at least one request record must be there before they are indexed below.
  ASSERT_GE(records.size(), 2u) << relay.Stdout();
  EXPECT_EQ(records[0]["msg"], "Starting server");
  EXPECT_EQ(records[0]["level"], "info");
  EXPECT_EQ(records[0]["port"], relay.port());
  EXPECT_NE(relay.port(), 0);
  // Listening on two address families still yields one start record.
  EXPECT_EQ(relay.Records("Starting server").size(), 1u);
  EXPECT_EQ(records[1]["msg"], "API Request");
}

}  // namespace
}  // namespace relay::testing

namespace relay::testing {
namespace {

TEST(Startup, UnreadableCaFileIsAFatalRecord) {
  std::string dir = MakeTempDir("relay-ca-");
  std::string sa = WriteServiceAccount(dir, "https://127.0.0.1:1/token");
  // The ca_file line has to come before kSoundRest, whose first lines continue the google section
  // and whose last line leaves it. The credentials are well formed, so the absent CA file is the
  // only fault, and the one record shows that it is found before the server starts.
  Relay relay = Relay::Start({.config_yaml = "google:\n  credentials_path: " + sa +
                                             "\n  ca_file: " + dir + "/missing.pem\n" + kSoundRest,
                              .wait_until_listening = false});
  ASSERT_EQ(relay.process().Wait(std::chrono::seconds(15)), 1);
  auto records = relay.Records();
  ASSERT_EQ(records.size(), 1u) << relay.Stdout() << relay.Stderr();
  EXPECT_EQ(records[0]["level"], "fatal");
  EXPECT_EQ(records[0]["msg"], "Failed to initialize HTTPS client");
  EXPECT_NE(records[0].value("error", "").find("missing.pem"), std::string::npos) << records[0];
}

}  // namespace
}  // namespace relay::testing

namespace relay::testing {
namespace {

TEST(Startup, StartingServerNamesVersionStoreCredentialKindAndOrigins) {
  std::string dir = MakeTempDir("relay-record-");
  std::string sa = WriteServiceAccount(dir, "https://127.0.0.1:1/token");
  // The endpoint is given with a trailing slash and an explicit port. The expected store_url keeps
  // the port and has a single slash before "v1", so joining the parts must not double it. The four
  // identifiers are written out here instead of using kSoundRest, because each has to be
  // recognisable in that URL.
  Relay relay = Relay::Start(
      {.config_yaml =
           "server:\n  port: 0\ngoogle:\n  project_id: proj\n  location: loc\n  dataset: ds\n"
           "  dicom_store: st\n  api_endpoint: https://store.example.org:8443/\n"
           "  credentials_path: " +
           sa +
           "\nallowed_origins:\n  - https://viewer.example.org\n"
           "  - https://*.example.net\n"});
  ASSERT_TRUE(relay.listening()) << relay.Stdout() << relay.Stderr();
  auto records = relay.Records("Starting server");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["version"], RELAY_VERSION);
  EXPECT_EQ(records[0]["store_url"],
            "https://store.example.org:8443/v1/projects/proj/locations/loc/datasets/ds/"
            "dicomStores/st/dicomWeb");
  EXPECT_EQ(records[0]["credential_kind"], "service_account");
  // The list is recorded as one string, in the configured order, joined by commas without spaces;
  // the wildcard entry stays as written.
  EXPECT_EQ(records[0]["allowed_origins"], "https://viewer.example.org,https://*.example.net");
  EXPECT_EQ(relay.Stop(), 0);
}

}  // namespace
}  // namespace relay::testing
