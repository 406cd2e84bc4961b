// Start-up with a configuration that loads but holds mistakes: one warn record for each, then
// the service starts and serves as usual.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/raw_http.h"
#include "support/relay_process.h"
#include "support/test_ca.h"

namespace relay::testing {
namespace {

using nlohmann::json;

// Checks that configuration mistakes are reported in a fixed order and do not keep the relay from
// serving. The test starts the relay with misspelled keys, an empty identifier and doubtful
// origins, gets 200 from /health, then stops it and reads its records. Expected records merge a
// fixed level and msg with the fields of a case, and are compared whole once the fields that vary
// are taken out.
json Warn(const std::string& msg, json fields) {
  json record = {{"level", "warn"}, {"msg", msg}};
  record.update(fields);
  return record;
}

TEST(ConfigWarnings, WarnRecordsAtStartUpThenTheServiceServes) {
  const std::string dir = MakeTempDir("relay-warnings-");
  const std::string sa = WriteServiceAccount(dir, "https://127.0.0.1:1/token");
  // The misspelled projectid leaves project_id unset, so that one mistake is expected to give two
  // warnings. The correct credentials_path is present beside its misspelling, and the wildcard
  // origin is valid, so neither adds another.
  Relay relay = Relay::Start(
      {.config_yaml = "server:\n  port: 0"
                      "\ngoogle:\n  projectid: p\n  location: l\n  dataset: ''\n"
                      "  dicom_store: s\n  credentials_path: " +
                      sa + "\n  credentals_path: " + sa +
                      "\nallowed_origins: [viewer.example.org, 'https://viewer.example.org/', "
                      "'https://*.example.org']\n"});
  ASSERT_TRUE(relay.listening()) << relay.Stdout() << relay.Stderr();

  auto conn = RawConnection::Connect(relay.port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto reply = conn->ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  ASSERT_EQ(relay.Stop(), 0);

  const std::string unknown = "Unknown configuration key, ignored";
  const std::string empty = "Store identifier is empty: every DICOMweb request will fail";
  const std::string never = "Allowed origin can never match a browser's Origin header";
  const std::vector<json> want = {
      Warn(unknown, {{"key", "google.projectid"}, {"hint", "did you mean google.project_id?"}}),
      Warn(unknown,
           {{"key", "google.credentals_path"}, {"hint", "did you mean google.credentials_path?"}}),
      Warn(empty, {{"key", "google.project_id"}}),
      Warn(empty, {{"key", "google.dataset"}}),
      Warn(never, {{"origin", "viewer.example.org"}, {"reason", "no scheme"}}),
      Warn(never, {{"origin", "https://viewer.example.org/"},
                   {"reason", "trailing slash"},
                   {"hint", "did you mean https://viewer.example.org?"}}),
  };
  std::vector<json> records = relay.Records();
  // Strictly greater, because the record just after the expected warnings is read below.
  ASSERT_GT(records.size(), want.size()) << relay.Stdout();
  for (size_t i = 0; i < want.size(); ++i) {
    json got = records[i];
    // Time and caller differ between runs and builds, so they need only be non-empty before they
    // are removed for the exact comparison.
    EXPECT_FALSE(got.value("time", "").empty()) << got;
    EXPECT_FALSE(got.value("caller", "").empty()) << got;
    got.erase("time");
    got.erase("caller");
    EXPECT_EQ(got, want[i]);
  }
  // Once each, and all before the server starts.
  EXPECT_EQ(records[want.size()]["msg"], "Starting server") << relay.Stdout();
  // A repeated or additional warning after start-up fails here.
  for (size_t i = want.size(); i < records.size(); ++i) {
    EXPECT_NE(records[i]["level"], "warn") << records[i];
  }
}

}  // namespace
}  // namespace relay::testing
