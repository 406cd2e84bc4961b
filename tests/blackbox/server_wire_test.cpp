// The inbound HTTP/1.1 server of the real binary, byte by byte: trailer fields of a chunked
// upload, chunked HTTP/1.0 requests, a request still arriving when a graceful stop begins.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <csignal>
#include <iostream>
#include <thread>

#include "support/raw_http.h"
#include "support/relay_process.h"
#include "support/store_stand_ins.h"
#include "support/test_ca.h"
#include "support/tls_server.h"

namespace relay::testing {
namespace {

using namespace std::chrono_literals;

class ServerWire : public ::testing::Test {
 protected:
  void SetUp() override {
    token_service_.SetResponder([](const RecordedRequest&) { return TokenGrant("tok"); });
    store_.SetResponder([](const RecordedRequest&) { return Reply::Text(200, "stored"); });
    std::string sa = WriteServiceAccount(dir_, token_service_.Url("/token"));
    relay_.emplace(Relay::Start({.config_yaml = RelayConfigYaml(
                                     {.store_origin = store_.Origin(), .credentials_path = sa})}));
    ASSERT_TRUE(relay_->listening()) << relay_->Stderr();
    port_ = relay_->port();
  }

  void TearDown() override {
    if (relay_ && HasFailure()) {
      relay_->Stop();
      relay_->ShowOutputOnFailure();
    }
  }

  RawConnection Connect() {
    auto c = RawConnection::Connect(port_);
    EXPECT_TRUE(c.has_value());
    // ASSERT macros cannot be used in a function that returns a value, so a failed connection ends
    // the whole test program rather than dereferencing an empty optional.
    if (!c) std::abort();
    return std::move(*c);
  }

  std::string dir_ = MakeTempDir("relay-wire-");
  uint16_t port_ = 0;
  TlsServer token_service_;
  TlsServer store_;
  std::optional<Relay> relay_;
};

TEST_F(ServerWire, TrailerFieldsOfAChunkedUploadNeverReachTheStore) {
  auto reply = RoundTrip(port_,
                         "POST /dicomWeb/studies HTTP/1.1\r\nHost: x\r\nX-Before: 1\r\n"
                         "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n"
                         "X-Trailer: sneaked\r\nX-Goog-User-Project: other\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  ASSERT_EQ(store_.RequestCount(), 1u);
  RecordedRequest got = store_.Requests()[0];
  EXPECT_EQ(got.body, "hello");
  // The ordinary header field does arrive, so the two absences below are about fields sent after
  // the zero-length chunk, not about unknown fields in general.
  EXPECT_EQ(got.Header("X-Before"), "1");
  EXPECT_FALSE(got.Has("X-Trailer"));
  EXPECT_FALSE(got.Has("X-Goog-User-Project"));
}

TEST_F(ServerWire, ChunkedHttp10RequestIsAnsweredThenTheConnectionCloses) {
  RawConnection c = Connect();
  // Both requests go out in one write, so the second is already on its way when the first is
  // answered.
  ASSERT_TRUE(
      c.Send("POST /dicomWeb/studies HTTP/1.0\r\nConnection: keep-alive\r\n"
             "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
             "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto reply = c.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "stored");
  EXPECT_NE(reply->Header("Connection"), "keep-alive");
  EXPECT_TRUE(c.WaitForClose(5s));
  // A reply to the second request would be left over here.
  EXPECT_TRUE(c.pending().empty());
  ASSERT_EQ(store_.RequestCount(), 1u);
  EXPECT_EQ(store_.Requests()[0].body, "hello");
}

TEST_F(ServerWire, AGracefulStopLetsARequestInMidHeaderFinish) {
  RawConnection c = Connect();
  ASSERT_TRUE(c.Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  // One complete exchange first: the connection is then a kept-alive one when the partial request
  // arrives on it.
  ASSERT_TRUE(c.ReadReply());
  ASSERT_TRUE(c.Send("GET /health HTTP/1.1\r\nHo"));
  // Until the service's side has acknowledged the bytes, they might not have arrived.
  int unacknowledged = 1;
  // SIOCOUTQ reports the bytes not yet acknowledged by the peer. The count starts at 1 so that the
  // loop asks at least once; 500 rounds of 2 ms bound the wait to about a second.
  for (int i = 0; i < 500 && unacknowledged != 0; ++i) {
    ASSERT_EQ(ioctl(c.fd(), SIOCOUTQ, &unacknowledged), 0);
    if (unacknowledged != 0) std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(unacknowledged, 0);
  ASSERT_TRUE(relay_->process().Signal(SIGTERM));
  // Once the listener is gone the stop is under way; give it a few rounds of closing idle
  // connections before the header is completed.
  for (int i = 0; i < 1000 && RawConnection::Connect(port_, false, 100ms); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(50ms);
  // Completes the field name cut off earlier: "Ho" and "st: x" make "Host: x".
  ASSERT_TRUE(c.Send("st: x\r\n\r\n"));
  auto reply = c.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_TRUE(c.WaitForClose(5s));
  EXPECT_EQ(relay_->process().Wait(15s), 0) << relay_->Stdout();
}

}  // namespace
}  // namespace relay::testing
