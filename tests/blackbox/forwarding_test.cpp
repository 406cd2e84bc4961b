// DICOMweb forwarding through the real binary to a TLS store stand-in, with tokens from a token
// service stand-in: what reaches the store, what comes back, and the records left behind.
#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <thread>

#include "support/jwt_verify.h"
#include "support/raw_http.h"
#include "support/relay_process.h"
#include "support/store_stand_ins.h"
#include "support/test_ca.h"
#include "support/tls_server.h"

namespace relay::testing {
namespace {

using namespace std::chrono_literals;

// Runs the relay between two local TLS servers, one issuing tokens and one playing the store, and
// checks both sides of a forwarded request. The fixture prepares a service account and a token
// responder that verifies the relay's signed grant; a test may replace a responder before it
// starts the relay with the addresses of both servers. A viewer request then leads to a token
// request, a store call with that token and a reply, after which the tests compare what the store
// recorded, what came back and what was logged. Tear-down stops the relay and searches its output
// for secrets.
constexpr char kToken[] = "ya29.test-access-token-4f1c";
constexpr const char* kBase = kStoreBase;

// A reply with a body of the given type (Reply::Text always says text/plain).
Reply Typed(int status, std::string body, std::string type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(type));
  return r;
}

class Forwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    sa_ = WriteServiceAccount(dir_, token_service_.Url("/token"));
    // Derives the public key from the private key that lies beside the service account file, so
    // CheckGrant can verify the signature the relay really made.
    ASSERT_EQ(RunProgram({"openssl", "pkey", "-in", dir_ + "/sa-key.pem", "-pubout", "-out",
                          dir_ + "/sa-pub.pem"},
                         dir_ + "/openssl-pub.log"),
              0);
    public_key_ = ReadFile(dir_ + "/sa-pub.pem");
    // A refused grant answers 400 with the reason in its description. The relay passes token
    // errors on in its own reply, so a failing test can show which check was missed.
    token_service_.SetResponder([this](const RecordedRequest& req) {
      if (std::string problem = CheckGrant(req); !problem.empty()) {
        return Typed(400, R"({"error":"invalid_grant","error_description":")" + problem + "\"}",
                     "application/json");
      }
      return Typed(200,
                   std::string(R"({"access_token":")") + kToken +
                       R"(","expires_in":3600,"token_type":"Bearer"})",
                   "application/json");
    });
  }

  // What a token service checks of a JWT bearer grant; the empty text when all is well.
  std::string CheckGrant(const RecordedRequest& req) const {
    // The checks run in order and the first problem found is returned, so later ones may assume
    // what earlier ones established.
    if (req.method != "POST" || req.target != "/token") return "wrong endpoint";
    if (req.Header("Content-Type") != "application/x-www-form-urlencoded") return "not a form";
    // The comparison is on the encoded form, which also fixes the parameter order. Everything
    // after "assertion=" is taken as the JWT, whose base64url characters and dots need no
    // decoding.
    constexpr std::string_view kGrant =
        "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=";
    if (!req.body.starts_with(kGrant)) return "wrong grant type";
    // The signature is verified before any header field or claim is looked at.
    auto jwt = VerifyRs256Jwt(std::string_view(req.body).substr(kGrant.size()), public_key_);
    if (!jwt.ok()) return "bad signature";
    const auto& h = jwt->header;
    const auto& c = jwt->claims;
    // A missing member yields the default given to value() and so fails like a wrong one.
    if (h.value("alg", "") != "RS256" || h.value("typ", "") != "JWT" ||
        h.value("kid", "") != "key-1") {
      return "bad header";
    }
    if (c.value("iss", "") != "relay@test-project.iam.gserviceaccount.com" ||
        c.value("scope", "") != "https://www.googleapis.com/auth/cloud-platform" ||
        c.value("aud", "") != token_service_.Url("/token")) {
      return "bad claims";
    }
    int64_t iat = c.value("iat", int64_t{0}), exp = c.value("exp", int64_t{0});
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    // The lifetime must be exactly one hour, and iat must lie 5 to 60 seconds in the past. With
    // now at 1000, an iat from 940 to 995 passes, while 996 fails, so the relay has to backdate
    // its grants a little.
    if (exp - iat != 3600 || iat > now - 5 || iat < now - 60) return "bad times";
    return "";
  }

  // The text in extra_server goes into the server section of the YAML, so it needs that section's
  // two-space indent and a closing newline, as in "  max_request_body_bytes: 1000\n".
  void StartRelay(const std::string& extra_server = "", const std::string& level = "info") {
    relay_.emplace(
        Relay::Start({.config_yaml = RelayConfigYaml({.store_origin = store_.Origin(),
                                                      .credentials_path = sa_,
                                                      .log_level = level,
                                                      .server_lines = extra_server,
                                                      .top_lines = "allowed_origins: ['*']\n"})}));
    // A failed ASSERT returns only from this helper. The calling test carries on, with port_ still
    // 0.
    ASSERT_TRUE(relay_->listening()) << relay_->Stderr();
    port_ = relay_->port();
  }

  // The relay is stopped before its output is read, so records written during shutdown are
  // searched too. A test that never started a relay has nothing to check.
  void TearDown() override {
    if (relay_) {
      relay_->Stop();
      relay_->ShowOutputOnFailure();
      // No secret ever reaches an output.
      std::string all = relay_->Stdout() + relay_->Stderr();
      EXPECT_EQ(all.find(kToken), std::string::npos);
      EXPECT_EQ(all.find("PRIVATE KEY"), std::string::npos);
    }
  }

  std::optional<RawReply> Send(const std::string& request, bool head = false) {
    return RoundTrip(port_, request, head);
  }

  std::string dir_ = MakeTempDir("relay-fwd-");
  TlsServer token_service_;
  TlsServer store_;
  uint16_t port_ = 0;
  std::string sa_;
  std::string public_key_;
  // Declared last and therefore destroyed first, so the relay is gone before the two servers it
  // talks to.
  std::optional<Relay> relay_;
};

TEST_F(Forwarding, RequestReachesTheStoreWithTheBearerTokenAndTheReplyComesBack) {
  // The store sends two Link lines, and the viewer is expected to receive only the first.
  store_.SetResponder([](const RecordedRequest&) {
    return Typed(200, R"([{"0020000D":{"vr":"UI","Value":["1.2.3"]}}])", "application/dicom+json")
        .With("Link", "<a>; rel=next")
        .With("Link", "<b>; rel=prev");
  });
  StartRelay();
  // The viewer's own Authorization must be replaced by the bearer token, and of the two Accept
  // lines only the first may go on.
  auto r = Send(
      "GET /dicomWeb/studies?limit=10&PatientName=DOE^J*&includefield=a,b HTTP/1.1\r\n"
      "Host: relay\r\nAuthorization: Basic dXNlcjpwYXNz\r\nAccept: application/dicom+json\r\n"
      "Accept: text/html\r\nOrigin: https://viewer.example\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"([{"0020000D":{"vr":"UI","Value":["1.2.3"]}}])");
  EXPECT_EQ(r->Header("Content-Type"), "application/dicom+json");
  EXPECT_EQ(r->HeaderValues("Link"), std::vector<std::string>{"<a>; rel=next"});

  ASSERT_EQ(store_.RequestCount(), 1u);
  RecordedRequest got = store_.Requests()[0];
  EXPECT_EQ(got.method, "GET");
  // The query arrives sorted by name in byte order, so the capital P of PatientName precedes
  // includefield and limit. Its values are escaped again: ^ becomes %5E, * becomes %2A and the
  // comma becomes %2C.
  EXPECT_EQ(got.target,
            std::string(kBase) + "/studies?PatientName=DOE%5EJ%2A&includefield=a%2Cb&limit=10");
  EXPECT_EQ(got.Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(got.Count("Authorization"), 1u);
  EXPECT_EQ(got.Header("Accept"), "application/dicom+json");
  EXPECT_EQ(got.Count("Accept"), 1u);
  EXPECT_EQ(got.Header("Origin"), "https://viewer.example");
  // Host names the store, not the "relay" that the viewer sent.
  EXPECT_EQ(got.Header("Host"), "127.0.0.1:" + std::to_string(store_.port()));

  auto plain = relay_->PlainLines();
  ASSERT_EQ(plain.size(), 1u) << relay_->Stdout();
  EXPECT_EQ(plain[0], "Requesting URL: " + store_.Origin() + kBase +
                          "/studies?PatientName=DOE%5EJ%2A&includefield=a%2Cb&limit=10");
  // The "API Request" record is written after "DICOM Access", so once it has appeared the audit
  // record can be read without a further wait.
  ASSERT_TRUE(relay_->WaitForRecord("API Request", 5s));
  auto audit = relay_->Records("DICOM Access");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["userID"], "TODO: userID");
  EXPECT_EQ(audit[0]["action"], "GET");
  EXPECT_EQ(audit[0]["resource"], "/dicomWeb/studies");
  EXPECT_EQ(audit[0]["status"], 200);
}

TEST_F(Forwarding, StoreErrorsAreRelayedWithTheirBodyAndType) {
  store_.SetResponder([](const RecordedRequest&) {
    // The charset suffix makes this type differ from a bare application/json, so the check below
    // shows that the store's own value is relayed.
    return Typed(404, R"({"error":{"code":404,"message":"not found"}})",
                 "application/json; charset=utf-8");
  });
  StartRelay();
  auto r = Send("GET /dicomWeb/studies/9.9.9/metadata HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r->body, R"({"error":{"code":404,"message":"not found"}})");
}

TEST_F(Forwarding, ChunkedUploadReachesTheStoreWholeWithItsLength) {
  StartRelay();
  std::string part1(70000, 'a'), part2(5000, 'b');
  std::ostringstream req;
  // std::hex stays in force for both sizes, as chunk lengths are hexadecimal: 70000 is written as
  // 11170 and 5000 as 1388.
  req << "POST /dicomWeb/studies HTTP/1.1\r\nHost: x\r\n"
      << "Content-Type: multipart/related; type=\"application/dicom\"; boundary=x\r\n"
      << "Transfer-Encoding: chunked\r\n\r\n"
      << std::hex << part1.size() << "\r\n"
      << part1 << "\r\n"
      << part2.size() << "\r\n"
      << part2 << "\r\n0\r\n\r\n";
  auto r = Send(req.str());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(store_.RequestCount(), 1u);
  RecordedRequest got = store_.Requests()[0];
  EXPECT_EQ(got.body, part1 + part2);
  // The two chunks reach the store as one body of 75000 bytes with a declared length, and the
  // chunked framing ends at the relay.
  EXPECT_EQ(got.Header("Content-Length"), std::to_string(part1.size() + part2.size()));
  EXPECT_FALSE(got.Has("Transfer-Encoding"));
}

TEST_F(Forwarding, DeclaredBodyOverTheBoundIs413AndNothingIsForwarded) {
  StartRelay("  max_request_body_bytes: 1000\n");
  // One byte over the configured bound of 1000, the smallest body that must be refused.
  auto r = Send("POST /dicomWeb/studies HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n" +
                std::string(1001, 'x'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "Request body too large\n");
  EXPECT_EQ(store_.RequestCount(), 0u);
}

TEST_F(Forwarding, PathLeavingTheStoreIs400AndNotForwarded) {
  StartRelay();
  // The first two targets climb out of the store's path, once plainly and once with escaped dots.
  // The others hold an escaped ? and #, which would start a query or a fragment if they were
  // decoded into the store URL.
  for (const char* target :
       {"/dicomWeb/studies/../x", "/dicomWeb/%2e%2e/x", "/dicomWeb/a%3Fb", "/dicomWeb/a%23b"}) {
    auto r = Send(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 400) << target;
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(store_.RequestCount(), 0u);
}

TEST_F(Forwarding, TokenFailureIs500WithTheDoubledPrefixAndNoUpstreamCall) {
  token_service_.SetResponder(
      [](const RecordedRequest&) { return Reply::Text(400, R"({"error":"invalid_grant"})"); });
  StartRelay();
  auto r = Send("GET /dicomWeb/studies HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  // rfind with position 0 can match only at the start, so this is a prefix test. The repeated
  // phrase is expected.
  EXPECT_EQ(r->body.rfind("Request failed: failed to get access token: failed to get access "
                          "token: ",
                          0),
            0u)
      << r->body;
  EXPECT_NE(r->body.find("invalid_grant"), std::string::npos);
  EXPECT_EQ(store_.RequestCount(), 0u);
  // The plain "Requesting URL" line must not appear when no token was obtained, because no store
  // call is made.
  EXPECT_TRUE(relay_->PlainLines().empty());
  ASSERT_TRUE(relay_->WaitForRecord("API Request", 5s));
  auto failed = relay_->Records("Request forwarding failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
}

TEST_F(Forwarding, OneTokenRequestForManyCalls) {
  StartRelay();
  std::vector<std::thread> callers;
  // Eight threads making five calls each give the 40 store requests counted below. They start
  // without a cached token, so simultaneous first calls must share a single token request, and the
  // 3600-second lifetime covers the rest.
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([this] {
      for (int j = 0; j < 5; ++j) {
        auto r = Send("GET /dicomWeb/studies HTTP/1.1\r\nHost: x\r\n\r\n");
        // An empty reply fails the expectation instead of being dereferenced.
        EXPECT_TRUE(r && r->status == 200);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(store_.RequestCount(), 40u);
  EXPECT_EQ(token_service_.RequestCount(), 1u);
}

TEST_F(Forwarding, ViewerGoingAwayCancelsTheUpstreamCall) {
  store_.SetResponder([](const RecordedRequest&) {
    Reply r = Reply::Text(200, "late");
    // The delay is longer than the three-second wait for the record below. The record can appear
    // in time only if the relay drops the store call when the viewer leaves.
    r.delay = 5s;
    return r;
  });
  StartRelay();
  {
    auto conn = RawConnection::Connect(port_);
    ASSERT_TRUE(conn);
    conn->Send("GET /dicomWeb/studies HTTP/1.1\r\nHost: x\r\n\r\n");
    // Hanging up before the store has the request would leave no upstream call to cancel.
    ASSERT_TRUE(store_.WaitForRequests(1, 10s));
  }  // the viewer hangs up
  ASSERT_TRUE(relay_->WaitForRecord("API Request", 3s)) << relay_->Stdout();
  auto api = relay_->Records("API Request");
  // Status 500 is recorded in both the request and the audit record, although the viewer is no
  // longer there to receive it.
  EXPECT_EQ(api[0]["status"], 500);
  auto audit = relay_->Records("DICOM Access");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["status"], 500);
  EXPECT_EQ(relay_->Records("Request forwarding failed").size(), 1u);
}

TEST_F(Forwarding, DebugRecordComesFirst) {
  StartRelay("", "debug");
  auto r = Send("GET /dicomWeb/studies/?x=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  // This record is the last of the sequence, so the earlier ones are present once it has been
  // seen.
  ASSERT_TRUE(relay_->WaitForRecord("API Request", 5s));
  std::vector<std::string> msgs;
  for (auto& rec : relay_->Records()) msgs.push_back(rec.value("msg", ""));
  std::vector<std::string> want = {"Starting server", "Forwarding request", "DICOM Access",
                                   "API Request"};
  // Compares the full list, so an additional, missing or reordered record fails. The plain URL
  // line is not among these records.
  EXPECT_EQ(msgs, want);
  auto fwd = relay_->Records("Forwarding request");
  // The path is logged without the /dicomWeb prefix and without the trailing slash, while url
  // keeps the request target as it was sent.
  EXPECT_EQ(fwd[0]["path"], "studies");
  EXPECT_EQ(fwd[0]["method"], "GET");
  EXPECT_EQ(fwd[0]["url"], "/dicomWeb/studies/?x=1");
}

}  // namespace
}  // namespace relay::testing
