// The port towards the viewer over TLS and HTTP/2, with real peers (curl, nghttp, h2load) and a
// frame-level peer for what well-behaved clients never do: ALPN, a hundred streams on one
// connection, a reset that cancels its store call, certificates read again on SIGHUP, prior
// knowledge beside HTTP/1.1 on a cleartext port, and the bounds every HTTP/2 server needs.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/h2_peer.h"
#include "support/raw_http.h"
#include "support/relay_process.h"
#include "support/store_stand_ins.h"
#include "support/test_ca.h"
#include "support/tls_server.h"

namespace relay::testing {
namespace {

using namespace std::chrono_literals;

// The HTTP/2 error code ENHANCE_YOUR_CALM (0xb), expected in the GOAWAY that ends a flooding
// connection.
constexpr uint32_t kEnhanceYourCalm = 11;

// The DER of the first certificate in a PEM file; empty when there is none.
std::string CertificateDer(const std::string& pem_file) {
  // A file that cannot be opened and one without a readable certificate both give an empty string,
  // so a caller comparing two results should know that at least one is real.
  FILE* f = std::fopen(pem_file.c_str(), "r");
  if (f == nullptr) return {};
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (cert == nullptr) return {};
  // A null pointer makes i2d_X509 allocate the buffer itself, which is why it is released with
  // OPENSSL_free. A negative length means failure and leaves the result empty.
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  std::string out = n > 0 ? std::string(reinterpret_cast<const char*>(der), n) : std::string();
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

// Tests start the relay with or without TLS and then talk to it through H2Peer, raw HTTP/1.1 or
// real programs. Certificate and key are files of the fixture's own, so a test can replace them
// while the relay runs.
class ViewerTlsH2 : public ::testing::Test {
 protected:
  void SetUp() override {
    token_service_.SetResponder([](const RecordedRequest&) { return TokenGrant("tok"); });
    // The reply repeats the target the store saw, so a body shows both that the request arrived
    // and how its path was mapped. Tests that need delays or large bodies set another responder.
    store_.SetResponder(
        [](const RecordedRequest& r) { return Reply::Text(200, "for " + r.target); });
    // Copies, because the CA is shared between tests and its own files must not be overwritten by
    // the reload tests.
    WriteFile(cert_, ReadFile(ca_.server_cert()));
    WriteFile(key_, ReadFile(ca_.server_key()));
  }

  void TearDown() override {
    // The relay's output is of use only after a failure; relay_ is empty when a test failed before
    // starting it.
    if (relay_ && HasFailure()) {
      relay_->Stop();
      relay_->ShowOutputOnFailure();
    }
  }

  // `tls`: the port speaks TLS with cert_ and key_; `extra`: more lines of the server section.
  void StartRelay(bool tls, const std::string& extra = "") {
    // `extra` is pasted into the YAML, so each of its lines needs the two-space indent and a
    // newline; the TLS lines are added after it.
    std::string lines = extra;
    if (tls) lines += "  tls_cert_file: " + cert_ + "\n  tls_key_file: " + key_ + "\n";
    std::string sa = WriteServiceAccount(dir_, token_service_.Url("/token"));
    relay_.emplace(Relay::Start(
        {.config_yaml = RelayConfigYaml(
             {.store_origin = store_.Origin(), .credentials_path = sa, .server_lines = lines})}));
    ASSERT_TRUE(relay_->listening()) << relay_->Stderr();
  }

  // An empty CA path asks for a cleartext connection, which then begins with HTTP/2 directly. The
  // result can be null after a recorded failure, so callers check it before use.
  std::unique_ptr<H2Peer> Peer(bool tls = true) {
    auto peer = H2Peer::Connect(relay_->port(), tls ? ca_.ca_cert() : "");
    EXPECT_TRUE(peer) << "no connection";
    if (peer) {
      EXPECT_TRUE(peer->Start());
    }
    return peer;
  }

  // One request on a fresh connection; the reply, or status 0.
  H2Reply Fetch(bool tls, std::string_view path = "/dicomWeb/studies") {
    // Stream 1 is free because the connection is new.
    auto peer = Peer(tls);
    if (!peer || !peer->Request(1, "GET", path) || !peer->ReadStream(1)) return {};
    // Returned by value, since the peer is gone once the function returns.
    return peer->replies()[1];
  }

  // Runs a program; its standard output and error.
  std::string Run(const std::vector<std::string>& argv, int* status = nullptr) {
    const std::string log = dir_ + "/program.log";
    // Bounded, whatever the program does.
    std::vector<std::string> bounded = {"timeout", "60"};
    // The program runs under timeout(1): after 60 seconds it is ended and the status is not 0, so
    // a hanging client fails its test instead of blocking the run.
    bounded.insert(bounded.end(), argv.begin(), argv.end());
    const int rc = RunProgram(bounded, log);
    if (status != nullptr) *status = rc;
    return ReadFile(log);
  }

  // Waits (bounded) until `msg` has been logged `n` times.
  bool WaitForRecords(std::string_view msg, size_t n) {
    // 200 rounds of 25 ms give about 5 seconds. `n` counts all such records since the relay
    // started, not just new ones, so a test that repeats an event has to raise it each time.
    for (int i = 0; i < 200; ++i) {
      if (relay_->Records(msg).size() >= n) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  std::string Url(std::string_view scheme, std::string_view path = "/dicomWeb/studies") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(relay_->port()) +
           std::string(path);
  }

  const TestCa& ca_ = TestCa::Shared();
  // Declared before cert_ and key_, whose initial values are built from it.
  std::string dir_ = MakeTempDir("relay-h2-");
  std::string cert_ = dir_ + "/cert.pem";
  std::string key_ = dir_ + "/key.pem";
  TlsServer token_service_;
  TlsServer store_;
  // Declared last, so it is destroyed before the two servers it connects to.
  std::optional<Relay> relay_;
};

// What the default responder answers to /dicomWeb/studies: the service's prefix has been exchanged
// for the store's base.
const std::string kStudies = std::string("for ") + kStoreBase + "/studies";

TEST_F(ViewerTlsH2, CurlAndNghttpNegotiateTheProtocolByAlpn) {
  StartRelay(true);
  struct Case {
    std::vector<std::string> argv;
    std::string expect;  // in the program's output
  };
  const std::string url = Url("https");
  const std::string body = dir_ + "/body";
  const std::vector<Case> cases = {
      {{"curl", "-sS", "--cacert", ca_.ca_cert(), "--http2", "-o", body, "-w",
        "version=%{http_version}", url},
       "version=2"},
      {{"curl", "-sS", "--cacert", ca_.ca_cert(), "--http1.1", "-o", body, "-w",
        "version=%{http_version}", url},
       "version=1.1"},
      {{"nghttp", "-v", url}, "The negotiated protocol: h2"},
  };
  for (const Case& c : cases) {
    // Removes the body left by the case before, so a curl that writes nothing cannot pass on old
    // content.
    std::remove(body.c_str());
    int status = -1;
    std::string out = Run(c.argv, &status);
    EXPECT_EQ(status, 0) << c.argv[0] << ": " << out;
    EXPECT_NE(out.find(c.expect), std::string::npos) << out;
    // curl puts the body into the file given with -o, while nghttp prints it among its frame log.
    std::string got = c.argv[0] == "curl" ? ReadFile(body) : out;
    EXPECT_NE(got.find(kStudies), std::string::npos) << got;
  }
  // This peer offers only http/1.1. Start is not called, since no HTTP/2 is to be spoken on the
  // connection.
  auto http11 = H2Peer::Connect(relay_->port(), ca_.ca_cert(), "http/1.1");
  ASSERT_TRUE(http11);
  EXPECT_EQ(http11->alpn(), "http/1.1");
}

TEST_F(ViewerTlsH2, AHundredConcurrentStreamsOnOneConnectionGetTheirOwnBodies) {
  StartRelay(true);
  store_.SetResponder([](const RecordedRequest& r) {
    Reply reply = Reply::Text(200, "for " + r.target);
    // The delay keeps the streams open together, so they really run side by side.
    reply.delay = 20ms;
    return reply;
  });
  auto peer = Peer();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->alpn(), "h2");
  constexpr int kStreams = 100;
  for (int i = 0; i < kStreams; ++i) {
    // Streams opened by a client have odd numbers: i = 0 uses stream 1 and i = 99 uses stream 199.
    // Each asks for a path of its own, so swapped bodies would show.
    ASSERT_TRUE(peer->Request(1 + 2 * i, "GET",
                              "/dicomWeb/studies/1.2." + std::to_string(i) + "/metadata"));
  }
  ASSERT_TRUE(peer->ReadUntil([&] {
    int done = 0;
    // A reset stream counts as done too, so the wait ends at once; the loop below then tells the
    // reset from a good reply.
    for (auto& [id, reply] : peer->replies()) done += reply.ended || reply.reset ? 1 : 0;
    return done == kStreams;
  }));
  // The limit the service announced, which the hundred streams fill exactly.
  EXPECT_EQ(peer->max_concurrent_streams(), 100u);
  for (int i = 0; i < kStreams; ++i) {
    const H2Reply& reply = peer->replies()[1 + 2 * i];
    EXPECT_EQ(reply.status, 200) << i;
    EXPECT_EQ(reply.body, kStudies + "/1.2." + std::to_string(i) + "/metadata") << i;
    EXPECT_FALSE(reply.reset) << i;
  }
  EXPECT_EQ(store_.RequestCount(), size_t{kStreams});
  // Two access records per stream, as for HTTP/1.1 requests.
  EXPECT_TRUE(WaitForRecords("API Request", kStreams));
  EXPECT_TRUE(WaitForRecords("DICOM Access", kStreams));
}

TEST_F(ViewerTlsH2, AStreamResetByTheViewerCancelsItsStoreCall) {
  StartRelay(true);
  store_.SetResponder([](const RecordedRequest&) {
    // The store sends 1024 bytes of 4 MiB and then rests for 30 seconds, so its call is certainly
    // unfinished when the viewer resets the stream.
    Reply reply = Reply::Text(200, std::string(size_t{4} << 20, 'x'));
    reply.pause_at = 1024;
    reply.pause = 30s;
    return reply;
  });
  auto peer = Peer();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Request(1, "GET", "/dicomWeb/studies/1/series/2/instances/3/frames/1"));
  // Without this wait the reset could overtake the store call, and there would be nothing to
  // cancel.
  ASSERT_TRUE(store_.WaitForRequests(1, 10s));
  ASSERT_EQ(store_.ConnectionsOpen(), 1);
  // The wait that follows allows 15 seconds, half the store's pause, so a connection closed in
  // that time was ended by the reset and not by the reply running out.
  ASSERT_TRUE(peer->Reset(1));
  // The store call ends long before the store would have finished its reply.
  EXPECT_TRUE(store_.WaitUntilNoConnection(15s));
  // The connection itself goes on serving.
  store_.SetResponder([](const RecordedRequest& r) { return Reply::Text(200, "for " + r.target); });
  // A stream number cannot be used twice on a connection, so the next request takes 3.
  ASSERT_TRUE(peer->Request(3, "GET", "/dicomWeb/studies"));
  ASSERT_TRUE(peer->ReadStream(3));
  EXPECT_EQ(peer->replies()[3].body, kStudies);
}

// Bodies both ways through HTTP/2 flow control: an upload larger than every window the service
// opens, and a large reply.
TEST_F(ViewerTlsH2, LargeBodiesBothWaysArriveWhole) {
  StartRelay(true);
  std::string upload(size_t{3} << 20, '\0');
  // The pattern repeats every 23 bytes (19 in the reply), which does not divide the usual
  // power-of-two buffer sizes, so a lost or swapped piece changes the content.
  for (size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>('a' + i % 23);
  std::string reply_body(size_t{6} << 20, '\0');
  for (size_t i = 0; i < reply_body.size(); ++i) reply_body[i] = static_cast<char>('A' + i % 19);
  store_.SetResponder([&](const RecordedRequest& r) {
    if (r.method == "POST") return Reply::Text(200, "got " + std::to_string(r.body.size()));
    return Reply::Text(200, reply_body).With("Content-Type", "application/octet-stream");
  });
  auto peer = Peer();
  ASSERT_TRUE(peer);
  // The last argument leaves the stream open after the headers; SendBody then supplies the body.
  ASSERT_TRUE(peer->Request(
      1, "POST", "/dicomWeb/studies",
      {{"content-type", "application/dicom"}, {"content-length", std::to_string(upload.size())}},
      false));
  ASSERT_TRUE(peer->SendBody(1, upload));
  ASSERT_TRUE(peer->ReadStream(1));
  EXPECT_EQ(peer->replies()[1].status, 200);
  EXPECT_EQ(peer->replies()[1].body, "got " + std::to_string(upload.size()));
  ASSERT_EQ(store_.RequestCount(), 1u);
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes.
  EXPECT_TRUE(store_.Requests()[0].body == upload);

  ASSERT_TRUE(peer->Request(3, "GET", "/dicomWeb/studies/1/series/2/instances/3"));
  ASSERT_TRUE(peer->ReadStream(3));
  EXPECT_EQ(peer->replies()[3].status, 200);
  EXPECT_EQ(peer->replies()[3].body.size(), reply_body.size());
  EXPECT_TRUE(peer->replies()[3].body == reply_body);
}

// A graceful stop: GOAWAY, the stream in flight finishes, then the service exits.
TEST_F(ViewerTlsH2, GracefulStopLetsTheStreamInFlightFinish) {
  StartRelay(true);
  store_.SetResponder([](const RecordedRequest& r) {
    Reply reply = Reply::Text(200, "for " + r.target);
    // Long enough for the signal to arrive while the reply is still pending.
    reply.delay = 1500ms;
    return reply;
  });
  auto peer = Peer();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Request(1, "GET", "/dicomWeb/studies"));
  // The request has to be at the store before the signal is sent, otherwise the stream might not
  // yet be in flight.
  ASSERT_TRUE(store_.WaitForRequests(1, 10s));
  ASSERT_TRUE(relay_->process().Signal(SIGTERM));
  ASSERT_TRUE(peer->ReadStream(1));
  EXPECT_EQ(peer->replies()[1].status, 200);
  EXPECT_EQ(peer->replies()[1].body, kStudies);
  EXPECT_EQ(peer->goaway(), 0u);  // NO_ERROR
  // Exit status 0 shows an orderly end rather than a death by the signal.
  EXPECT_EQ(relay_->process().Wait(15s), 0);
  EXPECT_TRUE(peer->ReadUntil([&] { return peer->closed(); }));
}

TEST_F(ViewerTlsH2, SighupServesTheNewCertificateToTheNextConnection) {
  StartRelay(true);
  // Read now, because the file is overwritten further down.
  const std::string original = CertificateDer(cert_);
  auto before = Peer();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->peer_certificate(), original);

  CertFiles renewed = ca_.Issue("renewed", {"IP:127.0.0.1"});
  WriteFile(cert_, ReadFile(renewed.cert));
  WriteFile(key_, ReadFile(renewed.key));
  // Sent only after both files are written; a reload in between would find the new certificate
  // beside the old key. The reload happens some time after the signal, so the log record is
  // awaited before connecting.
  ASSERT_TRUE(relay_->process().Signal(SIGHUP));
  ASSERT_TRUE(WaitForRecords("TLS certificate reloaded", 1));

  auto after = Peer();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->peer_certificate(), CertificateDer(renewed.cert));
  EXPECT_NE(after->peer_certificate(), original);
  // The new certificate must also work for a full request, not just for the handshake.
  ASSERT_TRUE(after->Request(1, "GET", "/dicomWeb/studies") && after->ReadStream(1));
  EXPECT_EQ(after->replies()[1].body, kStudies);
  // The connection made before keeps its own, and serves on.
  ASSERT_TRUE(before->Request(1, "GET", "/dicomWeb/studies") && before->ReadStream(1));
  EXPECT_EQ(before->replies()[1].body, kStudies);
  EXPECT_TRUE(relay_->process().running());
}

TEST_F(ViewerTlsH2, ABrokenNewPairKeepsTheOldOne) {
  StartRelay(true);
  const std::string original = CertificateDer(cert_);
  // Kept in memory, since every case overwrites the files and some need one good half.
  const std::string good_cert = ReadFile(cert_);
  const std::string good_key = ReadFile(key_);
  CertFiles other = ca_.Issue("other", {"IP:127.0.0.1"});
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"key not PEM", good_cert, "not a key\n"},
      {"certificate not PEM", "not a certificate\n", good_key},
      {"key of another certificate", good_cert, ReadFile(other.key)},
      {"empty files", "", ""},
  };
  // The count grows with each case because WaitForRecords looks at the total: the first case waits
  // for one record, the fourth for four.
  size_t failures = 0;
  for (const Case& c : cases) {
    WriteFile(cert_, c.cert);
    WriteFile(key_, c.key);
    ASSERT_TRUE(relay_->process().Signal(SIGHUP));
    ASSERT_TRUE(
        WaitForRecords("TLS certificate reload failed, keeping the previous one", ++failures))
        << c.name;
    // A new connection, so its handshake has to succeed with the pair loaded at the start while
    // the files on disk are broken.
    H2Reply reply = Fetch(true);
    EXPECT_EQ(reply.status, 200) << c.name;
    // A second connection just for its certificate; the handshake is enough, so Start is not
    // called.
    auto peer = H2Peer::Connect(relay_->port(), ca_.ca_cert());
    ASSERT_TRUE(peer) << c.name;
    EXPECT_EQ(peer->peer_certificate(), original) << c.name;
  }
  for (const auto& record :
       relay_->Records("TLS certificate reload failed, keeping the previous one")) {
    // A missing field reads as an empty string and fails the expectation instead of throwing.
    EXPECT_EQ(record.value("level", ""), "warn");
    EXPECT_NE(record.value("error", "").find("tls "), std::string::npos) << record.dump();
  }
  // None of the four pairs may have been taken, not even for a moment between two failures.
  EXPECT_TRUE(relay_->Records("TLS certificate reloaded").empty());
}

TEST_F(ViewerTlsH2, CleartextPortTakesPriorKnowledgeAndHttp11Alike) {
  StartRelay(false);
  // Without TLS there is no ALPN, so the service has to recognise HTTP/2 from the first bytes the
  // peer sends.
  H2Reply reply = Fetch(false);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kStudies);

  auto http11 = RoundTrip(relay_->port(),
                          "GET /dicomWeb/studies HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(http11);
  EXPECT_EQ(http11->status, 200);
  EXPECT_EQ(http11->body, kStudies);

  struct Case {
    std::vector<std::string> argv;
    std::string expect;
  };
  // curl without an option stays with HTTP/1.1 on an http URL, so the second case covers the
  // default client. h2load sends 200 requests over one connection with up to 50 streams at a time.
  const std::vector<Case> cases = {
      {{"curl", "-sS", "--http2-prior-knowledge", "-w", "version=%{http_version}", Url("http")},
       "version=2"},
      {{"curl", "-sS", "-w", "version=%{http_version}", Url("http")}, "version=1.1"},
      {{"nghttp", "-v", Url("http")}, "recv HEADERS frame"},
      {{"h2load", "-n", "200", "-c", "1", "-m", "50", Url("http", "/health")},
       "200 succeeded, 0 failed"},
  };
  for (const Case& c : cases) {
    int status = -1;
    std::string out = Run(c.argv, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(c.expect), std::string::npos) << out;
  }
}

TEST_F(ViewerTlsH2, WithHttp2OffTheServiceSpeaksHttp11Only) {
  StartRelay(true, "  http2: false\n");
  // This peer offers h2 alone. The connection is still made, but no protocol is chosen, hence the
  // empty name below.
  auto peer = H2Peer::Connect(relay_->port(), ca_.ca_cert(), "h2");
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->alpn(), "");
  // curl offers HTTP/1.1 beside h2, so it can fall back and still complete its request.
  std::string out = Run({"curl", "-sS", "--cacert", ca_.ca_cert(), "--http2", "-o", "/dev/null",
                         "-w", "version=%{http_version}", Url("https")});
  EXPECT_NE(out.find("version=1.1"), std::string::npos) << out;
}

// Abuse on one connection: the service ends or refuses what it must, and serves others,
// including a connection opened before the abuse began.
TEST_F(ViewerTlsH2, AbusiveConnectionsAreBoundedAndOthersAreServed) {
  StartRelay(true);
  store_.SetResponder([](const RecordedRequest& r) {
    Reply reply = Reply::Text(200, "for " + r.target);
    // Keeps store calls pending for a while, so that streams overlap and resets meet requests
    // still in progress.
    reply.delay = 50ms;
    return reply;
  });
  // `abuse` sends without judging, as its writes may fail once the service hangs up; `check` then
  // reads what the service made of it.
  struct Case {
    const char* name;
    std::function<void(H2Peer&)> abuse;
    std::function<void(H2Peer&)> check;
  };
  // If no GOAWAY arrives, value_or gives 0 and the comparison fails, so the result of ReadUntil
  // need not be checked.
  const auto calmed = [](H2Peer& peer) {
    peer.ReadUntil([&] { return peer.goaway().has_value(); });
    EXPECT_EQ(peer.goaway().value_or(0), kEnhanceYourCalm);
  };
  const std::vector<Case> cases = {
      {"rapid reset",
       [](H2Peer& peer) {
         for (int i = 0; i < 3000; ++i) {
           // A failed write means that the service has already closed the connection, which is an
           // allowed outcome here.
           if (!peer.Request(1 + 2 * i, "GET", "/dicomWeb/studies") || !peer.Reset(1 + 2 * i)) {
             break;
           }
         }
       },
       calmed},
      {"CONTINUATION flood",
       [](H2Peer& peer) {
         std::string head = peer.Encode({{":method", "GET"},
                                         {":scheme", "https"},
                                         {":authority", "x"},
                                         {":path", "/dicomWeb/studies"}});
         // Only END_STREAM is set, not END_HEADERS, so the header block stays open and the service
         // must expect CONTINUATION frames on stream 1.
         if (!peer.Frame(H2Peer::kHeaders, H2Peer::kEndStream, 1, head)) return;
         // One field, then the same field again and again from the dynamic table: each frame
         // decodes to a kilobyte.
         const std::string field = peer.Encode({{"x-flood", std::string(1000, 'a')}});
         // HPACK keeps state: the first encoding puts the field into the dynamic table, the second
         // merely refers to it. The two must therefore be sent in the order they were encoded.
         // 5000 such tiny frames would decode to about 5 MB.
         const std::string again = peer.Encode({{"x-flood", std::string(1000, 'a')}});
         if (!peer.Frame(H2Peer::kContinuation, 0, 1, field)) return;
         for (int i = 0; i < 5000; ++i) {
           if (!peer.Frame(H2Peer::kContinuation, 0, 1, again)) break;
         }
       },
       calmed},
      {"oversized header list",
       [](H2Peer& peer) {
         // 70 fields of 16000 bytes make about 1.12 MB of header values.
         H2Fields big;
         for (int i = 0; i < 70; ++i)
           big.emplace_back("x-big-" + std::to_string(i), std::string(16000, 'a' + i % 26));
         // In frames as large as the service allows (it says 128 KiB), once it said so.
         ASSERT_TRUE(peer.ReadUntil([&] { return peer.max_concurrent_streams().has_value(); }));
         peer.Request(1, "GET", "/dicomWeb/studies", big, true, 128 * 1024);
       },
       [](H2Peer& peer) {
         // An oversized list costs only its own request: stream 1 gets a 431 and no GOAWAY is
         // needed.
         ASSERT_TRUE(peer.ReadStream(1)) << peer.goaway().value_or(0);
         EXPECT_EQ(peer.replies()[1].status, 431);
         // The connection goes on.
         ASSERT_TRUE(peer.Request(3, "GET", "/dicomWeb/studies") && peer.ReadStream(3));
         EXPECT_EQ(peer.replies()[3].body, kStudies);
       }},
      {"too many streams",
       [](H2Peer& peer) {
         // Bodies announced and never sent: every stream stays open.
         for (int i = 0; i < 150; ++i) {
           // Stream numbers run from 1 to 299. The hundredth request (i = 99) has number 199, so
           // 201 is the first one over the limit.
           if (!peer.Request(1 + 2 * i, "POST", "/dicomWeb/studies", {}, false)) break;
         }
       },
       [](H2Peer& peer) {
         // Streams past the hundredth are refused (or the connection ends).
         const auto refused = [&] {
           // Either answer will do: a GOAWAY for the whole connection or a reset of a stream above
           // 199.
           if (peer.goaway()) return true;
           for (auto& [id, reply] : peer.replies()) {
             if (id > 199 && reply.reset) return true;
           }
           return false;
         };
         EXPECT_TRUE(peer.ReadUntil(refused));
         for (auto& [id, reply] : peer.replies()) {
           // Streams within the limit must not suffer for those beyond it; a reset with code 0
           // (NO_ERROR) is not counted as a refusal.
           if (id <= 199) {
             EXPECT_FALSE(reply.reset && *reply.reset != 0) << id;
           }
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened before the abuser and used only after it, to show that an existing connection
    // outlives the abuse.
    auto bystander = Peer();
    ASSERT_TRUE(bystander);
    auto abuser = Peer();
    ASSERT_TRUE(abuser);
    c.abuse(*abuser);
    c.check(*abuser);
    ASSERT_TRUE(bystander->Request(1, "GET", "/dicomWeb/studies") && bystander->ReadStream(1));
    EXPECT_EQ(bystander->replies()[1].body, kStudies);
    // A connection opened after the abuse must be served as well.
    EXPECT_EQ(Fetch(true).body, kStudies);
  }
  EXPECT_TRUE(relay_->process().running());
}

}  // namespace
}  // namespace relay::testing
