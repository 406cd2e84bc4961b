// The real binary on the metadata server's identity: no key file anywhere, tokens from a
// metadata-server stand-in, DICOMweb requests to a TLS store stand-in carrying them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "support/metadata_stand_in.h"
#include "support/raw_http.h"
#include "support/relay_process.h"
#include "support/store_stand_ins.h"
#include "support/test_ca.h"
#include "support/tls_server.h"

namespace relay::testing {
namespace {

using ::testing::HasSubstr;

constexpr char kStudies[] = "GET /dicomWeb/studies?limit=1 HTTP/1.1\r\nHost: relay\r\n\r\n";

class MetadataCredentials : public ::testing::Test {
 protected:
  void StartRelay(const std::string& source,
                  std::vector<std::pair<std::string, std::optional<std::string>>> env) {
    env.emplace_back("GCE_METADATA_HOST", metadata_.Host());
    relay_.emplace(Relay::Start(
        {.config_yaml = RelayConfigYaml({.store_origin = store_.Origin(),
                                         .credentials_path = dir_ + "/no-such-key.json",
                                         .google_lines = "  credentials_source: " + source + "\n"}),
         .env = std::move(env)}));
    ASSERT_TRUE(relay_->listening()) << relay_->Stdout() << relay_->Stderr();
    port_ = relay_->port();
  }

  // The relay is stopped before its output is searched, so text written during shutdown is covered
  // too. The access token must appear in neither stream.
  void TearDown() override {
    if (!relay_) return;
    relay_->Stop();
    relay_->ShowOutputOnFailure();
    std::string all = relay_->Stdout() + relay_->Stderr();
    EXPECT_EQ(all.find("ya29.metadata-token"), std::string::npos);
  }

  std::string dir_ = MakeTempDir("relay-md-");
  MetadataStandIn metadata_;
  TlsServer store_;
  uint16_t port_ = 0;
  std::optional<Relay> relay_;
};

TEST_F(MetadataCredentials, RequestsReachTheStoreWithTheMetadataServersToken) {
  StartRelay("metadata", {});
  // Two requests are needed to show reuse: the store must see two, while the metadata server is
  // asked for a token once.
  for (int i = 0; i < 2; ++i) {
    auto r = RoundTrip(port_, kStudies);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  }
  ASSERT_EQ(store_.RequestCount(), 2u);
  for (const RecordedRequest& got : store_.Requests()) {
    // The relay swaps its own /dicomWeb prefix for the store's base path and keeps the query
    // unchanged.
    EXPECT_EQ(got.target, std::string(kStoreBase) + "/studies?limit=1");
    EXPECT_EQ(got.Header("Authorization"), "Bearer ya29.metadata-token");
  }
  // One token for both requests, asked for as a metadata server wants.
  EXPECT_EQ(metadata_.TokenRequests(), 1u);
  for (const RecordedRequest& asked : metadata_.server().Requests()) {
    EXPECT_EQ(asked.Header("Metadata-Flavor"), "Google");
  }
}

TEST_F(MetadataCredentials, DefaultOrderEndsAtTheMetadataServerWithoutAnyFile) {
  // An empty home directory keeps credentials in the real user's home from being found before the
  // metadata server is tried.
  const std::string home = dir_ + "/home";
  std::filesystem::create_directories(home);
  StartRelay("default", {{"GOOGLE_APPLICATION_CREDENTIALS", std::nullopt},
                         {"CLOUDSDK_CONFIG", std::nullopt},
                         {"HOME", home}});
  auto r = RoundTrip(port_, kStudies);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  ASSERT_EQ(store_.RequestCount(), 1u);
  EXPECT_EQ(store_.Requests()[0].Header("Authorization"), "Bearer ya29.metadata-token");
}

TEST_F(MetadataCredentials, AFailingMetadataServerFailsTheRequestNamingIt) {
  StartRelay("metadata", {});
  // The failure is switched on after the start but before the first DICOMweb request, so it hits
  // the first token that a request needs.
  metadata_.SetMode(MetadataStandIn::Mode::kError);
  auto r = RoundTrip(port_, kStudies);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_THAT(r->body,
              HasSubstr("Request failed: failed to get access token: failed to get access token: "
                        "metadata server: cannot fetch token: 500 Internal Server Error"));
  // Without a token the request must stop at the relay and never reach the store.
  EXPECT_EQ(store_.RequestCount(), 0u);
}

}  // namespace
}  // namespace relay::testing
