// The store's absolute URLs in replies, through the real binary: turned into the service's own
// URLs in bodies and headers, every other byte and the framing as they were.
#include <gtest/gtest.h>

#include "store_urls/gzip_codec.h"
#include "support/raw_http.h"
#include "support/relay_process.h"
#include "support/store_stand_ins.h"
#include "support/test_ca.h"
#include "support/tls_server.h"

namespace relay::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kToken[] = "ya29.store-urls-token-5d1b";

// Leaves every field but the body and Content-Type at its default; callers add headers with With()
// or set gzip on the result.
Reply Typed(std::string body, std::string type) {
  Reply r;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(type));
  return r;
}

// Each test sets the store's responder, starts the relay with its own config lines, then sends raw
// requests and compares whole bodies. The store's origin is known before the relay starts, because
// it goes into the relay's configuration.
class StoreUrls : public ::testing::Test {
 protected:
  void SetUp() override {
    sa_ = WriteServiceAccount(dir_, token_service_.Url("/token"));
    token_service_.SetResponder([](const RecordedRequest&) { return TokenGrant(kToken); });
  }

  void TearDown() override {
    // There is nothing to stop when a test failed before its relay was started.
    if (!relay_) return;
    relay_->Stop();
    relay_->ShowOutputOnFailure();
  }

  // Both arguments are pasted into the YAML as they are, so each line needs its two-space indent
  // and its newline. The log level is debug because two tests look for a debug record.
  void StartRelay(std::string server_lines = "", std::string google_lines = "") {
    relay_.emplace(Relay::Start({.config_yaml = RelayConfigYaml({.store_origin = store_.Origin(),
                                                                 .credentials_path = sa_,
                                                                 .log_level = "debug",
                                                                 .server_lines = server_lines,
                                                                 .google_lines = google_lines})}));
    ASSERT_TRUE(relay_->listening()) << relay_->Stderr();
    port_ = relay_->port();
  }

  // The store's URL for `path` below its DICOMweb base, as the store writes it.
  std::string StoreUrl(std::string_view path) const {
    // With an empty path this is the bare base without a trailing slash, which is the exact prefix
    // that the expected bodies swap for the service's base.
    return store_.Origin() + kStoreBase + std::string(path);
  }
  // Get sends this as the Host header, and without public_base_url the rewritten URLs are expected
  // to carry it.
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

  // `extra` must be whole header lines, each with its own CRLF, because the CRLF added after it
  // ends the head. The result is empty when no reply could be read, so callers assert on it first.
  std::optional<RawReply> Get(std::string_view path, std::string_view extra = "") const {
    return RoundTrip(port_, "GET /dicomWeb" + std::string(path) + " HTTP/1.1\r\nHost: " + Host() +
                                "\r\n" + std::string(extra) + "\r\n");
  }

  // One template gives both the input (with the store's base) and the expected output (with the
  // service's base), so comparing them also shows that nothing else moved. The odd spacing, the
  // escaped slashes, the foreign URL and the number 1.50e3 are there because parsing and printing
  // the JSON again could change them.
  std::string Metadata(std::string_view base) const {
    return R"([{"00420011":{"vr":"OB","BulkDataURI":")" + std::string(base) +
           R"(/studies/1.2/series/3/instances/4/bulk/00420011"},)"
           "\n  "
           R"("00081190":{"vr":"UR","Value":[")" +
           std::string(base) +
           R"(/studies/1.2"]},"00100010":{"vr":"PN","Value":[{"Alphabetic":"https:\/\/x"}]},)"
           R"("7FE00010":{"vr":"OW","BulkDataURI":"https://elsewhere.test/bulk"}, "n": 1.50e3}])";
  }

  std::string dir_ = MakeTempDir("relay-store-urls-");
  TlsServer token_service_;
  TlsServer store_;
  uint16_t port_ = 0;
  std::string sa_;
  std::optional<Relay> relay_;
};

TEST_F(StoreUrls, MetadataUrlsNameTheServiceAndTheirRequestsReachTheStore) {
  store_.SetResponder([this](const RecordedRequest& r) {
    // Requests for bulk data get plain bytes; any other target gets the metadata that points at
    // them.
    if (r.target.find("/bulk/") != std::string::npos) {
      return Typed("bulk bytes",
                   "multipart/related; type=\"application/octet-stream\"; boundary=z");
    }
    return Typed(Metadata(StoreUrl("")), "application/dicom+json; charset=utf-8")
        .With("Content-Location", StoreUrl("/studies/1.2/metadata"));
  });
  StartRelay();
  auto r = Get("/studies/1.2/metadata");
  ASSERT_TRUE(r);
  const std::string service = "http://" + Host() + "/dicomWeb";
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, Metadata(service));
  // The length has to be that of the rewritten body, not the one that went with the store's body.
  EXPECT_EQ(r->Header("Content-Length"), std::to_string(r->body.size()));
  EXPECT_EQ(r->Header("Content-Location"), service + "/studies/1.2/metadata");

  // The rewritten bulk-data URI is one more request under /dicomWeb, forwarded as any other.
  const std::string bulk = service + "/studies/1.2/series/3/instances/4/bulk/00420011";
  // Get adds /dicomWeb itself, so the service's base is cut off and only "/studies/1.2/..." is
  // passed on.
  auto b = Get(bulk.substr(service.size()));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "bulk bytes");
  // One metadata request and one bulk request; the assertion also guards the index 1 below.
  ASSERT_EQ(store_.RequestCount(), 2u);
  EXPECT_EQ(store_.Requests()[1].target,
            std::string(kStoreBase) + "/studies/1.2/series/3/instances/4/bulk/00420011");
}

TEST_F(StoreUrls, PublicBaseUrlStoreReplyLocationAndMultipartParts) {
  // An upload is answered with JSON and a Location header, anything else with a one-part multipart
  // body, so one relay serves both halves of the test.
  store_.SetResponder([this](const RecordedRequest& r) {
    if (r.method == "POST") {
      return Typed(R"({"00081190":{"vr":"UR","Value":[")" + StoreUrl("/studies/9") + "\"]}}",
                   "application/dicom+json")
          .With("Location", StoreUrl("/studies/9"));
    }
    // A store URL inside a part's content is payload and must survive untouched. The frame ends in
    // a CRLF of its own, so two stand before the closing delimiter: the first belongs to the
    // frame, the second to the delimiter.
    const std::string frame = "\x01\x02" + StoreUrl("/not/in/a/header") + "\r\n";
    return Typed("--f\r\nContent-Type: application/octet-stream\r\nContent-Location: " +
                     StoreUrl("/studies/1/series/2/instances/3/frames/1") + "\r\n\r\n" + frame +
                     "\r\n--f--\r\n",
                 "multipart/related; type=\"application/octet-stream\"; boundary=f");
  });
  // The configured URL ends in a slash, yet the URLs expected below have a single slash before
  // dicomWeb. The request's "Host: ignored" must not show up in them either.
  StartRelay("  public_base_url: https://viewer.example.org/\n");
  auto post = RoundTrip(port_,
                        "POST /dicomWeb/studies HTTP/1.1\r\nHost: ignored\r\nContent-Type: "
                        "multipart/related; type=\"application/dicom\"; boundary=q\r\n"
                        "Content-Length: 8\r\n\r\n--q--\r\n\r\n");
  ASSERT_TRUE(post);
  EXPECT_EQ(
      post->body,
      R"({"00081190":{"vr":"UR","Value":["https://viewer.example.org/dicomWeb/studies/9"]}})");
  EXPECT_EQ(post->Header("Location"), "https://viewer.example.org/dicomWeb/studies/9");

  auto frames = Get("/studies/1/series/2/instances/3/frames/1");
  ASSERT_TRUE(frames);
  // The part's Content-Location changes, while the same store base inside the frame stays.
  EXPECT_EQ(frames->body,
            "--f\r\nContent-Type: application/octet-stream\r\nContent-Location: "
            "https://viewer.example.org/dicomWeb/studies/1/series/2/instances/3/frames/1\r\n\r\n"
            "\x01\x02" +
                StoreUrl("/not/in/a/header") + "\r\n\r\n--f--\r\n");
}

TEST_F(StoreUrls, GzipRepliesAreRewrittenAndStayGzip) {
  store_.SetResponder([this](const RecordedRequest&) {
    Reply reply = Typed(Metadata(StoreUrl("")), "application/dicom+json");
    reply.gzip = true;
    return reply;
  });
  StartRelay();
  // The viewer offers gzip, so the relay may pass the coding on and has to compress the rewritten
  // JSON again.
  auto r = Get("/studies/1.2/metadata", "Accept-Encoding: gzip\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Content-Encoding"), "gzip");
  // The length counts the compressed bytes, as they are sent.
  EXPECT_EQ(r->Header("Content-Length"), std::to_string(r->body.size()));
  Result<std::string> plain = store_urls::GunzipWhole(r->body, 1 << 20);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  // Compared after decompression, since equal text may be compressed to different bytes.
  EXPECT_EQ(*plain, Metadata("http://" + Host() + "/dicomWeb"));
}

TEST_F(StoreUrls, MalformedBodiesAndTheSwitchOffLeaveRepliesAsTheStoreSentThem) {
  // Valid JSON up to its last string, which is never closed, so the error comes only after a whole
  // metadata item has been read.
  const std::string broken = "[" + Metadata("") + "," + "\"" + "https://x";
  store_.SetResponder([this, broken](const RecordedRequest& r) {
    if (r.target.ends_with("/broken")) return Typed(broken, "application/dicom+json");
    return Typed(Metadata(StoreUrl("")), "application/dicom+json");
  });
  StartRelay();
  auto r = Get("/broken");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, broken);
  // The record may be written after the viewer has its reply, so the test waits for it before
  // counting.
  ASSERT_TRUE(relay_->WaitForRecord("Store URLs not rewritten", 5s));
  auto records = relay_->Records("Store URLs not rewritten");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "debug");
  EXPECT_TRUE(records[0]["reason"].get<std::string>().starts_with("invalid JSON at byte "));
  // The first relay is stopped here, because TearDown sees only the one that relay_ holds at the
  // end.
  relay_->Stop();
  relay_.reset();

  // The switch belongs to the google section, hence the empty first argument.
  StartRelay("", "  rewrite_store_urls: false\n");
  auto off = Get("/studies/1.2/metadata");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->body, Metadata(StoreUrl("")));
}

// Over the stream threshold: a metadata reply is held and rewritten whole, a multipart reply has
// its part headers rewritten as it streams (without a Content-Length, since its length changes).
TEST_F(StoreUrls, StreamedRepliesAreRewrittenToo) {
  std::string metadata = "[";
  for (int i = 0; i < 200; ++i) {
    if (i > 0) metadata += ",";
    // Drops the outer brackets so that the items can be joined into one array: "[{...}]" becomes
    // "{...}".
    metadata += Metadata(StoreUrl("")).substr(1, Metadata(StoreUrl("")).size() - 2);
  }
  metadata += "]";
  // Each frame alone is far over the 4096-byte threshold set below.
  const std::string frame(100000, '\x5a');
  std::string frames;
  for (int i = 1; i <= 3; ++i) {
    frames += "--fb\r\nContent-Type: application/octet-stream\r\nContent-Location: " +
              StoreUrl("/studies/1/series/2/instances/3/frames/" + std::to_string(i)) + "\r\n\r\n" +
              frame + "\r\n";
  }
  frames += "--fb--\r\n";
  // This part has no Content-Location, and its only store URL is in the frame, so there is nothing
  // to rewrite.
  std::string unnamed = "--fb\r\nContent-Type: application/octet-stream\r\n\r\n" + frame +
                        StoreUrl("/in/a/frame") + "\r\n--fb--\r\n";
  // The bodies are captured by reference and must stay unchanged while the relay runs; the
  // expected texts are built in a copy.
  store_.SetResponder([&](const RecordedRequest& r) {
    if (r.target.ends_with("/metadata")) return Typed(metadata, "application/dicom+json");
    if (r.target.ends_with("/frames/4")) {
      return Typed(unnamed, "multipart/related; type=\"application/octet-stream\"; boundary=fb");
    }
    return Typed(frames, "multipart/related; type=\"application/octet-stream\"; boundary=fb");
  });
  StartRelay("  stream_threshold_bytes: 4096\n");
  auto m = Get("/studies/1/metadata");
  ASSERT_TRUE(m);
  const std::string service = "http://" + Host() + "/dicomWeb";
  std::string want = metadata;
  // Replaces every occurrence. The search resumes at the replacement, which does not contain the
  // store's base, so the loop moves on and ends.
  for (size_t at = want.find(StoreUrl("")); at != std::string::npos;
       at = want.find(StoreUrl(""), at)) {
    want.replace(at, StoreUrl("").size(), service);
  }
  EXPECT_EQ(m->body, want);
  EXPECT_EQ(m->Header("Content-Length"), std::to_string(want.size()));

  auto f = Get("/studies/1/series/2/instances/3/frames/1,2,3");
  ASSERT_TRUE(f);
  want = frames;
  // In these parts the store's base stands only in the Content-Location lines, so replacing it
  // everywhere gives the right expectation.
  for (size_t at = want.find(StoreUrl("")); at != std::string::npos;
       at = want.find(StoreUrl(""), at)) {
    want.replace(at, StoreUrl("").size(), service);
  }
  EXPECT_EQ(f->body, want);
  EXPECT_FALSE(f->HasHeader("Content-Length"));
  EXPECT_EQ(f->Header("Transfer-Encoding"), "chunked");

  // A store that names no part: the reply goes as it came, with its length.
  auto u = Get("/studies/1/series/2/instances/3/frames/4");
  ASSERT_TRUE(u);
  // A plain comparison keeps a failure from printing two bodies of 100 kB.
  EXPECT_TRUE(u->body == unnamed);
  EXPECT_EQ(u->Header("Content-Length"), std::to_string(unnamed.size()));
}

// A streamed metadata reply longer than the service holds for the rewrite goes as it came, with
// the store's length, and the debug record says why.
TEST_F(StoreUrls, AStreamedReplyOverTheHoldBoundGoesAsItCame) {
  const std::string item = "\"" + StoreUrl("/studies/1/series/2/instances/3/bulk/7FE00010") + "\"";
  // Filled with whole items until it is at least 4096 bytes over 64 MiB, and still valid JSON, so
  // only its size can stop the rewrite.
  std::string big = "[";
  while (big.size() < (size_t{64} << 20) + 4096) big += item + ",";
  big += item + "]";
  store_.SetResponder([&](const RecordedRequest&) { return Typed(big, "application/dicom+json"); });
  // The threshold of 1 MiB is far below the body's size, so the reply takes the streamed path.
  StartRelay("  stream_threshold_bytes: 1048576\n");
  auto r = Get("/studies/1/metadata");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Length"), std::to_string(big.size()));
  EXPECT_TRUE(r->body == big) << "the body differs from the store's";
  // Waiting first also makes sure that index 0 exists; the 67108864 in the reason is 64 << 20.
  ASSERT_TRUE(relay_->WaitForRecord("Store URLs not rewritten", 5s));
  EXPECT_EQ(relay_->Records("Store URLs not rewritten")[0]["reason"],
            "streamed reply over 67108864 bytes");
}

}  // namespace
}  // namespace relay::testing
