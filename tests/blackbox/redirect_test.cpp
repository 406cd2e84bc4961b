// Redirects of the store through the real binary: the bearer token and a request body stay
// within the store's origin, and headers that describe the store's connection stay there too.
#include <gtest/gtest.h>

#include <iostream>

#include "support/raw_http.h"
#include "support/relay_process.h"
#include "support/store_stand_ins.h"
#include "support/test_ca.h"
#include "support/tls_server.h"

namespace relay::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kToken[] = "ya29.redirect-test-token-7a2e";
constexpr const char* kBase = kStoreBase;

class StoreRedirects : public ::testing::Test {
 protected:
  void SetUp() override {
    sa_ = WriteServiceAccount(dir_, token_service_.Url("/token"));
    token_service_.SetResponder([](const RecordedRequest&) { return TokenGrant(kToken); });
    capture_.SetResponder([](const RecordedRequest&) { return Reply::Text(200, "captured"); });
    other_port_.SetResponder([](const RecordedRequest&) { return Reply::Text(200, "elsewhere"); });
    relay_.emplace(Relay::Start({.config_yaml = RelayConfigYaml(
                                     {.store_origin = store_.Origin(), .credentials_path = sa_})}));
    ASSERT_TRUE(relay_->listening()) << relay_->Stderr();
    port_ = relay_->port();
  }

  void TearDown() override {
    if (!relay_) return;
    relay_->Stop();
    relay_->ShowOutputOnFailure();
  }

  // The store answers every study search with a redirect of that status to `target`.
  void RedirectTo(int status, std::string target) {
    store_.SetResponder([status, target](const RecordedRequest& r) {
      if (r.target.find("/landed") != std::string::npos) return Reply::Text(200, "landed");
      return Reply::Redirect(status, target);
    });
  }

  std::string dir_ = MakeTempDir("relay-redirect-");
  TlsServer token_service_;
  TlsServer store_;
  TlsServer other_port_;  // https, same host, another port
  TlsServer capture_{TestCa::Shared(), TlsServerOptions{.tls = false, .cert = {}}};
  uint16_t port_ = 0;
  std::string sa_;
  std::optional<Relay> relay_;
};

TEST_F(StoreRedirects, TokenNeverLeavesTheStoresOrigin) {
  const std::string bearer = std::string("Bearer ") + kToken;
  struct Case {
    const char* what;
    TlsServer* target;
    std::string location;
  };
  const Case cases[] = {
      {"plain http, another port", &capture_, capture_.Url("/landed?PatientName=DOE")},
      {"https, another port", &other_port_, other_port_.Url("/landed?PatientName=DOE")},
  };
  for (const auto& c : cases) {
    RedirectTo(302, c.location);
    const size_t before = c.target->RequestCount();
    auto r = RoundTrip(port_, "GET /dicomWeb/studies?PatientName=DOE HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 200) << c.what;
    ASSERT_EQ(c.target->RequestCount(), before + 1) << c.what;
    const RecordedRequest got = c.target->Requests().back();
    EXPECT_FALSE(got.Has("Authorization")) << c.what;
    EXPECT_EQ(got.target, "/landed?PatientName=DOE") << c.what;
    // The Referer names the store's URL without its query, and only on the same host.
    EXPECT_EQ(got.Header("Referer").find("PatientName"), std::string::npos) << c.what;
    EXPECT_EQ(store_.Requests().back().Header("Authorization"), bearer) << c.what;
  }
  // Within the origin the token is kept.
  RedirectTo(307, std::string(kBase) + "/landed");
  auto r = RoundTrip(port_, "GET /dicomWeb/studies HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "landed");
  const RecordedRequest landed = store_.Requests().back();
  EXPECT_EQ(landed.target, std::string(kBase) + "/landed");
  EXPECT_EQ(landed.Header("Authorization"), bearer);
}

TEST_F(StoreRedirects, BodyIsNotRepeatedToAnotherOrigin) {
  const std::string upload =
      "POST /dicomWeb/studies HTTP/1.1\r\nHost: x\r\nContent-Type: application/dicom\r\n"
      "Content-Length: 7\r\n\r\nPAYLOAD";
  for (TlsServer* target : {&capture_, &other_port_}) {
    RedirectTo(307, target->Url("/landed"));
    auto r = RoundTrip(port_, upload);
    ASSERT_TRUE(r);
    EXPECT_GE(r->status, 500);  // ended with an error, never sent there without its body
    EXPECT_EQ(target->RequestCount(), 0u);
  }
  const std::string all = relay_->Stdout() + relay_->Stderr();
  EXPECT_NE(all.find("the request body is not sent to another origin"), std::string::npos) << all;
  // To the store itself the body goes again.
  RedirectTo(308, std::string(kBase) + "/landed");
  auto r = RoundTrip(port_, upload);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  const RecordedRequest landed = store_.Requests().back();
  EXPECT_EQ(landed.method, "POST");
  EXPECT_EQ(landed.body, "PAYLOAD");
  EXPECT_EQ(landed.Header("Authorization"), std::string("Bearer ") + kToken);
}

// A store that ends its connection after each reply says so in Connection headers; they describe
// the store's connection, not the viewer's, which stays open for the next request.
TEST_F(StoreRedirects, StoresConnectionHeadersStayWithTheStore) {
  store_.SetResponder([](const RecordedRequest&) {
    Reply r = Reply::Text(200, "closing");
    r.close = true;  // "Connection: close", and the store closes
    return r.With("Connection", "X-Store-Hop").With("X-Store-Hop", "1").With("Keep-Alive", "5");
  });
  auto viewer = RawConnection::Connect(port_);
  ASSERT_TRUE(viewer);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(viewer->Send("GET /dicomWeb/studies HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = viewer->ReadReply();
    ASSERT_TRUE(r) << "request " << i;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "closing");
    EXPECT_NE(r->Header("Connection"), "close") << "request " << i;
    EXPECT_FALSE(r->HasHeader("X-Store-Hop"));
    EXPECT_FALSE(r->HasHeader("Keep-Alive"));
  }
  EXPECT_EQ(store_.RequestCount(), 2u);
}

}  // namespace
}  // namespace relay::testing
